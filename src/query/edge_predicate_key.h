// The canonical key of an edge filter node: a byte string that depends only
// on the predicate's meaning as normalized, compares bytewise, and is equal
// for two nodes exactly when they are the same normalized predicate. It
// orders and de-duplicates the children of And and Or, and names the filter
// node a plan covers.
//
// Layout: one tag byte per kind, then its fields; strings and child keys
// carry a u64 big-endian length in front, integers are big-endian, weight
// bounds their IEEE bits. Recursion follows the filter's depth, which
// normalization caps.
#pragma once

#include "query/edge_filter.h"
#include "util/bytes.h"

namespace velstrand::query {

Bytes encode_edge_predicate_key(const EdgeFilter& filter);

}  // namespace velstrand::query
