// The explain of a GQL mutation: how its plan would run, without running
// it. It opens no write transaction, allocates no label token, appends no
// WAL record, changes no memtable and queues no index work: it reads the
// plan, evaluates the row-independent SKIP and LIMIT, and explains the read
// prefix on one read of the published view.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gql/session/gql_driver.h"
#include "gql/lower/write/gql_mutation_plan.h"
#include "gql/syntax/gql_options.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::gql {

// One elementary write the statement performs for each input row.
// `target_alias` is absent only for an anonymous relationship of a CREATE.
struct GqlMutationExplainOp {
  std::string op;
  std::optional<std::string> target_alias;
  std::string row_multiplicity;
  std::string detail;
};

// The rows of `write_ops` in the order execution stages them: per CREATE
// pattern its node elements then its relationships, one row per MERGE, per
// SET or REMOVE item and per DELETE target.
std::vector<GqlMutationExplainOp> mutation_explain_operations(const std::vector<GqlWriteOp>& write_ops);

// The statement plan of kind Mutation: its RETURN columns, the read plan of
// its read prefix (when it has one) and the "mutation" section (read
// prefix, operations, RETURN plan, would-create labels, flags). Fails only
// with the errors of the read prefix's explain and of SKIP and LIMIT. The
// plan's read is moved out.
Result<GqlStatementPlan> explain_gql_mutation(DatabaseEngine& engine, GqlMutationPlan plan,
                                              const GqlParamMap& params, const GqlOptions& options);

}  // namespace velstrand::gql
