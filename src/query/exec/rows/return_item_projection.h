// One cell of an output row: a return item's expression evaluated on a
// hydrated binding row and projected (output_projection.h). List and map
// literals written in the item are projected element by element, and the
// entity functions applied to a bare path binding take the path's nodes and
// edges straight from its slot, so a projection reaches inside structures
// the query itself wrote. Reads nothing: the rows come hydrated.
//
// The literal walk recurses over the bound expression, which binding keeps
// within the nesting cap.
#pragma once

#include <cstdint>

#include <absl/functional/function_ref.h>

#include "query/expr/binding_row.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_page.h"
#include "util/result.h"

namespace velstrand::query {

// The expression evaluator the cell uses for everything that is not a
// literal list or map or a path-slot entity function.
using GraphRowEvaluator = absl::FunctionRef<Result<RowValue>(const BoundGraphExpr&, const GraphBindingRow&)>;

// List literal: a List of its projected elements; map literal: a Map of its
// keys with projected values; one of the eight entity functions over a bare
// Path binding: project_path_function_cell; anything else: `evaluate` and
// project_row_value. The first error ends the cell unchanged.
Result<GraphValue> project_return_item(const BoundGraphExpr& expr, const GraphItemProjection& projection,
                                       const GraphOutputOptions& options, const GraphBindingRow& row,
                                       GraphRowEvaluator evaluate);

// An entity function on the path slot `path_slot`: the slot lookup's
// errors; a Null slot gives Null; startNode and endNode the first or last
// node entry ("graph row function {} received a path with no node ids"),
// nodes and relationships a List with every entry projected on its own
// (empty for no entries), id, labels, type and length the function's
// value projected.
Result<GraphValue> project_path_function_cell(FunctionId function, uint64_t path_slot,
                                              const GraphItemProjection& projection,
                                              const GraphOutputOptions& options, const GraphBindingRow& row);

}  // namespace velstrand::query
