// Values to atoms (bounded by kMaxRequestNesting), the total atom order
// (iterative: a frame per list or map being compared) and the two row
// comparators built on it.
#include "query/expr/sort_atom.h"

#include <algorithm>
#include <compare>
#include <cstring>

#include "query/expr/numbers.h"

namespace velstrand::query {

namespace {

// Turns row values into sort atoms and compares the atoms. Scalars of every form go through
// scalar_atom; order atoms stop there and refuse lists and maps, while key and canonical atoms go
// on through key_atom, which recurses under a depth limit. The caller passes the error for
// non-finite floats as a function, the only point where key and canonical forms differ.
// compare_order_keys builds on compare_sort_atoms, which hands lists and maps to the iterative
// walk. The member functions in between are the steps value_tree uses to copy and release nested
// atoms.
EngineError non_finite_canonical_error() {
  return EngineError::invalid_operation("graph pipeline non-finite floats are not valid in canonical keys");
}

using NonFiniteError = EngineError (*)();

// Every kind but List and Map, which the callers handle; nullopt for them.
std::optional<Result<CursorSortAtom>> scalar_atom(const RowValue& value, NonFiniteError non_finite) {
  // The two layers of the result mean different things: an empty optional says the value is a list
  // or map, while an error inside it says the value is a float without an atom.
  switch (value.kind()) {
    case RowValueKind::Null: return CursorSortAtom::null();
    case RowValueKind::Bool: return CursorSortAtom::boolean(value.as_bool());
    case RowValueKind::Int:
    case RowValueKind::UInt:
    case RowValueKind::Float: {
      auto key = row_number_key(value);
      // Int and UInt have a key, so within these cases only a NaN or infinite Float gets here.
      if (!key) return Err(non_finite());
      return CursorSortAtom::number(*key);
    }
    case RowValueKind::String: return CursorSortAtom::string(value.as_string());
    case RowValueKind::Bytes: return CursorSortAtom::bytes(value.as_bytes());
    case RowValueKind::Node: return CursorSortAtom::node_id(value.as_node().id);
    case RowValueKind::Edge: return CursorSortAtom::edge_id(value.as_edge().id);
    case RowValueKind::Path: {
      const auto& p = value.as_path();
      return CursorSortAtom::path(p.node_ids, p.edge_ids);
    }
    case RowValueKind::List:
    case RowValueKind::Map: return std::nullopt;
  }
  return std::nullopt;
}

Result<CursorSortAtom> key_atom(const RowValue& value, NonFiniteError non_finite, size_t depth) {
  // Scalars return before the depth test, so they may sit one level deeper than the deepest list
  // or map allowed.
  if (auto a = scalar_atom(value, non_finite)) return std::move(*a);
  if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
  if (value.kind() == RowValueKind::List) {
    SortAtomList out;
    out.reserve(value.as_list().size());
    // A failing element leaves the function at once and the partly built list is discarded.
    for (const auto& e : value.as_list()) out.push_back(VS_TRY(key_atom(e, non_finite, depth + 1)));
    return CursorSortAtom::list(std::move(out));
  }
  SortAtomMap out;
  out.reserve(value.as_map().size());
  for (const auto& [k, e] : value.as_map()) out.emplace_back(k, VS_TRY(key_atom(e, non_finite, depth + 1)));
  return CursorSortAtom::map(std::move(out));
}

int sign(std::strong_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

// Elements decide first and length only on a tie: [1, 2] comes before [1, 2, 0], which comes
// before [1, 3].
template <typename A, typename B>
int compare_ranges(const A& a, const B& b) {
  return sign(std::lexicographical_compare_three_way(a.begin(), a.end(), b.begin(), b.end()));
}

// Same kind, not List or Map.
int compare_same_scalar(const CursorSortAtom& a, const CursorSortAtom& b) {
  switch (a.kind()) {
    case SortAtomKind::Null: return 0;
    case SortAtomKind::Bool: return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
    case SortAtomKind::Number: {
      // memcmp promises only the sign of its result, so it is reduced to -1, 0 or 1;
      // compare_order_keys negates the number it gets.
      const int r = std::memcmp(a.as_number().data(), b.as_number().data(), a.as_number().size());
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    case SortAtomKind::String: {
      // std::string compares chars as unsigned bytes, so UTF-8 text sorts by code point and "z"
      // comes before "é".
      const int r = a.as_string().compare(b.as_string());
      return r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    case SortAtomKind::Bytes: return compare_ranges(a.as_bytes(), b.as_bytes());
    case SortAtomKind::NodeId: return sign(a.as_node_id() <=> b.as_node_id());
    case SortAtomKind::EdgeId: return sign(a.as_edge_id() <=> b.as_edge_id());
    case SortAtomKind::Path: {
      const auto& x = a.as_path();
      const auto& y = b.as_path();
      // Length outranks the ids: a one-hop path over nodes 9, 9 comes before a two-hop path over
      // nodes 1, 2, 3.
      if (x.hop_count != y.hop_count) return x.hop_count < y.hop_count ? -1 : 1;
      if (int r = compare_ranges(x.node_ids, y.node_ids)) return r;
      return compare_ranges(x.edge_ids, y.edge_ids);
    }
    default: return 0;
  }
}

}  // namespace

CursorSortAtom CursorSortAtom::path(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids) {
  // The count has to be read before the vector is moved from on the next line.
  const uint64_t hops = edge_ids.size();
  return path(PathSortAtom{std::move(node_ids), std::move(edge_ids), hops});
}

CursorSortAtom& CursorSortAtom::operator=(const CursorSortAtom& other) { return value_tree::copy_assign(*this, other); }

void CursorSortAtom::drop_children() { value_tree::drop_children(*this); }

bool CursorSortAtom::has_children() const {
  // 8 and 9 are the positions of the list and map in Storage, here and in the functions below.
  // Reordering the variant means changing them all.
  if (v.index() == 8) return !as_list().empty();
  if (v.index() == 9) return !as_map().empty();
  return false;
}

// Moves the children out and then clears the container, so that has_children is false afterwards.
// Map keys are thrown away, which makes this fit for releasing an atom but not for rebuilding it.
void CursorSortAtom::take_children(std::vector<CursorSortAtom>& out) {
  if (v.index() == 8) {
    auto& list = as_list();
    for (auto& e : list) out.push_back(std::move(e));
    list.clear();
  } else if (v.index() == 9) {
    auto& map = as_map();
    for (auto& [k, e] : map) out.push_back(std::move(e));
    map.clear();
  }
}

// Copies one level only. Each child starts as a Null placeholder, and a source and target pair is
// queued for it: copying [1, [2]] makes two placeholders and two pairs, and handling the second
// pair queues one more.
void CursorSortAtom::copy_shallow(const CursorSortAtom& src,
                                  std::vector<std::pair<const CursorSortAtom*, CursorSortAtom*>>& todo) {
  if (src.v.index() == 8) {
    const auto& from = src.as_list();
    auto& to = v.emplace<8>(from.size());
    for (size_t i = 0; i < from.size(); ++i) todo.emplace_back(&from[i], &to[i]);
  } else if (src.v.index() == 9) {
    const auto& from = src.as_map();
    auto& to = v.emplace<9>();
    to.reserve(from.size());
    for (const auto& [k, e] : from) to.emplace_back(k, CursorSortAtom());
    // A second loop, so that addresses are taken only once all entries are in place.
    for (size_t i = 0; i < from.size(); ++i) todo.emplace_back(&from[i].second, &to[i].second);
  } else {
    v = src.v;
  }
}

bool sort_atoms_identical(const CursorSortAtom& a, const CursorSortAtom& b) {
  // The order is structural: equal atoms have the same kinds, bytes, ids and
  // entries in the same order.
  return compare_sort_atoms(a, b) == 0;
}

std::optional<NumericRangeSortKey> row_number_key(const RowValue& value) {
  const std::optional<PropValue> number = row_number_prop_value(value);
  if (!number) return std::nullopt;
  return numeric_range_sort_key(*number);
}

Result<CursorSortAtom> row_value_order_atom(const RowValue& value) {
  if (auto a = scalar_atom(value, non_finite_order_error)) return std::move(*a);
  // Only a List or Map gets here, since non-finite floats already returned their error through the
  // atom.
  return Err(list_map_not_orderable_error());
}

Result<CursorSortAtom> row_value_key_atom(const RowValue& value) {
  return key_atom(value, non_finite_order_error, 0);
}

// Starting at depth 1 makes a map built entry by entry hit the nesting limit at the same level as
// row_value_key_atom on the whole map.
Result<std::pair<std::string, CursorSortAtom>> map_entry_key_atom(const std::string& key, const RowValue& value) {
  // The entry sits one level inside its map.
  return std::pair{key, VS_TRY(key_atom(value, non_finite_order_error, 1))};
}

Result<CanonicalValue> build_canonical_value(const RowValue& value) {
  return key_atom(value, non_finite_canonical_error, 0);
}

int compare_sort_atoms(const CursorSortAtom& x, const CursorSortAtom& y) {
  // Two scalars, what nearly every order and row key holds, need no walk.
  if (!x.is_container() && !y.is_container()) {
    // Null's rank wraps from 0 - 1 to 255, which puts it after Map at 8. The walk below uses the
    // same rank and scalar comparison, so both routes agree.
    if (x.kind() != y.kind()) return sort_atom_kind_rank(x.kind()) < sort_atom_kind_rank(y.kind()) ? -1 : 1;
    return compare_same_scalar(x, y);
  }
  return compare_atom_trees(x, y, sort_atom_kind_rank, compare_same_scalar);
}

int compare_order_keys(std::span<const CursorSortAtom> a_order, std::span<const CursorSortAtom> a_key,
                       std::span<const CursorSortAtom> b_order, std::span<const CursorSortAtom> b_key,
                       std::span<const GraphOrderDirection> directions) {
  // The shortest of the three spans sets the bound, so no index runs past any of them.
  const size_t items = std::min({a_order.size(), b_order.size(), directions.size()});
  for (size_t i = 0; i < items; ++i) {
    const bool an = a_order[i].is_null();
    const bool bn = b_order[i].is_null();
    // Nulls are settled before the direction is applied; otherwise a descending item would reverse
    // them to the front. Two Nulls tie and the next item decides.
    if (an || bn) {
      if (an != bn) return an ? 1 : -1;
      continue;
    }
    // For a descending item, 1 against 2 compares as -1 and returns 1, so the row with 2 comes
    // first.
    if (int r = compare_sort_atoms(a_order[i], b_order[i])) return directions[i] == GraphOrderDirection::Desc ? -r : r;
  }
  // Ascending, Null atoms last (the kind order puts them there).
  const size_t common = std::min(a_key.size(), b_key.size());
  // Directions play no part here: rows that tie on every item are ordered by ascending key even
  // when all items descend.
  for (size_t i = 0; i < common; ++i) {
    if (int r = compare_sort_atoms(a_key[i], b_key[i])) return r;
  }
  if (a_key.size() != b_key.size()) return a_key.size() < b_key.size() ? -1 : 1;
  return 0;
}

}  // namespace velstrand::query
