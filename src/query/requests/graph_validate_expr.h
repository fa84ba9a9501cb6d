// Parameters in graph expressions: the names an expression references, the
// literal form of a parameter value, and the validated copy of an
// expression in which every Param is replaced by that literal.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "query/requests/graph_expr.h"
#include "query/requests/graph_param_value.h"
#include "query/requests/graph_pattern.h"
#include "util/result.h"

namespace velstrand::query {

using GraphParamNames = std::set<std::string, std::less<>>;

// Inserts the name of every Param anywhere in `e`: sub-expressions, list
// elements, map values and the stages of EXISTS bodies. Walks with an
// explicit stack, whatever the depth; cannot fail.
void collect_graph_expr_params(const GraphExpr& e, GraphParamNames& names);

// For every Optional piece at any depth, the parameters of its where_.
void collect_optional_where_params(const std::vector<GraphPatternPiece>& pieces, GraphParamNames& names);

// The literal expression of a parameter value: Null, Bool, Int, UInt, Float,
// String, Bytes one to one, List and Map element by element.
GraphExpr param_value_to_expr(const GraphParamValue& v);

// A copy of `e` with every Param replaced by param_value_to_expr of its
// value; an EXISTS body is copied with a copy of `params` as its parameter
// map. Fails with "graph row expression references missing param '{}'" at
// the first parameter `params` lacks (operands left before right, CASE
// operand, each branch's when before its then, else). The input is not
// changed. Recurses: `e` has passed the nesting checks.
Result<GraphExpr> validate_graph_expr(const GraphExpr& e, const GraphParamMap& params);

}  // namespace velstrand::query
