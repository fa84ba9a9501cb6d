// The builders of graph expressions. The special members of
// GraphSubqueryStage live with GraphPipelineQuery (query/requests).
#include "query/expr/graph_expr.h"

namespace velstrand::query {

// Returning the variant struct goes through GraphExpr's implicit constructor, as in the builders
// below. The span stays at its default, so a caller that wants a source position sets it on the
// result.
GraphExpr GraphExpr::list(std::vector<GraphExpr> items) { return List{std::move(items)}; }

GraphExpr GraphExpr::map(std::map<std::string, GraphExpr, std::less<>> entries) {
  return Map{std::move(entries)};
}

GraphExpr GraphExpr::function(FunctionId id, std::vector<GraphExpr> args) {
  return Function{id, std::move(args)};
}

GraphExpr GraphExpr::aggregate(GraphAggregateFunction fn, bool distinct, std::optional<GraphExpr> arg) {
  AggregateCall a{fn, distinct, {}};
  // Without an argument the box stays empty, and graph_expr_is_leaf reads that as a leaf.
  if (arg) a.arg = GraphBox<GraphExpr>(std::move(*arg));
  return a;
}

GraphExpr GraphExpr::exists(GraphSubqueryStage subquery) { return ExistsSubquery{std::move(subquery)}; }

GraphExpr GraphExpr::unary(GraphUnaryOp op, GraphExpr operand) {
  return Unary{op, GraphBox<GraphExpr>(std::move(operand))};
}

GraphExpr GraphExpr::binary(GraphExpr left, GraphBinaryOp op, GraphExpr right) {
  // Each operand is moved into a box of its own, so the new node is the sole owner of both
  // subtrees.
  return Binary{GraphBox<GraphExpr>(std::move(left)), op, GraphBox<GraphExpr>(std::move(right))};
}

GraphExpr GraphExpr::case_of(std::optional<GraphExpr> operand, std::vector<GraphCaseBranch> branches,
                             std::optional<GraphExpr> else_expr) {
  Case c;
  // An absent operand or ELSE leaves its box empty, so code walking a Case must test both boxes
  // before dereferencing them.
  if (operand) c.operand = GraphBox<GraphExpr>(std::move(*operand));
  c.branches = std::move(branches);
  if (else_expr) c.else_expr = GraphBox<GraphExpr>(std::move(*else_expr));
  return c;
}

GraphExpr GraphExpr::is_null(GraphExpr operand) { return IsNull{GraphBox<GraphExpr>(std::move(operand))}; }

GraphExpr GraphExpr::is_not_null(GraphExpr operand) {
  return IsNotNull{GraphBox<GraphExpr>(std::move(operand))};
}

GraphExpr GraphExpr::map_entry(GraphExpr map, std::string key) {
  return MapEntry{GraphBox<GraphExpr>(std::move(map)), std::move(key)};
}

// True when the node holds no sub-expression or nested pipeline. Containers and calls depend on
// their content: an empty list is a leaf, a list of one literal is not.
bool graph_expr_is_leaf(const GraphExpr& e) {
  switch (e.tag()) {
    case GraphExprTag::List: return e.as<GraphExpr::List>()->items.empty();
    case GraphExprTag::Map: return e.as<GraphExpr::Map>()->entries.empty();
    case GraphExprTag::Function: return e.as<GraphExpr::Function>()->args.empty();
    case GraphExprTag::AggregateCall: return !e.as<GraphExpr::AggregateCall>()->arg;
    case GraphExprTag::ExistsSubquery:
    case GraphExprTag::Unary:
    case GraphExprTag::Binary:
    case GraphExprTag::Case:
    case GraphExprTag::IsNull:
    case GraphExprTag::IsNotNull:
    case GraphExprTag::MapEntry: return false;
    // Literals, parameters, bindings, properties and field reads end here. A new variant with
    // children needs its own case, or it would be reported as a leaf.
    default: return true;
  }
}

}  // namespace velstrand::query
