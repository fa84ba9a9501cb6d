/*
 * Answers a pipeline of one plain Match and a closing Return by running it as a graph-row request.
 * A predicate tells whether a query has that form, and a converter checks the query again, with an
 * error for each refusal, and builds the request. The run unwraps the pipeline cursor to the
 * graph-row cursor inside it, executes under a read guard, applies the pipeline's row cap and
 * wraps the next cursor again. The graph-row result is then turned into a pipeline result, with
 * statistics mapped field by field. Cursor, plan and index reports travel separately and must be
 * taken out before that step.
 */
#include "query/exec/stages/pipeline_delegate.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/engine.h"
#include "query/exec/rows/graph_row_prepared_run.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_params.h"
#include "query/plan/pipeline_schema.h"
#include "query/plan/prepared_requests.h"
#include "query/requests/graph_param_lookup.h"
#include "query/requests/graph_request_depth.h"
#include "query/requests/graph_row_normalize.h"
#include "query/requests/graph_validate_expr.h"
#include "util/clock.h"

namespace velstrand::query {

namespace {

EngineError shape_error(std::string_view reason) {
  return EngineError::invalid_operation(fmt::format("graph pipeline shape is not supported in CP34.1: {}", reason));
}

// Looks up the names the query refers to, not the entries supplied. One `totals` object is passed
// through all the checks, so limits on the parameters together can build up from one to the next.
Result<void> check_delegated_query_params(const GraphPipelineQuery& query) {
  GraphParamNames names;
  collect_graph_pipeline_params(query, names);
  PipelineParamTotals totals;
  for (const std::string& name : names) {
    const PropValue* value = VS_TRY(find_graph_param(query.params, name));
    VS_TRY(check_pipeline_param(name, *value, query.options, totals));
  }
  return {};
}

}  // namespace

bool project_stage_has_aggregate(const GraphProjectStage& stage) {
  for (const GraphProjectItem& item : stage.items.items) {
    if (expr_contains_aggregate(item.expr)) return true;
  }
  // An aggregate may stand in the sort alone, as in returning a name ordered by count(*), so the
  // projection items are not enough to decide.
  for (const GraphOrderItem& o : stage.order_by) {
    if (expr_contains_aggregate(o.expr)) return true;
  }
  return false;
}

// Gives a plain yes or no, without an error. The aggregate, hidden sort key, distinct_edges and
// product_of_parts conditions are tested here and not in delegate_pipeline_to_graph_rows, so this
// answer is needed before converting.
bool pipeline_delegates_to_graph_rows(const GraphPipelineQuery& query) {
  // Comes first because the next two lines index stages 0 and 1.
  if (query.stages.size() != 2) return false;
  const auto* m = std::get_if<GraphPipelineMatchStage>(&query.stages[0].v);
  const auto* p = std::get_if<GraphProjectStage>(&query.stages[1].v);
  if (m == nullptr || p == nullptr || m->optional || m->distinct_edges || m->product_of_parts) return false;
  // Graph rows would return a hidden sort key as a column.
  const bool hidden_keys = std::any_of(p->items.items.begin(), p->items.items.end(), [](const GraphProjectItem& i) {
    return i.alias && is_gql_sort_key_alias(*i.alias);
  });
  return p->kind == GraphProjectKind::Return && !p->distinct && !p->where_ && !p->skip && !p->limit &&
         !project_stage_has_aggregate(*p) && !hidden_keys;
}

Result<GraphRowQuery> delegate_pipeline_to_graph_rows(const GraphPipelineQuery& query) {
  const GraphPipelineOptions& o = query.options;
  // The alias walks below follow optional groups as deep as they nest.
  VS_TRY(check_graph_pipeline_depth(query));
  // Covers only the skip written in the request. A skip that comes back inside a cursor is tested
  // in run_delegated_pipeline, once the cursor has been read.
  if (query.page.skip > o.max_skip) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline page skip {} exceeds max_skip {}", query.page.skip, o.max_skip)));
  }
  // `p` ends up null for a wrong number of stages, a first stage that is not a Match or a second
  // that is not a Project, so one test below covers all three. When it is set, `m` is set too.
  const auto* m = query.stages.size() == 2 ? std::get_if<GraphPipelineMatchStage>(&query.stages[0].v) : nullptr;
  const auto* p = m ? std::get_if<GraphProjectStage>(&query.stages[1].v) : nullptr;
  if (p == nullptr) return Err(shape_error("expected exactly Match followed by terminal Project"));
  if (m->optional) return Err(shape_error("top-level optional Match stages are deferred"));
  if (p->kind != GraphProjectKind::Return) return Err(shape_error("terminal Project must have kind Return"));
  if (p->distinct) return Err(shape_error("Project DISTINCT is deferred"));
  if (p->where_) return Err(shape_error("Project WHERE filters are deferred"));
  if (p->skip || p->limit) {
    return Err(shape_error("Project-local SKIP/LIMIT are deferred; use GraphPipelineQuery.page for CP34.1"));
  }
  VS_TRY(check_node_alias_names(m->nodes));
  VS_TRY(check_edge_alias_names(m->pieces));
  // A star return has no item list to check, so an empty list is an error only without the star.
  if (!p->items.is_star()) {
    if (p->items.items.empty()) {
      return Err(EngineError::invalid_operation("graph pipeline Project items must not be empty"));
    }
    for (const GraphProjectItem& item : p->items.items) {
      if (item.alias) VS_TRY(reject_reserved_alias(*item.alias, "projection alias"));
    }
  }
  GraphRowQuery q;
  q.nodes = m->nodes;
  q.pieces = m->pieces;
  q.where_ = m->where_;
  q.return_items = p->items;
  q.order_by = p->order_by;
  // Paging comes from the query alone; a skip or limit on the Project was refused above.
  q.page = query.page;
  q.at_epoch = query.at_epoch;
  q.params = query.params;
  q.output = query.output;
  q.options = graph_row_options_of(o);
  VS_TRY(check_delegated_query_params(query));
  return q;
}

// Leaves next_cursor, plan and index_followups of `r` behind, so the caller has to move them out
// first. rows_entered_pipeline is a fixed 1, not a figure from the graph-row run.
GraphPipelineResult build_delegated_pipeline_result(GraphRowQueryResult r) {
  GraphPipelineResult out;
  GraphPipelineStats& s = out.stats;
  s.elapsed_us = r.stats.elapsed_us;
  s.warnings = r.stats.warnings;
  s.rows_returned = r.stats.rows_returned;
  s.rows_entered_pipeline = 1;
  s.rows_after_filter = r.stats.rows_after_filter;
  s.intermediate_rows = r.stats.intermediate_bindings_peak;
  s.pipeline_rows_materialized = r.stats.rows_seen_for_page;
  s.db_hits = r.stats.db_hits;
  s.effective_at_epoch = r.stats.effective_at_epoch;
  out.columns = std::move(r.columns);
  out.rows = std::move(r.rows);
  return out;
}

Result<GraphPipelineResult> run_delegated_pipeline(DatabaseEngine& engine, const GraphPipelineQuery& query) {
  GraphRowQuery q = VS_TRY(delegate_pipeline_to_graph_rows(query));
  std::optional<DelegatedPipelineCursor> cursor =
      VS_TRY(decode_pipeline_cursor(query.page.cursor, query.options.max_cursor_bytes));
  // The converted request still carries the pipeline cursor, which wraps the one graph rows
  // understand. It is cleared, then replaced by the inner cursor if there is one; on a first page
  // it stays empty.
  q.page.cursor.reset();
  if (cursor) q.page.cursor = std::move(cursor->inner_cursor);
  // Must be computed before `q` is moved into the prepared run below.
  const GraphRowPageState page = VS_TRY(graph_row_page_state(q, now_millis()));
  if (page.original_skip > query.options.max_skip) {
    return Err(EngineError::invalid_operation(fmt::format("graph pipeline cursor original skip {} exceeds max_skip {}",
                                                          page.original_skip, query.options.max_skip)));
  }
  GraphRowQueryResult result;
  {
    // The block limits the guard and the prepared run to the execution itself. Both are gone
    // before the cursor is encoded and the index reports are sent.
    ReadGuard guard = VS_TRY(begin_read(engine));
    // The request is a standalone graph-row request, so it shares the
    // prepared forms of the direct route (prepared_requests.h).
    GraphRowPreparedRun call;
    VS_TRY(call.bind(engine, std::move(q)));
    result = VS_TRY(call.run(engine, guard.view(), page));
  }
  // Measured on the rows left after filtering, not on the page. With a cap of 1000 and 1500 such
  // rows the call fails, even if the page would hold only 10.
  if (result.stats.rows_after_filter > query.options.max_pipeline_rows) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline exceeded max_pipeline_rows {}", query.options.max_pipeline_rows)));
  }
  std::optional<std::string> next =
      VS_TRY(encode_delegated_pipeline_cursor(result.next_cursor, query.options.max_cursor_bytes));
  // Taken out now because `result` is moved away two lines further down.
  std::vector<IndexHealthReport> reports = std::move(result.index_followups);
  std::optional<GraphRowPlanRecord> graph_row_plan = std::move(result.plan);
  GraphPipelineResult out = build_delegated_pipeline_result(std::move(result));
  out.next_cursor = std::move(next);
  if (graph_row_plan) {
    // Built after the statistics are in place, so the plan carries the same figures as the result.
    out.plan = DelegatedPipelinePlan{std::move(*graph_row_plan), query.output.mode, query.options, out.stats};
  }
  // Reached only when everything above succeeded; an early error return sends no reports.
  for (IndexHealthReport& r : reports) report_index_health(engine, std::move(r));
  return out;
}

}  // namespace velstrand::query
