// The statement drivers behind execute_gql and explain_gql. Each takes the
// parsed statement (the binding parses it once, for its parameter scan, and
// keeps the tree; the text forms parse it first), applies the rules of its kind that need no
// data (cursors and the read-only mode), and hands the statement to the
// stage that runs or explains it.
//
// A read query then goes through the semantic pass (gql_semantic.h), the
// parameter budgets (gql_param_limits.h) and lowering (gql_lower_read.h),
// and runs on its route (gql_read_run.h): one graph-row query with the GQL
// RETURN tail, or a graph pipeline. Schema and property-index statements
// are compiled and run or explained by their own route (gql_ddl_route.h). A
// mutation goes through its lowering into a plan (gql_mutation_plan.h),
// whose refusals are returned, and runs as one write transaction
// (gql_mutation_execute.h) or is explained from its plan without a side
// effect (gql_mutation_explain.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "query/expr/graph_value.h"
#include "gql/syntax/gql_ast.h"
#include "gql/lower/gql_result.h"
#include "gql/syntax/gql_options.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::gql {

// A statement the caller has parsed with gql_parse_limits(options): the
// binding parses once for its parameter scan and hands that tree on, so the
// text is neither lexed nor parsed again.
// Reads take one read of the engine's published view; explain reads no
// row and writes nothing. A caller that hands the statement over (the
// rvalue forms) saves the semantic pass a copy of the query's tree; the
// statement is left valid but unspecified.
Result<GqlResult> execute_gql_statement(DatabaseEngine& engine, const GqlStatement& statement,
                                        const GqlParamMap& params, const GqlOptions& options);
Result<GqlResult> execute_gql_statement(DatabaseEngine& engine, GqlStatement&& statement, const GqlParamMap& params,
                                        const GqlOptions& options);
Result<GqlStatementPlan> explain_gql_statement(DatabaseEngine& engine, const GqlStatement& statement,
                                               const GqlParamMap& params, const GqlOptions& options);
Result<GqlStatementPlan> explain_gql_statement(DatabaseEngine& engine, GqlStatement&& statement,
                                               const GqlParamMap& params, const GqlOptions& options);
// The same for a statement parsed from `text` (the caller keeps the tree):
// a read lowered before on this database from the same text, options and
// parameter values is not analysed or lowered again, and its explain is
// not planned again while the same view is published
// (gql_statement_cache.h).
Result<GqlResult> execute_gql_statement(DatabaseEngine& engine, std::string_view text, const GqlStatement& statement,
                                        const GqlParamMap& params, const GqlOptions& options);
Result<GqlStatementPlan> explain_gql_statement(DatabaseEngine& engine, std::string_view text,
                                               const GqlStatement& statement, const GqlParamMap& params,
                                               const GqlOptions& options);
// The same plan, shared: a read's plan kept in the statement cache is the
// cache's own object (the same one on every call while the view stays
// published), which is not copied.
Result<std::shared_ptr<const GqlStatementPlan>> explain_gql_statement_kept(DatabaseEngine& engine,
                                                                           std::string_view text,
                                                                           const GqlStatement& statement,
                                                                           const GqlParamMap& params,
                                                                           const GqlOptions& options);

}  // namespace velstrand::gql
