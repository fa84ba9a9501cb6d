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
#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_bound_expr.h"
#include "query/requests/graph_validate_expr.h"
#include "util/result.h"

namespace velstrand::gql {

// The two steps every lowered mutation expression is bound with. First the
// parameters the statement's expressions name, converted once for all of
// them: a parameter of the statement nesting too deep fails them all,
// named or not.
Result<PropMap> mutation_expr_params(const GqlParamMap& params, const query::GraphParamNames& names);
// Then one expression: refused past the nesting cap at `span`, its
// parameters put in place, its aliases bound to the slots of `schema`.
Result<query::BoundGraphExpr> bind_mutation_expr(const query::GraphExpr& lowered, SourceSpan span,
                                                 const Result<PropMap>& params,
                                                 const query::GraphBindingSchema& schema);

// Each of `exprs` (mutation RETURN items or ORDER BY keys, already checked)
// lowered and bound to the plan's schema with its parameters in place, in
// order; a failure stays in its place, for the expression's first
// evaluation to report (a RETURN over no row fails nowhere).
std::vector<Result<query::BoundGraphExpr>> bind_mutation_return_exprs(const GqlMutationPlan& plan,
                                                                         std::span<const GqlExpr* const> exprs,
                                                                         const GqlParamMap& params);

}  // namespace velstrand::gql
