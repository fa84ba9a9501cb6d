// The static kinds of graph-row expressions (before the binding schema
// exists, from the alias scope) and the output checks that use them: which
// functions, operators, ORDER BY items and RETURN projections accept which
// kinds; the refusal of aggregates and EXISTS subqueries, which only
// pipelines run; RETURN * and the output column names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_alias_scope.h"
#include "core/prop_value.h"
#include "util/result.h"

namespace velstrand::query {

// Scalar covers every single value that is not a graph element, null
// included; List, NodeList, EdgeList and Map are the collection kinds.
enum class GraphExprKind : uint8_t {
  Scalar = 0,
  List = 1,
  NodeList = 2,
  EdgeList = 3,
  Map = 4,
  Node = 5,
  Edge = 6,
  Path = 7,
};

// "a scalar", "a list", "a node list", "an edge list", "a map", "a node",
// "an edge", "a path".
std::string_view graph_expr_kind_text(GraphExprKind k);

// The kind of `e`, or the first error. Sub-expressions are inferred in
// order. Refuses nesting past the cap ("graph row expression nests deeper
// than {} levels") rather than recurse further.
Result<GraphExprKind> infer_graph_expr_kind(const GraphExpr& e, const GraphAliasScope& scope,
                                            const PropMap& params);

// An ORDER BY item: a collection kind is refused.
Result<void> check_order_item(const GraphOrderItem& item, const GraphAliasScope& scope, const PropMap& params);

// One item per user-visible alias: required nodes, required edges, paths,
// optional aliases, scalars; none at all is refused.
Result<std::vector<GraphProjectItem>> expand_return_star(const GraphAliasScope& scope);
GraphProjectItem return_star_item(const std::string& alias);

// A RETURN item's projection against the kind of its expression.
Result<void> check_item_projection(const GraphItemProjection& projection, bool include_vectors, GraphExprKind kind);

// The output column of a RETURN item: its alias, or the text of a plain
// binding, property or field access ("n", "n.name", "r.valid_from").
Result<std::string> return_column_name(const GraphProjectItem& item);

// The lower-case function names of messages ("start_node").
std::string_view graph_function_message_name(FunctionId f);
// The operator texts of messages ("STARTS WITH", "<>").
std::string_view graph_binary_op_text(GraphBinaryOp op);

}  // namespace velstrand::query
