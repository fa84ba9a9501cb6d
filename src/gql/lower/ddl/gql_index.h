// GQL property-index statements: CREATE and DROP PROPERTY INDEX compiled
// into the engine's index declaration (label, fields, kind) and run on the
// engine's ensure and drop requests through the core write queue; SHOW
// PROPERTY INDEXES listed from one published view. Compilation reads no
// database state; its refusals are GqlSemantic InvalidParameter with a
// message that begins "GQL index DDL error: ".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "gql/syntax/gql_ast.h"
#include "gql/lower/gql_result.h"
#include "gql/syntax/gql_options.h"
#include "index/secondary_index.h"
#include "util/result.h"

namespace velstrand::gql {

struct CompiledGqlIndexStatement {
  GqlIndexTargetKind target = GqlIndexTargetKind::Node;
  std::string label;
  std::vector<SecondaryIndexFieldManifest> fields;  // ON order
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  SourceSpan span;
};

// CREATE and DROP only (both carry the same definition).
Result<CompiledGqlIndexStatement> compile_gql_index_statement(const GqlIndexStatement::Create& statement);

// The plan of a compiled CREATE or DROP (`drop` tells which), or of a SHOW
// when `compiled` is absent.
GqlStatementPlan gql_index_statement_plan(const GqlIndexStatement& statement,
                                          const CompiledGqlIndexStatement* compiled);

Result<GqlResult> execute_gql_index_statement(DatabaseEngine& engine, const GqlIndexStatement& statement,
                                              const CompiledGqlIndexStatement* compiled,
                                              const GqlOptions& options,
                                              std::chrono::steady_clock::time_point started,
                                              std::optional<GqlStatementPlan> plan);

}  // namespace velstrand::gql
