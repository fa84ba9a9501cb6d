// The graph-row executor and the engine's graph-row entry points.
#include "query/exec/graph_row_exec.h"

#include <utility>

#include "engine/engine.h"
#include "query/requests/graph_row_normalize.h"
#include "util/clock.h"

namespace velstrand::query {

Result<GraphRowQueryResult> run_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                                const GraphRowPageState& page) {
  (void)view;
  (void)query;
  (void)page;
  return Err(EngineError::invalid_operation("graph row execution is not built"));
}

// Decodes the cursor first, then combines it with the request's skip, its at_epoch and the given
// clock value. Both entry points below get their page state here, and a cursor that does not
// decode ends the request.
Result<GraphRowPageState> graph_row_page_state(const GraphRowQuery& query, uint64_t now_millis) {
  std::optional<GraphRowCursor> cursor = VS_TRY(decode_graph_row_cursor(query.page, query.options));
  return resolve_effective_at_epoch(std::move(cursor), query.page.skip, query.at_epoch, now_millis);
}

Result<GraphRowQueryResult> query_graph_rows(DatabaseEngine& engine, const GraphRowQuery& query) {
  // Declared outside the block so that it outlives the read guard, which is released at the
  // closing brace.
  GraphRowQueryResult out;
  {
    // A malformed request fails before the engine is asked for a view.
    const NormalizedGraphRowQuery normalized = VS_TRY(normalize_graph_row_query(query));
    const GraphRowPageState page = VS_TRY(graph_row_page_state(query, now_millis()));
    ReadGuard guard = VS_TRY(begin_read(engine));
    out = VS_TRY(run_graph_row_query(guard.view(), normalized, page));
  }
  // The reports are moved out and handed to the engine only after the guard is gone, so the
  // caller's result has an empty index_followups.
  std::vector<IndexHealthReport> reports = std::move(out.index_followups);
  out.index_followups.clear();
  for (IndexHealthReport& r : reports) report_index_health(engine, std::move(r));
  return out;
}

Result<GraphRowExplain> explain_graph_rows(DatabaseEngine& engine, const GraphRowQuery& query) {
  // As above, a bad cursor fails before a view is opened. The guard is held until the explain
  // result has been built.
  const GraphRowPageState page = VS_TRY(graph_row_page_state(query, now_millis()));
  ReadGuard guard = VS_TRY(begin_read(engine));
  return build_graph_row_explain(guard.view(), query, page);
}

}  // namespace velstrand::query
