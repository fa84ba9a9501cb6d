// The drivers: parse, then the checks of the statement's kind in order
// (a cursor first, then the read-only mode; a read query's semantic pass,
// its parameter budgets and its lowering; a mutation's lowering into its
// plan), then the stage of that kind.
#include "gql/gql_driver.h"

#include <fmt/format.h>

#include "gql/gql_ddl_route.h"
#include "gql/gql_deep_stack.h"
#include "gql/gql_mutation_plan.h"
#include "gql/gql_param_limits.h"
#include "gql/gql_parse.h"
#include "gql/gql_semantic.h"
#include "gql/lower/gql_lower_read.h"

namespace velstrand::gql {

namespace {

bool publishes_graph_type(const GqlSchemaStatement& s) {
  return std::holds_alternative<GqlSchemaStatement::Alter>(s.v) ||
         std::holds_alternative<GqlSchemaStatement::DropGraphType>(s.v);
}

// The refusals that hold before any data is read.
Result<void> check_statement_rules(const GqlStatement& s, const GqlOptions& o) {
  bool read_only = o.mode == GqlMode::ReadOnly;
  switch (s.kind) {
    case 1:
      if (o.cursor) return Err(EngineError::invalid_cursor("GQL mutation statements do not accept cursors"));
      if (read_only) {
        return Err(EngineError::gql_semantic(GqlSemanticCode::ReadOnlyViolation,
                                             "GQL mutation statements are not allowed when mode is ReadOnly",
                                             s.span));
      }
      return {};
    case 2:
      if (o.cursor) return Err(EngineError::invalid_cursor("GQL schema statements do not accept cursors"));
      if (read_only && publishes_graph_type(std::get<GqlSchemaStatement>(s.body))) {
        return Err(EngineError::invalid_operation("GQL schema publication is not allowed in ReadOnly mode"));
      }
      return {};
    case 3:
      if (o.cursor) return Err(EngineError::invalid_cursor("GQL index statements do not accept cursors"));
      if (read_only && !std::holds_alternative<GqlIndexStatement::Show>(std::get<GqlIndexStatement>(s.body).v)) {
        return Err(EngineError::invalid_operation("GQL index management is not allowed in ReadOnly mode"));
      }
      return {};
    default:
      return {};
  }
}

// The steps of a read query that need no data: the semantic pass, the
// parameter budgets and lowering, on a large stack when the tree is deep.
// Until the read stages land, the lowered read is dropped.
Result<void> lower_read(const GqlStatement& s, const GqlParamMap& params, const GqlOptions& options) {
  const auto* query = std::get_if<GqlQuery>(&s.body);
  if (query == nullptr) return {};
  return run_gql_walk(s.height, [&]() -> Result<void> {
    GqlAnalyzedQuery analyzed = VS_TRY(analyze_gql_read_query(*query, params));
    VS_TRY(check_gql_param_limits(analyzed.referenced_params, analyzed.param_spans, params, options));
    VS_TRY(lower_gql_read_query(std::move(analyzed), params, options));
    return {};
  });
}

// A mutation is lowered into its plan, whose refusals are returned; until
// the executor takes the plan it is dropped.
Result<void> lower_mutation(const GqlStatement& s, const GqlParamMap& params, const GqlOptions& options) {
  const auto* mutation = std::get_if<GqlMutationStatement>(&s.body);
  if (mutation == nullptr) return {};
  return run_gql_walk(s.height, [&]() -> Result<void> {
    VS_TRY(prepare_gql_mutation(*mutation, params, options));
    return {};
  });
}

EngineError stage_missing(const GqlStatement& s, std::string_view what) {
  std::string feature = fmt::format("GQL {} {}", gql_statement_kind_name(s.kind), what);
  std::string message = fmt::format("{} is not available yet", feature);
  return EngineError::gql_unsupported(std::move(feature), std::move(message), s.span);
}

}  // namespace

std::string_view gql_result_kind_name(GqlResultKind kind) {
  return gql_statement_kind_name(static_cast<uint8_t>(kind));
}

Result<GqlResult> execute_gql_statement(const GqlStatement& s, const GqlParamMap& params,
                                        const GqlOptions& options) {
  VS_TRY(check_statement_rules(s, options));
  VS_TRY(lower_read(s, params, options));
  VS_TRY(lower_mutation(s, params, options));
  return Err(stage_missing(s, "execution"));
}

Result<GqlResult> execute_gql_statement(DatabaseEngine& engine, const GqlStatement& s, const GqlParamMap& params,
                                        const GqlOptions& options) {
  if (s.kind != 2 && s.kind != 3) return execute_gql_statement(s, params, options);
  VS_TRY(check_statement_rules(s, options));
  return run_gql_ddl_statement(engine, s, params, options);
}

Result<GqlStatementPlan> explain_gql_statement(const GqlStatement& s, const GqlParamMap& params,
                                               const GqlOptions& options) {
  if (s.kind != 0) VS_TRY(check_statement_rules(s, options));
  if (s.kind == 2 || s.kind == 3) return explain_gql_ddl_statement(s, params, options);
  VS_TRY(lower_read(s, params, options));
  VS_TRY(lower_mutation(s, params, options));
  return Err(stage_missing(s, "explain"));
}

}  // namespace velstrand::gql
