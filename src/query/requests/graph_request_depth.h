// The nesting checks of graph requests against the one cap of request
// trees (kMaxRequestNesting, query/expr/nesting.h). The binding's readers
// already refuse deeper input; engine callers (GQL lowering, pipeline
// compilation, C++ tests) may hand over anything, so normalization runs
// these checks before any recursive walk or copy of the request. The checks
// themselves keep an explicit stack: a tree 100k levels deep is refused
// without deep recursion.
//
// What is counted, each from its own root (a leaf alone is depth 1):
// - an expression: its levels of sub-expressions; a Param counts as the
//   levels of the parameter's value (the literal that replaces it); the
//   expressions of an EXISTS body start one level below the EXISTS;
// - the optional groups of a piece list: their levels of nesting;
// - a node or edge filter: its levels of And, Or and Not;
// - a nested pipeline (EXISTS body, Call query, Union branch): one level
//   below what holds it, with its own optional groups counted afresh.
// The same walk counts the pattern pieces (node patterns, edge and
// variable-length pieces, at any depth) and refuses more than
// kMaxPatternPieces once the whole request has been counted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/expr/filter_expr.h"
#include "query/expr/graph_expr.h"
#include "core/prop_value.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// Whether a parameter value, its root at `depth` (1 for a parameter's own
// value), nests no deeper than the cap.
bool param_value_fits(const PropValue& v, size_t depth = 1);
// "graph row expression nests deeper than {} levels". `params` may be null
// (parameters then count one level).
Result<void> check_graph_expr_depth(const GraphExpr& e, const PropMap* params);
// Filters are checked by check_filter_depth (query/expr/filter_expr.h).
// The pieces, their filters and their optional groups' predicates:
// "graph row optional groups nest deeper than {} levels" for the groups.
Result<void> check_graph_pieces_depth(const std::vector<GraphPatternPiece>& pieces, const PropMap* params);
// Every tree of a pipeline request, nested pipelines included.
struct GraphPipelineQuery;
Result<void> check_graph_pipeline_depth(const GraphPipelineQuery& q);
// Every tree of a graph-row request: node filters, pieces, WHERE, RETURN
// items and ORDER BY items, in that order.
Result<void> check_graph_row_query_depth(const GraphRowQuery& q);

// "graph row optional groups nest deeper than {kMaxRequestNesting} levels",
// for every check of optional-group nesting.
EngineError optional_groups_too_deep_error();

// "pattern has {} pieces; at most {kMaxPatternPieces} are supported": the
// text of every refusal of too many pieces (GQL gives it its own kind).
std::string pattern_pieces_message(uint64_t pieces);

}  // namespace velstrand::query
