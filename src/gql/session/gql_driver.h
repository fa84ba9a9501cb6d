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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/prop_value.h"
#include "query/expr/graph_value.h"
#include "gql/syntax/gql_ast.h"
#include "gql/session/gql_options.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::gql {

enum class GqlResultKind : uint8_t { Query = 0, Mutation = 1, Schema = 2, Index = 3 };

struct GqlStats {
  uint64_t rows_returned = 0;
  uint64_t rows_matched = 0;
  uint64_t rows_after_filter = 0;
  uint64_t intermediate_bindings = 0;
  uint64_t db_hits = 0;
  std::optional<uint64_t> elapsed_us;
  std::vector<std::string> warnings;
};

// The plan of a read: what it runs on and what is applied to its rows.
// `target` is "graph_row_query" or "graph_pipeline_query"; `row_ops` are
// "residual_filter", "projection", "sort", "skip" and "limit" in the order
// they apply.
struct GqlReadPlan {
  // The pipeline explain's lines; absent on the graph-row route (a graph-row
  // read's plan lines follow its projection lines).
  std::optional<std::vector<std::string>> native_plan;
  std::vector<std::string> columns;
  std::string target;
  std::vector<std::string> pushed_down;
  std::vector<std::string> residual;
  std::vector<std::string> projection;
  std::vector<std::string> row_ops;
  std::vector<std::string> warnings;
  // The row limit the read runs under where it is not the statement's
  // max_rows: a mutation's read prefix reads up to max_mutation_rows + 1.
  std::optional<uint64_t> max_rows;
};

// The plan of one explained statement: its kind, its output columns and
// the section of that kind (`read` for a query). A mutation's `read` is
// the plan of its read prefix, whose section entry holds only the columns
// that carry the prefix's rows into the writes. A map keeps its keys in
// byte order: the binding gives each section the key order of its table.
struct GqlStatementPlan {
  GqlResultKind kind = GqlResultKind::Query;
  std::vector<std::string> columns;
  std::optional<GqlReadPlan> read;
  PropMap section;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

// The answer to one executed statement. The statistics sections and the
// plan are maps whose shape belongs to the stage that fills them.
struct GqlResult {
  GqlResultKind kind = GqlResultKind::Query;
  std::vector<std::string> columns;
  std::vector<std::vector<query::GqlValue>> rows;  // each in column order
  std::optional<std::string> next_cursor;
  GqlStats stats;
  std::optional<PropMap> mutation_stats;
  std::optional<PropMap> schema_stats;
  std::optional<PropMap> index_stats;
  std::optional<GqlStatementPlan> plan;
};

std::string_view gql_result_kind_name(GqlResultKind kind);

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

}  // namespace velstrand::gql
