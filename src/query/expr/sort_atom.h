// Sort atoms: the typed values every ordering of graph rows compares, and
// the key and canonical forms of values.
//
// Values never compare directly. Each value taking part in an ORDER BY, a
// logical row key, a paging cursor or a grouping key is turned once into a
// CursorSortAtom, which owns copies of its bytes and ids, so that sorting
// works on plain bytes and integers and rows can be kept after their
// binding rows are gone. Numbers of every variant become the 24-byte
// NumericRangeSortKey, whose byte order is the exact numeric order: Int 1,
// UInt 1 and Float 1.0 give one atom, -0.0 the atom of 0. NaN and the
// infinities have no atom.
//
// Atoms of different kinds order by kind: Bool < Number < String < Bytes <
// NodeId < EdgeId < Path < List < Map < Null (the kind number minus one as
// an unsigned byte), so Null sorts after everything, inside lists and maps
// too. The comparators never fail and never recurse.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/value_keys.h"
#include "query/expr/graph_projection.h"
#include "query/expr/graph_value.h"
#include "query/expr/value_errors.h"
#include "util/result.h"
#include "util/variant_alt.h"

namespace velstrand::query {

enum class SortAtomKind : uint8_t {
  Null = 0,
  Bool,
  Number,
  String,
  Bytes,
  NodeId,
  EdgeId,
  Path,
  List,
  Map,
};

struct CursorSortAtom;

// A path's ids; well formed when `hop_count` equals the number of edge ids
// and there is one more node id than edge ids.
struct PathSortAtom {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
  uint64_t hop_count = 0;
};

using SortAtomList = std::vector<CursorSortAtom>;
// Entries in the map's key order (ascending for atoms made from values; a
// decoded cursor keeps the order it was written in).
using SortAtomMap = std::vector<std::pair<std::string, CursorSortAtom>>;

struct CursorSortAtom {
  // String holds the UTF-8 bytes of a string value; Bytes a byte value.
  using Storage = std::variant<std::monostate, bool, NumericRangeSortKey, std::string, Bytes, NodeId, EdgeId,
                               GraphBox<PathSortAtom>, SortAtomList, SortAtomMap>;
  Storage v;

  CursorSortAtom() = default;
  CursorSortAtom(const CursorSortAtom& other) {
    if (other.is_container()) {
      value_tree::deep_copy(other, *this);
    } else {
      v = other.v;
    }
  }
  CursorSortAtom(CursorSortAtom&&) noexcept = default;
  CursorSortAtom& operator=(const CursorSortAtom& other);
  CursorSortAtom& operator=(CursorSortAtom&&) noexcept = default;
  ~CursorSortAtom() {
    if (is_container()) drop_children();
  }

  static CursorSortAtom null() { return {}; }
  static CursorSortAtom boolean(bool b) { return CursorSortAtom(Storage(std::in_place_index<1>, b)); }
  static CursorSortAtom number(const NumericRangeSortKey& k) { return CursorSortAtom(Storage(std::in_place_index<2>, k)); }
  static CursorSortAtom string(std::string s) { return CursorSortAtom(Storage(std::in_place_index<3>, std::move(s))); }
  static CursorSortAtom bytes(Bytes b) { return CursorSortAtom(Storage(std::in_place_index<4>, std::move(b))); }
  static CursorSortAtom node_id(NodeId id) { return CursorSortAtom(Storage(std::in_place_index<5>, id)); }
  static CursorSortAtom edge_id(EdgeId id) { return CursorSortAtom(Storage(std::in_place_index<6>, id)); }
  static CursorSortAtom path(PathSortAtom p) { return CursorSortAtom(Storage(std::in_place_index<7>, std::move(p))); }
  // A path atom of these ids, hop count the number of edge ids.
  static CursorSortAtom path(std::vector<NodeId> node_ids, std::vector<EdgeId> edge_ids);
  static CursorSortAtom list(SortAtomList l) { return CursorSortAtom(Storage(std::in_place_index<8>, std::move(l))); }
  static CursorSortAtom map(SortAtomMap m) { return CursorSortAtom(Storage(std::in_place_index<9>, std::move(m))); }

  SortAtomKind kind() const { return static_cast<SortAtomKind>(v.index()); }
  bool is_null() const { return v.index() == 0; }
  bool is_container() const { return v.index() == 8 || v.index() == 9; }
  bool as_bool() const { return alt<SortAtomKind::Bool>(v); }
  const NumericRangeSortKey& as_number() const { return alt<SortAtomKind::Number>(v); }
  const std::string& as_string() const { return alt<SortAtomKind::String>(v); }
  const Bytes& as_bytes() const { return alt<SortAtomKind::Bytes>(v); }
  NodeId as_node_id() const { return alt<SortAtomKind::NodeId>(v); }
  EdgeId as_edge_id() const { return alt<SortAtomKind::EdgeId>(v); }
  const PathSortAtom& as_path() const { return *alt<SortAtomKind::Path>(v); }
  const SortAtomList& as_list() const { return alt<SortAtomKind::List>(v); }
  SortAtomList& as_list() { return alt<SortAtomKind::List>(v); }
  const SortAtomMap& as_map() const { return alt<SortAtomKind::Map>(v); }
  SortAtomMap& as_map() { return alt<SortAtomKind::Map>(v); }

  // value_tree hooks.
  bool has_children() const;
  void take_children(std::vector<CursorSortAtom>& out);
  void copy_shallow(const CursorSortAtom& src, std::vector<std::pair<const CursorSortAtom*, CursorSortAtom*>>& todo);

 private:
  explicit CursorSortAtom(Storage s) : v(std::move(s)) {}
  void drop_children();
};

// Structural equality (same kinds, same bytes, same ids and hop counts,
// entries in the same order).
bool sort_atoms_identical(const CursorSortAtom& a, const CursorSortAtom& b);

// The form grouping, DISTINCT and correlation keys are written from: a key
// atom. Equal groups have equal canonical values (numbers by exact value,
// nodes and edges by id, paths by their ids).
using CanonicalValue = CursorSortAtom;

// --- values to atoms ---

// How a statement's ORDER BY key that is no order atom is refused.
inline constexpr std::string_view kOrderKeyRefusal =
    "ORDER BY keys must be null or supported graph-row order atoms; lists, maps, and non-finite floats are not "
    "orderable";

// The atom of one ORDER BY value. Fails with "graph row non-finite floats
// are not valid in order contexts" for a NaN or infinite Float and "graph
// row list and map values are not orderable" for a List or Map. Hydrated
// fields of nodes and edges play no part.
Result<CursorSortAtom> row_value_order_atom(const RowValue& value);
// As row_value_order_atom, but a List becomes a List atom of its elements'
// key atoms and a Map a Map atom in key order (logical row keys). A
// non-finite float anywhere inside fails with the order-context text;
// nesting past kMaxRequestNesting with value_nesting_error.
Result<CursorSortAtom> row_value_key_atom(const RowValue& value);
// One map entry's step of row_value_key_atom.
Result<std::pair<std::string, CursorSortAtom>> map_entry_key_atom(const std::string& key, const RowValue& value);
// The canonical value: a key atom, except that a NaN or infinite Float
// fails with "graph pipeline non-finite floats are not valid in canonical
// keys".
Result<CanonicalValue> build_canonical_value(const RowValue& value);

// The numeric order key of an Int, UInt or finite Float; none otherwise.
std::optional<NumericRangeSortKey> row_number_key(const RowValue& value);

// --- comparators ---

// The rank atoms of different kinds order by: the kinds in declaration
// order, Null last.
inline uint8_t sort_atom_kind_rank(SortAtomKind k) { return static_cast<uint8_t>(static_cast<uint8_t>(k) - 1); }

// Total order of two atoms: by kind as above, then within the kind. Bool:
// false first; Number: the key bytes; String and Bytes: byte-wise, then the
// shorter first; ids: unsigned; Path: hop count, then node ids, then edge ids
// (each element-wise, then the shorter first); List: element by element,
// then the shorter first; Map: entry by entry (key byte-wise, then value),
// then the one with fewer entries first. Returns -1, 0 or 1.
int compare_sort_atoms(const CursorSortAtom& a, const CursorSortAtom& b);

// The walk of an atom order: atoms of different kinds order by
// `rank(kind)`; two of one kind other than List and Map by `scalar(a, b)`
// (-1, 0 or 1); lists element by element and maps entry by entry (the key
// byte-wise, then the value), then the one with fewer children first. A
// frame per pair of lists or maps being compared, so nothing recurses; the
// first unequal pair anywhere decides.
template <typename Rank, typename Scalar>
int compare_atom_trees(const CursorSortAtom& x, const CursorSortAtom& y, Rank rank, Scalar scalar) {
  struct Frame {
    const CursorSortAtom* a;
    const CursorSortAtom* b;
    size_t i;
  };
  const auto children = [](const CursorSortAtom& v) {
    return v.kind() == SortAtomKind::List ? v.as_list().size() : v.as_map().size();
  };
  std::vector<Frame> stack;
  const CursorSortAtom* a = &x;
  const CursorSortAtom* b = &y;
  for (;;) {
    if (a->kind() != b->kind()) return rank(a->kind()) < rank(b->kind()) ? -1 : 1;
    if (a->is_container()) {
      stack.push_back({a, b, 0});
    } else if (int r = scalar(*a, *b)) {
      return r;
    }
    for (;;) {
      if (stack.empty()) return 0;
      Frame& f = stack.back();
      const size_t na = children(*f.a);
      const size_t nb = children(*f.b);
      if (f.i < std::min(na, nb)) {
        const size_t i = f.i++;
        if (f.a->kind() == SortAtomKind::List) {
          a = &f.a->as_list()[i];
          b = &f.b->as_list()[i];
        } else {
          const auto& ea = f.a->as_map()[i];
          const auto& eb = f.b->as_map()[i];
          if (int r = ea.first.compare(eb.first)) return r < 0 ? -1 : 1;
          a = &ea.second;
          b = &eb.second;
        }
        break;
      }
      if (na != nb) return na < nb ? -1 : 1;
      stack.pop_back();
    }
  }
}

// Two rows of an ORDER BY: for each item, a Null atom sorts after a non-null
// one whatever the direction, else the atoms compare and a descending item
// reverses the result; when every item ties, the logical row keys compare
// ascending, atom by atom, then the shorter first. `directions` holds one
// direction per item; both rows hold one atom per item. Returns -1, 0 or 1.
int compare_order_keys(std::span<const CursorSortAtom> a_order, std::span<const CursorSortAtom> a_key,
                       std::span<const CursorSortAtom> b_order, std::span<const CursorSortAtom> b_key,
                       std::span<const GraphOrderDirection> directions);

}  // namespace velstrand::query
