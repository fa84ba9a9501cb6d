// The canonical key of a node or edge filter node: a byte string that
// depends only on the predicate's meaning as normalized, compares bytewise,
// and is equal for two nodes exactly when they are the same normalized
// predicate. It orders and de-duplicates the children of And and Or, and
// names the filter node a plan covers.
//
// Layout: one tag byte per kind (node and edge filters number their kinds
// differently), then its fields; strings, values and child keys carry a u64
// big-endian length in front, list elements follow each other with no count,
// integers are big-endian, weight bounds their IEEE bits. Recursion follows
// the filter's depth, which normalization caps.
#pragma once

#include "query/expr/filter_expr.h"
#include "util/bytes.h"

namespace velstrand::query {

Bytes encode_predicate_key(const FilterExpr& filter, FilterSide side);
// The same key appended to `out`.
void append_predicate_key(Bytes& out, const FilterExpr& filter, FilterSide side);
inline Bytes encode_edge_predicate_key(const EdgeFilter& filter) { return encode_predicate_key(filter, FilterSide::Edge); }
inline Bytes encode_node_predicate_key(const NodeFilter& filter) { return encode_predicate_key(filter, FilterSide::Node); }

}  // namespace velstrand::query
