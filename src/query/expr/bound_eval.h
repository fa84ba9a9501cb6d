// Evaluation of bound expressions (graph_bound_expr.h) on one binding row:
// WHERE filters, RETURN columns and ORDER BY keys of graph rows.
//
// Evaluation reads the row and never changes it; it holds no state between
// calls, so it may run on several threads at once. The first error ends it
// and drops every partial result. Errors raised here are InvalidOperation;
// those of the operators, functions, element readers and conversions pass
// up unchanged. A field a node or edge was not loaded with is an error,
// never a Null: the property needs decide what hydration loads.
#pragma once

#include <span>
#include <utility>

#include "query/expr/binding_row.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_projection.h"
#include "query/expr/graph_value.h"
#include "query/expr/sort_atom.h"
#include "util/result.h"

namespace velstrand::query {

// The value of `expr` on `row`. Beyond the operators' and functions' own
// texts: "graph row function {} expects exactly one argument" for an entity
// function given another count (before any argument is evaluated), "graph
// row function {} received a path with no node ids", the missing-field
// texts with subject "bound node" or "bound edge" and field "props" for a
// property of an element loaded without its map, "graph row property
// expression cannot reference path bindings", "graph row property
// expression requires a node or edge binding", "graph row map entry access
// expects a map, got {}", and "graph row expression nests deeper than {}
// levels" for a tree past the nesting cap.
Result<RowValue> eval_graph_expr(const BoundGraphExpr& expr, const GraphBindingRow& row);

// Which rules an evaluation keeps where the two GQL routes differ. Read is
// the rule of every read and of the values a mutation writes; MutationReturn
// is how the RETURN of a mutation (and its ORDER BY keys) has always
// computed: refusals as GqlSemantic at the node's span with the RETURN's
// texts, graph elements compared field by field, and element-valued
// results refused where only scalars may be.
enum class EvalDialect : uint8_t { Read, MutationReturn };

// How a GQL statement evaluates at the place in its text each node came
// from. In the Read dialect only two refusals are worded that way, for an
// expression it computes once before any row (SKIP, LIMIT, a constant
// ORDER BY key): an operand of AND or OR, or a WHEN of a CASE without
// subject, that is neither Bool nor Null is GqlSemantic
// InvalidReturnExpression "boolean operators require boolean or null
// operands" at that operand; an entry read of a value that is neither a
// map nor Null is `property_access_code` "property access requires a map
// or bound alias" at the access. Everything else fails as above.
// The MutationReturn dialect is described at EvalDialect.
struct PositionedEval {
  GqlSemanticCode property_access_code = GqlSemanticCode::InvalidReturnExpression;
  EvalDialect dialect = EvalDialect::Read;
  // MutationReturn only, for ORDER BY keys: the members of a path
  // (nodes(p), relationships(p), startNode(p), endNode(p)) are their ids.
  bool elements_as_ids = false;
};
Result<RowValue> eval_graph_expr_positioned(const BoundGraphExpr& expr, const GraphBindingRow& row,
                                            const PositionedEval& positioned);

// Whether the row passes a WHERE: Bool gives its value, Null false, any
// other value fails with "graph row WHERE expressions must evaluate to a
// boolean or null".
Result<bool> eval_where_predicate(const BoundGraphExpr& expr, const GraphBindingRow& row);

// The sort key of a row: one order atom (row_value_order_atom) per ORDER BY
// item, in item order; the first error ends the key.
Result<SortAtomList> eval_order_key_atoms(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> items,
                                          const GraphBindingRow& row);
// The same into `out` (cleared first), which keeps its storage from row to
// row when the caller reuses it.
Result<void> eval_order_key_atoms_into(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> items,
                                       const GraphBindingRow& row, SortAtomList& out);

}  // namespace velstrand::query
