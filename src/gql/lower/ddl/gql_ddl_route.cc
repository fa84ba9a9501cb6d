// Schema and property-index statements through the driver: compile on the
// caller's thread (deep trees on the large stack), then plan, then run.
#include "gql/lower/ddl/gql_ddl_route.h"

#include <chrono>

#include "gql/syntax/gql_deep_stack.h"
#include "gql/lower/ddl/gql_index.h"
#include "gql/bind/gql_param_limits.h"
#include "gql/lower/ddl/gql_schema.h"

namespace velstrand::gql {

namespace {

// Shared by run and explain, so both refuse the same statements. The statement's height goes to
// run_gql_walk, which is how a deep tree gets the large stack.
Result<CompiledGqlSchemaStatement> compile_schema(const GqlStatement& s, const GqlParamMap& params,
                                                  const GqlOptions& options) {
  const auto& schema = std::get<GqlSchemaStatement>(s.body);
  CompiledGqlSchemaStatement compiled =
      VS_TRY(run_gql_walk(s.height, [&]() { return compile_gql_schema_statement(schema, params); }));
  // Each alternative derives from the common struct, so the visit can hand back a base pointer. It
  // points into compiled and is used only before the return.
  const CompiledGqlSchemaCommon* common = std::visit(
      [](const auto& c) -> const CompiledGqlSchemaCommon* { return &c; }, compiled.v);
  // Has to follow compilation, which is what collects the referenced names and their spans.
  VS_TRY(check_gql_param_limits(common->referenced_parameters, common->parameter_spans, params, options));
  return compiled;
}

// An empty optional means SHOW, which has no definition to compile; a failed CREATE or DROP is an
// error instead.
Result<std::optional<CompiledGqlIndexStatement>> compile_index(const GqlIndexStatement& s) {
  if (const auto* create = std::get_if<GqlIndexStatement::Create>(&s.v)) {
    return std::optional<CompiledGqlIndexStatement>(VS_TRY(compile_gql_index_statement(*create)));
  }
  if (const auto* drop = std::get_if<GqlIndexStatement::Drop>(&s.v)) {
    return std::optional<CompiledGqlIndexStatement>(VS_TRY(compile_gql_index_statement(*drop)));
  }
  return std::optional<CompiledGqlIndexStatement>();
}

}  // namespace

Result<GqlResult> run_gql_ddl_statement(DatabaseEngine& engine, const GqlStatement& s, const GqlParamMap& params,
                                        const GqlOptions& options) {
  // Taken before compilation, so the elapsed time covers compiling and planning too.
  auto started = std::chrono::steady_clock::now();
  if (s.kind == GqlStatementKind::Schema) {
    CompiledGqlSchemaStatement compiled = VS_TRY(compile_schema(s, params, options));
    std::optional<GqlStatementPlan> plan;
    // The plan must be built before the call below moves compiled away.
    if (options.include_plan) plan = explain_gql_schema_statement(compiled, options);
    return execute_gql_schema_statement(engine, std::move(compiled), options, started, std::move(plan));
  }
  const auto& index = std::get<GqlIndexStatement>(s.body);
  std::optional<CompiledGqlIndexStatement> compiled = VS_TRY(compile_index(index));
  // Points into the local optional, which outlives the execute call; null tells the plan and the
  // execution that this is a SHOW.
  const CompiledGqlIndexStatement* c = compiled ? &*compiled : nullptr;
  std::optional<GqlStatementPlan> plan;
  if (options.include_plan) plan = gql_index_statement_plan(index, c);
  return execute_gql_index_statement(engine, index, c, options, started, std::move(plan));
}

// Takes no engine, so it can only compile and describe. Compile errors still surface here as they
// would in a run.
Result<GqlStatementPlan> explain_gql_ddl_statement(const GqlStatement& s, const GqlParamMap& params,
                                                   const GqlOptions& options) {
  if (s.kind == GqlStatementKind::Schema) {
    CompiledGqlSchemaStatement compiled = VS_TRY(compile_schema(s, params, options));
    return explain_gql_schema_statement(compiled, options);
  }
  const auto& index = std::get<GqlIndexStatement>(s.body);
  std::optional<CompiledGqlIndexStatement> compiled = VS_TRY(compile_index(index));
  return gql_index_statement_plan(index, compiled ? &*compiled : nullptr);
}

}  // namespace velstrand::gql
