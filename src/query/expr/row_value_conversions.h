// Values that reach expressions in another form, turned into row values:
// the GraphValues of a loaded property map and PropValues. Both walks are
// iterative, so a value nests as deep as its source allows.
#pragma once

#include "core/prop_value.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::query {

// The same variant for scalars (floats untested: finiteness is checked
// where an operation needs it), lists and maps element by element, NodeId
// and EdgeId as entries without a record, a Node or Edge record as the
// record of an entry of its id, a Path as bare entries of its ids
// (validate_path_ids; its records are dropped). Fails with "graph row
// synthetic node values used in expressions must include id" (or the edge
// form) for a record without an id, or with the path's error; the first
// failure in element order ends the conversion.
Result<RowValue> graph_value_to_row_value(GraphValue value);
// The same from a borrowed value, as a property read from a loaded map
// needs: scalars convert without copying the GraphValue first.
Result<RowValue> graph_value_copy_to_row_value(const GraphValue& value);

// The same variant, Array as List; no input fails.
RowValue prop_value_to_row_value(const PropValue& value);

}  // namespace velstrand::query
