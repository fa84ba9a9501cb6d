// Parameters in graph expressions: the names an expression references, the
// literal form of a parameter value, and the validated copy of an
// expression in which every Param is replaced by that literal.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "query/expr/graph_expr.h"
#include "core/prop_value.h"
#include "query/requests/graph_pattern.h"
#include "util/result.h"

namespace velstrand::query {

using GraphParamNames = std::set<std::string, std::less<>>;

// Inserts the name of every Param anywhere in `e`: sub-expressions, list
// elements, map values and the stages of EXISTS bodies. Walks with an
// explicit stack, whatever the depth; cannot fail.
void collect_graph_expr_params(const GraphExpr& e, GraphParamNames& names);

// Every parameter a pipeline's stages reference: Match optional groups'
// where_, where_ and optional_candidate_where; Project items, where_, ORDER
// BY, SKIP and LIMIT; ShortestPath endpoint expressions; the stages of Call
// queries, Union branches and EXISTS bodies. The request's own `params` are
// not read. An explicit stack, like the expression walk.
struct GraphPipelineQuery;
void collect_graph_pipeline_params(const GraphPipelineQuery& q, GraphParamNames& names);

// For every Optional piece at any depth, the parameters of its where_.
void collect_optional_where_params(const std::vector<GraphPatternPiece>& pieces, GraphParamNames& names);

// Every parameter a graph-row request references: its where_, ORDER BY,
// RETURN items and the where_ of its Optional pieces. The request's own
// `params` are not read.
struct GraphRowQuery;
void collect_graph_row_params(const GraphRowQuery& q, GraphParamNames& names);

// The literal expression of a parameter value: Null, Bool, Int, UInt, Float,
// String, Bytes one to one, List and Map element by element. Built with an
// explicit stack, whatever the depth.
GraphExpr param_value_to_expr(const PropValue& v);

// A copy of `e` with every Param replaced by param_value_to_expr of its
// value; an EXISTS body is copied with a copy of `params` as its parameter
// map. Fails with "graph row expression references missing param '{}'" at
// the first parameter `params` lacks (operands left before right, CASE
// operand, each branch's when before its then, else). The input is not
// changed. Recurses one level per level of `e`, and refuses `e` past the
// nesting cap ("graph row expression nests deeper than {} levels").
Result<GraphExpr> validate_graph_expr(const GraphExpr& e, const PropMap& params);

}  // namespace velstrand::query
