// GQL schema statements: ALTER, CHECK, DROP and SHOW CURRENT GRAPH TYPE.
//
// Compilation turns a parsed statement and its parameter values into a
// self-contained CompiledGqlSchemaStatement (every schema map decoded into
// schema definitions, every OPTIONS value resolved). It reads no database
// state and has no side effect; explain and execution read only the compiled
// form. Every refusal of compilation is GqlSemantic InvalidParameter at the
// span of what was refused, except a missing parameter (GqlParameter).
//
// Execution runs the compiled statement on schema management
// (engine/schema/graph_schema.h, schema_publish.h) and shapes its rows and
// the "schema_stats" record; ALTER and DROP publish through the core write
// queue, CHECK and SHOW read on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.h"
#include "engine/api/schema.h"
#include "gql/syntax/gql_ast.h"
#include "gql/lower/gql_result.h"
#include "gql/syntax/gql_options.h"
#include "util/result.h"

namespace velstrand::gql {

struct CompiledGqlSchemaCommon {
  SourceSpan span;
  std::vector<std::string> referenced_parameters;  // ascending, each once
  std::map<std::string, SourceSpan, std::less<>> parameter_spans;  // first use of each
};

struct CompiledGqlSchemaStatement {
  struct Alter : CompiledGqlSchemaCommon {
    GqlSchemaAction action = GqlSchemaAction::Add;
    std::vector<GraphSchemaAlterOperation> operations;
    std::optional<GraphSchemaSpec> spec;  // Add and Set
    SchemaScanOptions options;
  };
  struct Drop : CompiledGqlSchemaCommon {};
  struct Check : CompiledGqlSchemaCommon {
    GqlSchemaAction action = GqlSchemaAction::Add;  // Add or Set
    GraphSchemaSpec spec;
    SchemaScanOptions options;
  };
  struct Show : CompiledGqlSchemaCommon {
    GqlSchemaShowTarget::Kind target = GqlSchemaShowTarget::Kind::CurrentGraphType;
    std::string label;  // NodeSchema and EdgeSchema
    SourceSpan label_span;
  };
  std::variant<Alter, Drop, Check, Show> v;
};

Result<CompiledGqlSchemaStatement> compile_gql_schema_statement(const GqlSchemaStatement& statement,
                                                                const GqlParamMap& params);

// The plan of a compiled statement; reads nothing from the database.
GqlStatementPlan explain_gql_schema_statement(const CompiledGqlSchemaStatement& statement,
                                              const GqlOptions& options);

// Runs the compiled statement. `plan` is attached to the result as it is.
Result<GqlResult> execute_gql_schema_statement(DatabaseEngine& engine,
                                               CompiledGqlSchemaStatement statement,
                                               const GqlOptions& options,
                                               std::chrono::steady_clock::time_point started,
                                               std::optional<GqlStatementPlan> plan);

// A schema or index statement's result before its statistics record: its
// kind, columns, rows and plan, rows_returned counted, no cursor.
GqlResult gql_ddl_result(GqlResultKind kind, std::vector<std::string> columns,
                         std::vector<std::vector<PropValue>> rows, std::optional<GqlStatementPlan> plan);

// Microseconds since `started` on the monotonic clock (0 if the clock reads
// earlier); absent when it does not fit 64 bits.
std::optional<uint64_t> gql_elapsed_us(std::chrono::steady_clock::time_point started);

}  // namespace velstrand::gql
