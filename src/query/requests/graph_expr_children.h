// The direct sub-expressions of a graph expression, in written order: list
// items, map values, call arguments, an aggregate's argument, operands, a
// CASE's operand, WHEN/THEN pairs and ELSE, a map entry's expression. An
// EXISTS body is a pipeline, not a child, and is not visited; an empty box
// is skipped. The request checks, the parameter scan, the lowering's
// correlation walk and the grouping rewrite share this one shape, each with
// its own stack or recursion.
#pragma once

#include "query/expr/graph_expr.h"

namespace velstrand::query {

template <typename Fn>
void for_each_graph_expr_child(const GraphExpr& e, Fn&& fn) {
  const auto box = [&fn](const GraphBox<GraphExpr>& b) {
    if (b) fn(*b);
  };
  switch (e.tag()) {
    case GraphExprTag::List:
      for (const GraphExpr& x : e.as<GraphExpr::List>()->items) fn(x);
      break;
    case GraphExprTag::Map:
      for (const auto& [k, x] : e.as<GraphExpr::Map>()->entries) fn(x);
      break;
    case GraphExprTag::Function:
      for (const GraphExpr& x : e.as<GraphExpr::Function>()->args) fn(x);
      break;
    case GraphExprTag::AggregateCall: box(e.as<GraphExpr::AggregateCall>()->arg); break;
    case GraphExprTag::Unary: box(e.as<GraphExpr::Unary>()->expr); break;
    case GraphExprTag::Binary:
      box(e.as<GraphExpr::Binary>()->left);
      box(e.as<GraphExpr::Binary>()->right);
      break;
    case GraphExprTag::Case: {
      const auto* c = e.as<GraphExpr::Case>();
      box(c->operand);
      for (const GraphCaseBranch& b : c->branches) {
        fn(b.when);
        fn(b.then);
      }
      box(c->else_expr);
      break;
    }
    case GraphExprTag::IsNull: box(e.as<GraphExpr::IsNull>()->expr); break;
    case GraphExprTag::IsNotNull: box(e.as<GraphExpr::IsNotNull>()->expr); break;
    case GraphExprTag::MapEntry: box(e.as<GraphExpr::MapEntry>()->expr); break;
    default: break;
  }
}

}  // namespace velstrand::query
