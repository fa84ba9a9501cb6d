// The key total order (a frame per pair of lists or maps being compared)
// and the byte form (a frame per list or map being written).
#include "query/expr/canonical_key.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string_view>

namespace velstrand::query {

namespace {

// Orders canonical values and writes them as bytes. A comparison runs from compare_canonical_keys
// to compare_canonical_values for each pair, which settles two scalars directly and hands anything
// with a list or map to compare_atom_trees. Writing runs from canonical_key_bytes to
// append_canonical_value_bytes, which puts each value's head and then walks its children with an
// explicit stack. Both sides use the numeric value of SortAtomKind, as the rank between kinds and
// as the tag byte. The writers append to the caller's buffer and do not roll it back on failure.
template <typename T>
int canonical_three_way(const T& a, const T& b) {
  return a < b ? -1 : (b < a ? 1 : 0);
}

int compare_canonical_bytes(const uint8_t* a, size_t na, const uint8_t* b, size_t nb) {
  const size_t n = std::min(na, nb);
  // An empty vector may hand out a null data pointer, which memcmp must not be given even for zero
  // bytes.
  if (n > 0) {
    // memcmp compares unsigned bytes, so 0x80 sorts after 0x7F. Only the sign of its result is
    // defined, hence the mapping to -1 or 1.
    if (int r = std::memcmp(a, b, n)) return r < 0 ? -1 : 1;
  }
  return canonical_three_way(na, nb);
}

int compare_canonical_id_lists(std::span<const uint64_t> a, std::span<const uint64_t> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int r = canonical_three_way(a[i], b[i])) return r;
  }
  return canonical_three_way(a.size(), b.size());
}

// Two values of the same kind that is neither List nor Map.
int compare_canonical_scalars(const CanonicalValue& a, const CanonicalValue& b) {
  switch (a.kind()) {
    case SortAtomKind::Null: return 0;
    case SortAtomKind::Bool: return canonical_three_way(a.as_bool(), b.as_bool());
    // The 24 key bytes are compared as they stand, so numeric order here rests entirely on how the
    // key was encoded.
    case SortAtomKind::Number: return compare_canonical_bytes(a.as_number().data(), 24, b.as_number().data(), 24);
    case SortAtomKind::String: {
      const std::string& x = a.as_string();
      const std::string& y = b.as_string();
      return compare_canonical_bytes(reinterpret_cast<const uint8_t*>(x.data()), x.size(),
                               reinterpret_cast<const uint8_t*>(y.data()), y.size());
    }
    case SortAtomKind::Bytes: {
      const Bytes& x = a.as_bytes();
      const Bytes& y = b.as_bytes();
      return compare_canonical_bytes(x.data(), x.size(), y.data(), y.size());
    }
    case SortAtomKind::NodeId: return canonical_three_way(a.as_node_id(), b.as_node_id());
    case SortAtomKind::EdgeId: return canonical_three_way(a.as_edge_id(), b.as_edge_id());
    case SortAtomKind::Path: {
      // Node ids [1, 9] sort before [2] because 1 < 2 settles it, although the first path is
      // longer; edge ids matter only when the node ids are equal.
      if (int r = compare_canonical_id_lists(a.as_path().node_ids, b.as_path().node_ids)) return r;
      return compare_canonical_id_lists(a.as_path().edge_ids, b.as_path().edge_ids);
    }
    // Two containers would come out equal here whatever they hold, so their children have to be
    // compared by the tree walk.
    case SortAtomKind::List:
    case SortAtomKind::Map: break;
  }
  return 0;
}

// Call it only for a container: whatever is not a List is read as a Map.
size_t canonical_child_count(const CanonicalValue& v) {
  return v.kind() == SortAtomKind::List ? v.as_list().size() : v.as_map().size();
}

EngineError canonical_key_too_large_error() {
  return EngineError::invalid_operation("graph canonical key is too large");
}

Result<void> put_canonical_length(Bytes& out, size_t n) {
  // Checked before the cast, which would otherwise turn a length of 2^32 into 0 and make the
  // output undecodable.
  if (n > std::numeric_limits<uint32_t>::max()) return Err(canonical_key_too_large_error());
  put_be<uint32_t>(out, static_cast<uint32_t>(n));
  return {};
}

Result<void> put_canonical_length_prefixed(Bytes& out, const uint8_t* data, size_t n) {
  VS_TRY(put_canonical_length(out, n));
  out.insert(out.end(), data, data + n);
  return {};
}

Result<void> put_canonical_id_list(Bytes& out, std::span<const uint64_t> ids) {
  VS_TRY(put_canonical_length(out, ids.size()));
  for (uint64_t id : ids) put_be<uint64_t>(out, id);
  return {};
}

// Everything of one value but the children of a list or map.
Result<void> put_canonical_head(Bytes& out, const CanonicalValue& v) {
  // The tag is the enum's own number, so renumbering SortAtomKind changes the byte form as well as
  // the order.
  out.push_back(static_cast<uint8_t>(v.kind()));
  switch (v.kind()) {
    case SortAtomKind::Null: return {};
    case SortAtomKind::Bool: out.push_back(v.as_bool() ? 1 : 0); return {};
    case SortAtomKind::Number: out.insert(out.end(), v.as_number().begin(), v.as_number().end()); return {};
    case SortAtomKind::String: {
      const std::string& s = v.as_string();
      return put_canonical_length_prefixed(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    case SortAtomKind::Bytes: {
      const Bytes& b = v.as_bytes();
      return put_canonical_length_prefixed(out, b.data(), b.size());
    }
    case SortAtomKind::NodeId: put_be<uint64_t>(out, v.as_node_id()); return {};
    case SortAtomKind::EdgeId: put_be<uint64_t>(out, v.as_edge_id()); return {};
    case SortAtomKind::Path:
      VS_TRY(put_canonical_id_list(out, v.as_path().node_ids));
      return put_canonical_id_list(out, v.as_path().edge_ids);
    // Only the count goes out here; append_canonical_value_bytes writes the elements after it.
    case SortAtomKind::List: return put_canonical_length(out, v.as_list().size());
    case SortAtomKind::Map: return put_canonical_length(out, v.as_map().size());
  }
  return {};
}

}  // namespace

int compare_canonical_values(const CanonicalValue& x, const CanonicalValue& y) {
  // Most keys are scalars: they need none of the walk's frames.
  if (!x.is_container() && !y.is_container()) {
    // Settles differing kinds first, because compare_canonical_scalars reads both values through
    // the kind of the first.
    if (x.kind() != y.kind()) return static_cast<uint8_t>(x.kind()) < static_cast<uint8_t>(y.kind()) ? -1 : 1;
    return compare_canonical_scalars(x, y);
  }
  return compare_atom_trees(
      x, y, [](SortAtomKind k) { return static_cast<uint8_t>(k); }, compare_canonical_scalars);
}

int compare_canonical_keys(std::span<const CanonicalValue> a, std::span<const CanonicalValue> b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (int r = compare_canonical_values(a[i], b[i])) return r;
  }
  // Reached when the common prefix is equal: a key of one value sorts before the same key with a
  // Null added, and the empty key sorts before every other.
  return canonical_three_way(a.size(), b.size());
}

Result<GraphCanonicalKey> canonical_key_of(std::span<const RowValue> values) {
  GraphCanonicalKey key;
  key.reserve(values.size());
  for (const RowValue& v : values) key.push_back(VS_TRY(build_canonical_value(v)));
  return key;
}

Result<void> append_canonical_value_bytes(Bytes& out, const CanonicalValue& value) {
  struct Frame {
    // Borrowed from the value being written, which must stay unchanged during the walk; i is the
    // next child to visit.
    const CanonicalValue* v;
    size_t i;
  };
  std::vector<Frame> stack;
  const CanonicalValue* next = &value;
  for (;;) {
    // For [1, [2]] the heads go out as List with count 2, Number 1, List with count 1, Number 2:
    // parents before children, in element order.
    VS_TRY(put_canonical_head(out, *next));
    if (next->is_container()) stack.push_back({next, 0});
    next = nullptr;
    while (!stack.empty() && next == nullptr) {
      Frame& f = stack.back();
      // An empty container is popped at once, since its count of 0 equals the starting index.
      if (f.i == canonical_child_count(*f.v)) {
        stack.pop_back();
        continue;
      }
      // Advanced before the child is visited, so the walk resumes at the next sibling. The
      // reference f is not used after this inner loop, where a push may move the stack.
      const size_t i = f.i++;
      if (f.v->kind() == SortAtomKind::List) {
        next = &f.v->as_list()[i];
      } else {
        const auto& [k, child] = f.v->as_map()[i];
        VS_TRY(put_canonical_length_prefixed(out, reinterpret_cast<const uint8_t*>(k.data()), k.size()));
        next = &child;
      }
    }
    // The inner loop leaves next null only when the stack is empty, so the whole value has been
    // written.
    if (next == nullptr) return {};
  }
}

Result<Bytes> canonical_key_bytes(std::span<const CanonicalValue> key) {
  Bytes out;
  VS_TRY(put_canonical_length(out, key.size()));
  for (const CanonicalValue& v : key) VS_TRY(append_canonical_value_bytes(out, v));
  return out;
}

}  // namespace velstrand::query
