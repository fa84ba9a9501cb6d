// The graph-row executor: one page of a normalized graph-row query against
// one read view, and the engine's graph-row query and explain entry points.
//
// A page checks its cursor against the query (fingerprints, then the
// position), sizes its row window, resolves and plans the pattern, and runs
// either the node-only fast path (one node pattern, nothing to filter or
// order: the node query stream itself pages, its limit the row window and
// its after-id the cursor's node) or the general runtime (graph_row_run.h).
// Rows are hydrated in stages (WHERE's needs on every runtime row, order
// needs on the rows that passed, output needs on the page rows only),
// filtered, ordered, cut and projected; the page's successor gets a cursor.
// Nothing of a failed call survives; nothing here takes an engine lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/indexes/index_health_report.h"
#include "engine/view/read_view.h"
#include "query/exec/page/graph_row_cursor.h"
#include "query/exec/rows/graph_row_run_record.h"
#include "query/exec/rows/graph_row_plan_record.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/plan/prepared_requests.h"
#include "query/expr/graph_value.h"
#include "query/requests/graph_row_query.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

// The statistics of one page, in the order the binding lists them (the
// run's figures first).
struct GraphRowStats : GraphRowRunFigures {
  uint64_t db_hits = 0;  // always 0
  std::optional<uint64_t> elapsed_us;    // with `profile` only
  std::optional<uint64_t> planning_ns;   // with `profile` only
  std::optional<uint64_t> execution_ns;  // with `profile` only
  int64_t effective_at_epoch = 0;
  std::vector<std::string> warnings;  // byte order, each once
  GraphRowPlanningCounters planning;  // of the anchor planning
};

struct GraphRowQueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<GraphValue>> rows;  // one cell per return item
  std::optional<std::string> next_cursor;
  // With `include_plan` only; query/explain renders it
  // (render_graph_row_explain).
  std::optional<GraphRowPlanRecord> plan;
  GraphRowStats stats;
  // Observations of the reads of this call, for the engine's index-health
  // reporting after the call.
  std::vector<IndexHealthReport> index_followups;
};

// One page of `query` (normalized) at `page` (its decoded cursor and read
// epoch: resolve_effective_at_epoch). Every failure is an error; no partial
// result is returned. `memos`, those of the shape the query is a call of
// (a prepared request's, a kept GQL read's), if any, spare the resolution
// and the anchor planning what they keep.
Result<GraphRowQueryResult> run_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                const GraphRowPageState& page, GraphRowShapeMemos* memos = nullptr);

// The page state of a request as it arrives: its cursor text decoded and
// its read epoch fixed (the cursor's, else `at_epoch`, else `now_millis`),
// its skip read against the cursor's as `rule` says.
Result<GraphRowPageState> graph_row_page_state(const GraphRowQuery& query, uint64_t now_millis,
                                               ResumeSkip rule = ResumeSkip::ZeroMayOmit);

// On one read of the published view: the request normalized, its page state
// resolved against the wall clock, the page run; index-health observations
// are reported after a successful call.
Result<GraphRowQueryResult> query_graph_rows(DatabaseEngine& engine, const GraphRowQuery& query);
// The same, the request's patterns and expressions moved rather than copied
// into the normalized form.
Result<GraphRowQueryResult> query_graph_rows(DatabaseEngine& engine, GraphRowQuery&& query);

}  // namespace velstrand::query
