// A mutation's RETURN items and ORDER BY keys as bound expressions, lowered
// once per statement against every alias the statement binds, so that each
// row evaluates them with the bound evaluator over the plan's binding
// schema.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "gql/lower/write/gql_mutation_plan.h"
#include "gql/syntax/gql_ast.h"
#include "query/expr/graph_bound_expr.h"
#include "util/result.h"

namespace velstrand::gql {

// One expression bound to the plan's schema with its parameters in place,
// or the failure of that binding, which its first evaluation reports (a
// RETURN over no row fails nowhere).
struct GqlBoundReturnExpr {
  std::optional<query::BoundGraphExpr> bound;
  std::optional<EngineError> error;
};

// Each of `exprs` (mutation RETURN items or ORDER BY keys, already checked)
// lowered and bound, in order.
std::vector<GqlBoundReturnExpr> bind_mutation_return_exprs(const GqlMutationPlan& plan,
                                                           std::span<const GqlExpr* const> exprs,
                                                           const GqlParamMap& params);

}  // namespace velstrand::gql
