// Lowering of a mutation's RETURN expressions: a map literal's entry may be
// read with `.key` as in the RETURN's own checks; the parameters the
// expressions name are converted once for all of them.
#include "gql/lower/write/gql_mutation_return_bind.h"

#include "gql/lower/read/gql_lower_expr.h"
#include "gql/lower/read/gql_lower_read.h"
#include "query/requests/graph_bind.h"
#include "query/requests/graph_validate_expr.h"

namespace velstrand::gql {

Result<PropMap> mutation_expr_params(const GqlParamMap& params, const query::GraphParamNames& names) {
  // Runs over all parameters before the names are considered, so the conversion never meets one
  // nested too deep.
  VS_TRY(check_gql_param_depths(params));
  return gql_named_graph_params(params, names);
}

Result<query::BoundGraphExpr> bind_mutation_expr(const query::GraphExpr& lowered, SourceSpan span,
                                                 const Result<PropMap>& params,
                                                 const query::GraphBindingSchema& schema) {
  // The parameters are shared by many expressions, so their error is copied and each expression
  // reports it for itself.
  if (!params) return Err(params.error());
  // Refuses an over-deep tree before the two steps below have to work through it.
  VS_TRY(check_lowered_expr_depth(lowered, span));
  const query::GraphExpr resolved = VS_TRY(query::validate_graph_expr(lowered, *params));
  return query::resolve_expr_bindings(schema, resolved);
}

std::vector<Result<query::BoundGraphExpr>> bind_mutation_return_exprs(const GqlMutationPlan& plan,
                                                                         std::span<const GqlExpr* const> exprs,
                                                                         const GqlParamMap& params) {
  GqlAliasScope scope;
  for (const auto& [name, binding] : plan.bindings) scope[name] = graph_binding_kind_of(binding.kind);
  std::vector<Result<query::GraphExpr>> lowered;
  lowered.reserve(exprs.size());
  query::GraphParamNames names;
  for (const GqlExpr* e : exprs) {
    // The reference into the vector is used only until the next element is added. AnyValue is what
    // lets a property be read from something other than an alias.
    Result<query::GraphExpr>& l = lowered.emplace_back(lower_gql_expr(*e, scope, GqlPropertyBases::AnyValue));
    // An expression that failed to lower adds no names, and the others are still converted and
    // bound.
    if (l) query::collect_graph_expr_params(*l, names);
  }
  const Result<PropMap> graph_params = mutation_expr_params(params, names);
  std::vector<Result<query::BoundGraphExpr>> out;
  out.reserve(exprs.size());
  for (size_t i = 0; i < exprs.size(); ++i) {
    // Each result lands at the index of its expression, failed or not; callers pair the two lists
    // by position.
    out.push_back(lowered[i] ? bind_mutation_expr(*lowered[i], exprs[i]->span, graph_params, plan.schema)
                             : Result<query::BoundGraphExpr>(Err(lowered[i].error())));
  }
  return out;
}

}  // namespace velstrand::gql
