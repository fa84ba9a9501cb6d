// The native route, in order: compile (or start from the prepared form of
// the request's shape, prepared_requests.h, rebinding the thread's copy of
// it when it has one), decode the cursor, begin the read (and keep a newly
// compiled shape prepared), resolve the page state, then the page
// (fingerprints and cursor checks, the stages, the final order, the
// window, the cells, the next cursor, the statistics); index health is
// reported once the page succeeded.
#include "query/exec/stages/pipeline_run.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "engine/engine.h"
#include "query/exec/page/page_start.h"
#include "query/exec/stages/pipeline_delegate.h"
#include "query/exec/stages/pipeline_match.h"
#include "query/exec/stages/pipeline_rows.h"
#include "query/exec/stages/row_window.h"
#include "query/plan/graph_fingerprint.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/prepared_requests.h"
#include "util/clock.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

EngineError original_skip_error(uint64_t skip, uint64_t max_skip) {
  return EngineError::invalid_operation(
      fmt::format("graph pipeline cursor original skip {} exceeds max_skip {}", skip, max_skip));
}

// The page's fingerprints: the compiled ones with the page's epoch and
// skip, or, for a pipeline whose fingerprints were left to its first
// reader (a prepared hit, pipeline_compile.h), those of `request`.
Result<GraphRowFingerprints> page_fingerprints(const CompiledGraphPipeline& pipeline,
                                               const GraphPipelineQuery* request, const PipelinePageState& state) {
  if (pipeline.fingerprints_ready || request == nullptr) {
    return derive_page_fingerprints(pipeline, state.effective_at_epoch, state.original_skip);
  }
  const GraphRowFingerprints f = VS_TRY(
      fingerprint_graph_pipeline(*request, pipeline.columns, pipeline.referenced_params, pipeline.order.size()));
  return GraphRowFingerprints{fingerprint_pipeline_page(f.query, state.effective_at_epoch, state.original_skip),
                              f.order, f.output, f.params};
}

}  // namespace

Result<PipelinePageState> native_page_state_of(const GraphPipelineQuery& query) {
  std::optional<GraphPipelineCursor> cursor;
  if (query.page.cursor) {
    cursor = VS_TRY(decode_native_pipeline_cursor(*query.page.cursor, query.options.max_cursor_bytes));
  }
  return resolve_pipeline_page_state(std::move(cursor), query.page.skip, query.at_epoch, query.options.max_skip,
                                     static_cast<int64_t>(now_millis()));
}

Result<PipelinePageState> resolve_pipeline_page_state(std::optional<GraphPipelineCursor> cursor, uint64_t page_skip,
                                                      std::optional<int64_t> at_epoch, uint64_t max_skip,
                                                      int64_t now_ms) {
  if (!cursor && page_skip > max_skip) return Err(original_skip_error(page_skip, max_skip));
  PipelinePageState state = VS_TRY(resolve_page_state(std::move(cursor), page_skip, at_epoch, now_ms));
  if (state.cursor && state.original_skip > max_skip) return Err(original_skip_error(state.original_skip, max_skip));
  return state;
}

Result<NativePipelinePage> run_native_pipeline_page(const ReadView& view, const CompiledGraphPipeline& pipeline,
                                                    const PipelinePageState& state,
                                                    const MatchStageRunner* run_match,
                                                    const GraphPipelineQuery* request) {
  std::vector<GraphBindingRow> input;
  input.push_back(new_binding_row(pipeline.input_schema));
  return run_pipeline_page_over_rows(view, pipeline, state, run_match, std::move(input), request);
}

Result<NativePipelinePage> run_pipeline_page_over_rows(const ReadView& view, const CompiledGraphPipeline& pipeline,
                                                       const PipelinePageState& state,
                                                       const MatchStageRunner* run_match,
                                                       std::vector<GraphBindingRow> input,
                                                       const GraphPipelineQuery* request) {
  const auto start = std::chrono::steady_clock::now();
  const GraphPipelineOptions& options = pipeline.options;
  // Read up front by a cursor check and a plan; otherwise only a page that
  // ends in a cursor needs them.
  std::optional<GraphRowFingerprints> fingerprints;
  if (state.cursor || options.include_plan) fingerprints = VS_TRY(page_fingerprints(pipeline, request, state));
  if (state.cursor) {
    VS_TRY(check_pipeline_cursor_fingerprints(*state.cursor, *fingerprints));
    VS_TRY(validate_pipeline_cursor_keys(pipeline, *state.cursor));
  }

  SubqueryBudget budget{options.max_subquery_invocations, 0};
  PipelineRunContext ctx{view, state.effective_at_epoch, options.include_plan, budget, run_match};
  PipelineStageOutput staged = VS_TRY(run_pipeline_stages(ctx, pipeline, std::move(input)));

  NativePipelinePage page;
  GraphPipelineResult& result = page.result;
  result.stats = std::move(staged.stats);
  std::vector<OrderedPipelineRow> ordered =
      VS_TRY(order_pipeline_rows(std::move(staged.rows), std::move(staged.projection_sidecars), pipeline,
                                 state.cursor ? &*state.cursor : nullptr,
                                 fingerprints ? *fingerprints : GraphRowFingerprints{}));
  result.stats.pipeline_rows_materialized = std::max<uint64_t>(result.stats.pipeline_rows_materialized, ordered.size());
  result.stats.rows_after_filter = ordered.size();

  const uint64_t skip = state.cursor ? 0 : state.original_skip;
  if (skip > options.max_skip) {
    return Err(EngineError::invalid_operation(
        fmt::format("graph pipeline page skip {} exceeds max_skip {}", skip, options.max_skip)));
  }
  const uint64_t limit = std::min(pipeline.page.limit, options.max_rows);
  const bool more = cut_row_window(ordered.size(), skip, limit).rows_past;
  keep_row_window(ordered, skip, limit);

  const bool any_sidecar =
      std::any_of(ordered.begin(), ordered.end(), [](const OrderedPipelineRow& r) { return r.sidecar != nullptr; });
  if (any_sidecar) {
    result.rows = VS_TRY(project_sidecar_rows(view, ordered, pipeline.return_items, pipeline.output));
  } else {
    // The rows move out: what the cursor below reads of the last one is
    // its keys.
    std::vector<GraphBindingRow> rows;
    rows.reserve(ordered.size());
    for (OrderedPipelineRow& r : ordered) rows.push_back(std::move(r.row));
    VS_TRY(hydrate_pipeline_rows(view, rows, pipeline.output_schema, pipeline.output_needs));
    result.rows = VS_TRY(project_output_rows(view, rows, pipeline.return_items, pipeline.output));
  }
  result.stats.rows_returned = result.rows.size();

  if (more) {
    if (ordered.empty()) {
      return Err(EngineError::invalid_operation("graph pipeline cannot emit a cursor without a final row"));
    }
    GraphPipelineCursor next;
    next.fingerprints = fingerprints ? *fingerprints : VS_TRY(page_fingerprints(pipeline, request, state));
    next.effective_at_epoch = state.effective_at_epoch;
    next.original_skip = state.original_skip;
    next.rows_emitted_after_skip = saturating_add(state.rows_emitted_after_skip, ordered.size());
    next.sort_key = ordered.back().sort_key;
    next.logical_row_key = ordered.back().logical_row_key;
    result.next_cursor = VS_TRY(encode_pipeline_cursor(next, options.max_cursor_bytes));
  }
  if (options.profile) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    result.stats.elapsed_us = static_cast<uint64_t>(us.count());
  }
  result.stats.warnings = staged.warnings;
  if (options.include_plan) {
    result.plan = NativePipelinePlan{std::make_shared<const CompiledGraphPipeline>(pipeline),
                                     std::move(staged.stage_runs),
                                     result.stats,
                                     *fingerprints,
                                     staged.warnings,
                                     state.cursor.has_value()};
  }
  result.columns = pipeline.columns;
  page.index_health = std::move(staged.index_health);
  return page;
}

namespace {

// The compiled form a call runs: its own, or the thread's kept one
// (ThreadReusedForm), which a later request of the same shape rebinds
// (rebind_prepared_graph_pipeline).
class CallPipeline {
 public:
  const CompiledGraphPipeline& get() const { return *pipeline_; }
  void own(CompiledGraphPipeline p) { pipeline_ = &form_.own(std::move(p)); }
  // The call's pipeline from `prepared`, rebound to `query`. False when
  // the request does not fit the form.
  Result<bool> from_prepared(const GraphPipelineQuery& query,
                             const std::shared_ptr<const CompiledGraphPipeline>& prepared) {
    // A fresh one is copied after the entry checks, as a copy rebound once
    // would be.
    pipeline_ = VS_TRY(form_.take(
        prepared, [&] { return compile_prepared_graph_pipeline(query, *prepared); },
        [&](CompiledGraphPipeline& p) { return rebind_prepared_graph_pipeline(query, p); }));
    return pipeline_ != nullptr;
  }

 private:
  ThreadReusedForm<CompiledGraphPipeline, CompiledGraphPipeline> form_;
  const CompiledGraphPipeline* pipeline_ = nullptr;
};

// The compiled form of a top-level request: from the prepared form of its
// shape when the engine has one (`shape` is then reset), else compiled in
// full.
Result<void> compile_or_prepare(DatabaseEngine& engine, const GraphPipelineQuery& query,
                                std::optional<std::string>& shape, CallPipeline& out) {
  if (shape) {
    if (const std::shared_ptr<PreparedRequestCache> cache = prepared_request_cache(engine)) {
      if (const std::shared_ptr<const CompiledGraphPipeline> prepared = cache->find_pipeline(*shape)) {
        shape.reset();
        if (VS_TRY(out.from_prepared(query, prepared))) return {};
      }
    }
  }
  out.own(VS_TRY(compile_graph_pipeline(query, GraphBindingSchema{}, 0)));
  return {};
}

}  // namespace

Result<GraphPipelineResult> run_graph_pipeline(DatabaseEngine& engine, const GraphPipelineQuery& query) {
  if (pipeline_delegates_to_graph_rows(query)) return run_delegated_pipeline(engine, query);
  std::optional<std::string> shape = graph_pipeline_request_shape(query);
  CallPipeline call;
  VS_TRY(compile_or_prepare(engine, query, shape, call));
  const CompiledGraphPipeline& pipeline = call.get();
  const PipelinePageState state = VS_TRY(native_page_state_of(query));
  ReadGuard guard = VS_TRY(begin_read(engine));
  // Kept once the read has begun (prepared_requests.h), before the page
  // runs: the form is the compile's, whatever the page does.
  if (shape) {
    ensure_prepared_request_cache(engine)->add_pipeline(std::move(*shape),
                                                        std::make_shared<const CompiledGraphPipeline>(pipeline));
  }
  const MatchStageRunner run_match = run_match_stage;
  NativePipelinePage page = VS_TRY(run_native_pipeline_page(guard.view(), pipeline, state, &run_match, &query));
  for (IndexHealthObservation& o : page.index_health) report_index_health(engine, std::move(o));
  return std::move(page.result);
}

}  // namespace velstrand::query
