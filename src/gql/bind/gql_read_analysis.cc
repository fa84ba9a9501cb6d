// Read statement preparation: the semantic pass over a parsed read query in
// a fresh scope, packed with the scope it leaves, the final RETURN's columns
// and the parameters the query references.
#include "gql/bind/gql_semantic.h"

namespace velstrand::gql {

Result<GqlAnalyzedQuery> analyze_gql_read_query(GqlQuery query, const GqlParamMap& params) {
  GqlSemanticScope scope;
  scope.params = &params;
  GqlQueryAnalysis analysis = VS_TRY(analyze_gql_query(scope, query));
  const GqlAnalyzedProjection* final_return = nullptr;
  for (size_t i = analysis.clauses.size(); i-- > 0 && final_return == nullptr;) {
    const auto* p = std::get_if<GqlAnalyzedProjection>(&analysis.clauses[i].v);
    if (p != nullptr && p->is_return) final_return = p;
  }
  if (final_return == nullptr) {
    return Err(EngineError::invalid_operation("GQL read pipeline must end in RETURN"));
  }
  GqlAnalyzedQuery out;
  out.output_columns = gql_projection_columns(*final_return);
  out.query = std::move(query);
  out.aliases = std::move(scope.aliases);
  out.bindings = std::move(scope.bindings);
  out.analysis = std::move(analysis);
  out.referenced_params.assign(scope.referenced_params.begin(), scope.referenced_params.end());
  out.param_spans = std::move(scope.param_spans);
  return out;
}

}  // namespace velstrand::gql
