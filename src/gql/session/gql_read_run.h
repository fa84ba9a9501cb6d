// The two routes of a lowered read. A graph-row target, its RETURN tail
// lowered into it (gql_read_tail.h), runs as one graph-row page on a read
// of the published view;
// a pipeline target runs through pipeline execution. Executor errors that
// name a full scan or an unorderable key become GqlSemantic errors at the
// statement's MATCH, ORDER BY or RETURN. Both routes also explain without
// reading a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/view/read_view.h"
#include "gql/session/gql_driver.h"
#include "gql/lower/read/gql_read_tail.h"
#include "gql/lower/read/gql_lower_read.h"
#include "query/exec/rows/graph_row_exec.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::gql {

using GqlClock = std::chrono::steady_clock;

// `bound`: a call's values bound into a kept read (gql_lower_read.h), or
// null for the read's own.
Result<query::NormalizedGraphRowQuery> normalize_gql_graph_row_target(const GqlLoweredRead& read,
                                                                      const GqlGraphRowBinding* bound = nullptr);
Result<query::GraphRowQueryResult> run_gql_graph_rows(const ReadView& view, const GqlLoweredRead& read,
                                                      const GqlGraphRowBinding* bound = nullptr);
// A pipeline run's error, rewritten as the graph-row route rewrites its own.
EngineError map_gql_read_error(EngineError e, const GqlLoweredRead& read);

// The rows of a read that runs on a view the caller holds (a mutation's
// read prefix on its transaction's snapshot): a graph-row target as one
// page of at most the `max_rows` it was lowered with, a pipeline as one
// native page.
// `more` says that the read stopped at its limit with rows left; `work`
// is the largest of the read's row and work counters. Index-health
// reports go to the engine before the call returns.
struct GqlViewReadRows {
  std::vector<std::vector<query::GraphValue>> rows;
  bool more = false;
  uint64_t work = 0;
};
Result<GqlViewReadRows> run_gql_read_on_view(DatabaseEngine& engine, const ReadView& view, GqlLoweredRead& read);

Result<GqlResult> run_gql_read(DatabaseEngine& engine, const GqlLoweredRead& read, const GqlGraphRowBinding* bound,
                               const GqlOptions& options, GqlClock::time_point start, uint64_t bind_ns,
                               uint64_t lower_ns);
// A pipeline is planned on one read of the published view, as is a
// graph-row target (its tail lowered already) unless its LIMIT is 0.
Result<GqlStatementPlan> explain_gql_read(DatabaseEngine& engine, const GqlLoweredRead& read,
                                          const GqlGraphRowBinding* bound, const GqlOptions& options);

}  // namespace velstrand::gql
