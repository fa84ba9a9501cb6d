// The direct sub-expressions of a GQL expression, visited in written
// order: the parameter scan and the walks of the mutation checks share
// this one shape.
#pragma once

#include <concepts>
#include <type_traits>
#include <variant>

#include "gql/syntax/gql_ast.h"
#include "util/result.h"

namespace velstrand::gql::gql_expr_walk {

// Calls `visit` on each direct sub-expression in written order (aggregate
// arguments included, EXISTS bodies not); the first error stops the walk.
// A mutable `e` hands its children out mutable, for rewrites in place.
template <typename Expr, typename Visit>
  requires std::same_as<std::remove_const_t<Expr>, GqlExpr>
Result<void> for_each_child(Expr& e, Visit&& visit) {
  return std::visit(
      [&](auto& n) -> Result<void> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, GqlExpr::Property>) {
          return visit(*n.base);
        } else if constexpr (std::is_same_v<T, GqlExpr::Unary> || std::is_same_v<T, GqlExpr::IsNull>) {
          return visit(*n.operand);
        } else if constexpr (std::is_same_v<T, GqlExpr::Binary>) {
          VS_TRY(visit(*n.left));
          return visit(*n.right);
        } else if constexpr (std::is_same_v<T, GqlExpr::FunctionCall>) {
          for (auto& a : n.args) VS_TRY(visit(a));
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Aggregate>) {
          if (n.arg) return visit(*n.arg);
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Case>) {
          if (n.operand) VS_TRY(visit(*n.operand));
          for (auto& b : n.branches) {
            VS_TRY(visit(b.when));
            VS_TRY(visit(b.then));
          }
          if (n.else_expr) VS_TRY(visit(*n.else_expr));
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::List>) {
          for (auto& item : n.items) VS_TRY(visit(item));
          return {};
        } else if constexpr (std::is_same_v<T, GqlExpr::Map>) {
          for (auto& entry : n.map.entries) VS_TRY(visit(entry.value));
          return {};
        } else {
          return {};
        }
      },
      e.node);
}

// Whether `hit` holds for `e` or for an expression below it, by the children
// for_each_child names: an EXISTS body is searched only where `hit` looks
// into it, and a node `hit` accepts is not searched further.
template <typename Hit>
bool any_expr(const GqlExpr& e, const Hit& hit) {
  if (hit(e)) return true;
  bool found = false;
  (void)for_each_child(e, [&](const GqlExpr& child) -> Result<void> {
    found = found || any_expr(child, hit);
    return {};
  });
  return found;
}

}  // namespace velstrand::gql::gql_expr_walk
