// The execution of a GQL mutation statement from its plan: one write
// transaction on one snapshot, committed atomically, with the statement's
// mutation statistics (see gql_mutation_execute.cc for the steps).
#pragma once

#include "gql/session/gql_driver.h"
#include "gql/lower/write/gql_mutation_plan.h"
#include "gql/session/gql_read_run.h"
#include "util/result.h"

namespace velstrand::gql {

// `start` is when the statement arrived, so that elapsed_us includes
// parsing and lowering. The plan's internal read is configured in place.
Result<GqlResult> execute_gql_mutation(DatabaseEngine& engine, GqlMutationPlan& plan, const GqlParamMap& params,
                                       const GqlOptions& options, GqlClock::time_point start);

// GqlUnsupported "GQL mutation execution" for a plan without write clauses.
EngineError gql_mutation_shape_unsupported(const GqlMutationPlan& plan);

}  // namespace velstrand::gql
