// The driver's route for schema and property-index statements, after its
// cursor and read-only refusals: compile (schema statements also check
// their referenced parameters against the call's budgets), build the plan
// when asked, then execute, or only build the plan for explain_gql.
#pragma once

#include "engine/engine.h"
#include "gql/lower/gql_result.h"
#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "util/result.h"

namespace velstrand::gql {

// `statement.kind` is Schema or Index.
Result<GqlResult> run_gql_ddl_statement(DatabaseEngine& engine, const GqlStatement& statement,
                                        const GqlParamMap& params, const GqlOptions& options);
Result<GqlStatementPlan> explain_gql_ddl_statement(const GqlStatement& statement, const GqlParamMap& params,
                                                   const GqlOptions& options);

}  // namespace velstrand::gql
