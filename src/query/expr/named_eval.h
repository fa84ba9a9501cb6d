// Evaluation of an unbound graph expression, resolving each alias in the
// binding schema and each parameter in a parameter map at the moment it is
// read: what GQL mutations evaluate with (often over a fresh row whose
// slots are all Unbound, where only literals, parameters and functions of
// them succeed).
//
// The value rules, evaluation order and short-circuits are those of
// eval_graph_expr (bound_eval.h); what differs shows where binding would
// have checked: an element is judged by the value bound to its alias, not
// by the slot's kind, and messages name the alias. All failures raised here
// are InvalidOperation; the callees' pass up unchanged.
#pragma once

#include <map>
#include <string>

#include "core/prop_value.h"
#include "query/expr/binding_row.h"
#include "query/expr/graph_value.h"
#include "query/requests/graph_binding_schema.h"
#include "query/requests/graph_expr.h"
#include "util/result.h"

namespace velstrand::query {

using GraphEvalParams = std::map<std::string, PropValue, std::less<>>;

// What eval_graph_expr_by_name reads; all borrowed.
struct NamedEvalContext {
  const GraphBindingSchema& schema;
  const GraphBindingRow& row;
  const GraphEvalParams& params;
};

// The value of `expr`. Beyond eval_graph_expr's texts (with the alias as
// the subject of a missing loaded field): "graph row expression references
// missing param '{}'", "graph row references unknown binding '{}'", "graph
// row property expression cannot reference path alias '{}'", "graph row
// property expression requires a node or edge alias, got '{}'", "graph row
// node field references non-node alias '{}'" (and the edge and path forms),
// "aggregate expressions require graph pipeline projection execution" and
// "EXISTS subqueries require graph pipeline predicate execution".
Result<RowValue> eval_graph_expr_by_name(const GraphExpr& expr, const NamedEvalContext& context);

}  // namespace velstrand::query
