// Canonical keys: the identity of values for grouping, DISTINCT, DISTINCT
// aggregates and subquery correlation caches. A key is a list of canonical
// values (build_canonical_value, sort_atom.h), so Int 1, UInt 1 and Float
// 1.0 are one value and a node is its id whatever it carries.
//
// Keys order by their own total order, which is not the ORDER BY order of
// the atoms they are made of: Null comes first, and a path compares its
// node ids before its edge ids with no regard to its length. Where a key
// leaves memory (the hidden cursor key of grouped rows) it is written as a
// self-delimiting big-endian byte string; the bytes are never compared.
// Nothing here recurses: atoms nest at most kMaxRequestNesting deep, and
// the comparator and the writer keep their own stacks.
#pragma once

#include <span>
#include <vector>

#include "query/expr/graph_value.h"
#include "query/expr/sort_atom.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand::query {

using GraphCanonicalKey = std::vector<CanonicalValue>;

// The key total order: variants in the order Null, Bool, Number, String,
// Bytes, NodeId, EdgeId, Path, List, Map; within one, Bool false first,
// numbers by value, strings and bytes byte-wise then the shorter first, ids
// unsigned, paths by node ids then edge ids (each element-wise then the
// shorter first), lists element-wise then the shorter first, maps entry by
// entry (key, then value) then the one with fewer entries. -1, 0 or 1.
int compare_canonical_values(const CanonicalValue& a, const CanonicalValue& b);
// Element by element, then the shorter key first.
int compare_canonical_keys(std::span<const CanonicalValue> a, std::span<const CanonicalValue> b);

struct CanonicalValueLess {
  bool operator()(const CanonicalValue& a, const CanonicalValue& b) const {
    return compare_canonical_values(a, b) < 0;
  }
};
struct CanonicalKeyLess {
  bool operator()(const GraphCanonicalKey& a, const GraphCanonicalKey& b) const {
    return compare_canonical_keys(a, b) < 0;
  }
};

// The key of the values in order; the first value without a canonical form
// ("graph pipeline non-finite floats are not valid in canonical keys")
// fails it.
Result<GraphCanonicalKey> canonical_key_of(std::span<const RowValue> values);

// Appends one value: a tag byte (the variant number above), then its
// payload, every integer big-endian and every length or count a u32.
// "graph canonical key is too large" for a length past 2^32 - 1.
Result<void> append_canonical_value_bytes(Bytes& out, const CanonicalValue& value);
// A u32 count of values, then each value.
Result<Bytes> canonical_key_bytes(std::span<const CanonicalValue> key);

}  // namespace velstrand::query
