// The two routes of a lowered read. A graph-row target gets its RETURN
// tail (gql_read_tail.h) written into the graph-row request, whose page
// limit and order materialization are widened so that the page can be
// served, and runs as one graph-row page on a read of the published view;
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

// Writes the evaluated tail into the graph-row target: order items, skip,
// the page limit min(max_rows, max_intermediate_bindings) cut to the
// LIMIT (at least 1), and the two limits raised to cover that page.
Result<void> configure_gql_graph_row_target(GqlLoweredRead& read, const std::vector<GqlOrderItem>& order_items,
                                            const GqlEvaluatedTail& tail, uint64_t max_rows,
                                            uint64_t max_intermediate_bindings);
Result<query::NormalizedGraphRowQuery> normalize_gql_graph_row_target(const GqlLoweredRead& read);
Result<query::GraphRowQueryResult> run_gql_graph_rows(const ReadView& view, const GqlLoweredRead& read);
// A pipeline run's error, rewritten as the graph-row route rewrites its own.
EngineError map_gql_read_error(EngineError e, const GqlLoweredRead& read);

// With row dictionaries, two output columns of one name would lose a
// value: refused at the second, unless compact_rows is set.
Result<void> check_gql_column_names(const GqlLoweredRead& read, const GqlOptions& options);

// The rows of a read that runs on a view the caller holds (a mutation's
// read prefix on its transaction's snapshot): a graph-row target as one
// page of at most `max_rows` rows (configured into `read`), a pipeline as
// one native page.
// `more` says that the read stopped at its limit with rows left; `work`
// is the largest of the read's row and work counters. Index-health
// reports go to the engine before the call returns.
struct GqlViewReadRows {
  std::vector<std::vector<query::GraphValue>> rows;
  bool more = false;
  uint64_t work = 0;
};
Result<GqlViewReadRows> run_gql_read_on_view(DatabaseEngine& engine, const ReadView& view, GqlLoweredRead& read,
                                             const GqlParamMap& params, const GqlOptions& options,
                                             uint64_t max_rows);

Result<GqlResult> run_gql_read(DatabaseEngine& engine, GqlLoweredRead read, const GqlParamMap& params,
                               const GqlOptions& options, GqlClock::time_point start, uint64_t bind_ns,
                               uint64_t lower_ns);
// A pipeline is planned on one read of the published view; a graph-row
// target is checked and configured without one.
Result<GqlStatementPlan> explain_gql_read(DatabaseEngine& engine, GqlLoweredRead read, const GqlParamMap& params,
                                          const GqlOptions& options);

}  // namespace velstrand::gql
