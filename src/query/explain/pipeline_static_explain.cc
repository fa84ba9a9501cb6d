/*
 * Explains a pipeline request under a single read guard. A request that can be delegated becomes a
 * graph-row query and is explained as such; any other is compiled, then either walked stage by
 * stage or, with `profile`, run for one page whose recorded plan is rendered. The stage walk calls
 * itself through explain_nested() for CALL bodies and Union branches, and passes their warnings up
 * to the outer explain. The first error ends the whole explain.
 */
#include "query/explain/pipeline_static_explain.h"

#include <fmt/format.h>

#include "engine/engine.h"
#include "query/exec/stages/pipeline_delegate.h"
#include "query/exec/stages/pipeline_match.h"
#include "query/exec/stages/pipeline_order.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_schema.h"
#include "query/requests/graph_row_normalize.h"
#include "util/clock.h"

namespace velstrand::query {

namespace {

// Copies, because callers use the source again afterwards. `to` and `from` must be different
// vectors, as inserting a vector's own range into itself is not allowed.
template <typename T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Starts from a fresh page state that takes over only the epoch: the body is explained at the same
// time point as the outer pipeline, and without a cursor the cursor checks are skipped.
Result<GraphPipelineExplain> explain_nested(const ReadView& view, const CompiledGraphPipeline& p, int64_t epoch) {
  PipelinePageState state;
  state.effective_at_epoch = epoch;
  return explain_pipeline_stages(view, p, state);
}

}  // namespace

Result<GraphPipelineExplain> explain_pipeline_stages(const ReadView& view, const CompiledGraphPipeline& pipeline,
                                                     const PipelinePageState& state) {
  const GraphRowFingerprints fingerprints =
      derive_page_fingerprints(pipeline, state.effective_at_epoch, state.original_skip);
  // Comes before any stage is planned, so a rejected cursor ends the explain with its own error
  // and not with one from a stage.
  if (state.cursor) {
    VS_TRY(check_pipeline_cursor_fingerprints(*state.cursor, fingerprints));
    VS_TRY(validate_pipeline_cursor_keys(pipeline, *state.cursor));
  }
  const int64_t epoch = state.effective_at_epoch;
  std::vector<PipelineStageNote> entries;
  entries.reserve(pipeline.stages.size());
  std::vector<std::string> warnings;
  uint64_t union_branches = 0;
  for (size_t i = 0; i < pipeline.stages.size(); ++i) {
    const CompiledPipelineStage& stage = pipeline.stages[i];
    // Only the index and warnings are filled in; nothing has run, so there are no row figures to
    // give.
    PipelineStageRun run;
    run.index = i;
    PipelineStageNote e;
    if (const auto* m = match_stage_if(stage)) {
      GraphRowExplain g = render_graph_row_explain(VS_TRY(match_stage_plan_record(view, *m, epoch, std::nullopt)));
      append(warnings, g.warnings);
      run.warnings = g.warnings;
      e = render_stage_run(pipeline, std::move(run));
      // Has to follow the assignment of `e`, which would overwrite it, and the last use of
      // g.warnings, since `g` is moved away here.
      e.graph_row = GraphBox<GraphRowExplain>(std::move(g));
    } else if (const auto* c = std::get_if<CompiledCallStage>(&stage)) {
      const GraphPipelineExplain inner = VS_TRY(explain_nested(view, *c->pipeline, epoch));
      append(warnings, inner.warnings);
      run.warnings = inner.warnings;
      e = render_stage_run(pipeline, std::move(run));
      std::string nested;
      // Flattens the inner entries into one note, such as "A: x | B: y"; an entry without a detail
      // keeps its kind and colon.
      for (const PipelineStageNote& n : inner.stages) {
        nested += (nested.empty() ? "" : " | ") + fmt::format("{}: {}", n.kind, n.detail ? *n.detail : "");
      }
      e.notes.push_back(fmt::format("nested explain stages: {}", nested));
    } else if (const auto* u = std::get_if<CompiledUnionStage>(&stage)) {
      std::vector<UnionBranchRecord> records;
      for (size_t b = 0; b < u->branches.size(); ++b) {
        GraphPipelineExplain branch = VS_TRY(explain_nested(view, *u->branches[b].pipeline, epoch));
        append(run.warnings, branch.warnings);
        // Stages and row ops are moved out of `branch`, but its warnings are copied. They then
        // appear in the branch record, in the Union's entry and in the pipeline's list.
        records.push_back({b, std::move(branch.stages), std::move(branch.row_ops), branch.warnings});
      }
      // Counts the branches of Unions at this level only: Unions with 2 and 3 branches give 5, and
      // one inside a CALL body adds nothing.
      union_branches += u->branches.size();
      append(warnings, run.warnings);
      e = union_stage_note(i, *u, {}, std::move(run.warnings), records);
    } else {
      e = render_stage_run(pipeline, std::move(run));
    }
    entries.push_back(std::move(e));
  }
  GraphPipelineStats stats;
  stats.warnings = warnings;
  // A constant, not a measurement, as no row is read through the pipeline here.
  stats.rows_entered_pipeline = 1;
  stats.union_branches = union_branches;
  stats.effective_at_epoch = epoch;
  return build_pipeline_explain(pipeline, std::move(entries), std::move(stats), fingerprints, std::move(warnings),
                                state.cursor.has_value());
}

Result<GraphPipelineExplain> explain_graph_pipeline(DatabaseEngine& engine, const GraphPipelineQuery& query) {
  if (pipeline_delegates_to_graph_rows(query)) {
    GraphRowQuery q = VS_TRY(delegate_pipeline_to_graph_rows(query));
    std::optional<DelegatedPipelineCursor> cursor =
        VS_TRY(decode_pipeline_cursor(query.page.cursor, query.options.max_cursor_bytes));
    // The pipeline cursor wraps the graph-row one. The wrapper is cleared first, so the graph-row
    // query sees either the inner cursor or none.
    q.page.cursor.reset();
    if (cursor) q.page.cursor = std::move(cursor->inner_cursor);
    ReadGuard guard = VS_TRY(begin_read(engine));
    const GraphRowPageState page = VS_TRY(graph_row_page_state(q, now_millis()));
    // Checks the skip held in the page state against the pipeline's own limit, before any
    // planning. With max_skip 1000, a skip of 1000 passes and 1001 is refused.
    if (page.original_skip > query.options.max_skip) {
      return Err(EngineError::invalid_operation(fmt::format(
          "graph pipeline cursor original skip {} exceeds max_skip {}", page.original_skip, query.options.max_skip)));
    }
    GraphRowExplain g = VS_TRY(build_graph_row_explain(guard.view(), q, page));
    return explain_delegated_pipeline(query.output.mode, query.options, std::move(g), std::nullopt);
  }
  return explain_graph_pipeline_natively(engine, query);
}

Result<GraphPipelineExplain> explain_graph_pipeline_natively(DatabaseEngine& engine, const GraphPipelineQuery& query) {
  // Compilation and page state come before begin_read(), so a request that fails in either opens
  // no read.
  CompiledGraphPipeline pipeline = VS_TRY(compile_graph_pipeline(query, GraphBindingSchema{}, 0));
  // Forced on whatever the request says, because the profile branch below takes its answer from
  // the plan that the run records.
  pipeline.options.include_plan = true;
  const PipelinePageState state = VS_TRY(native_page_state_of(query));
  ReadGuard guard = VS_TRY(begin_read(engine));
  if (query.options.profile) {
    const MatchStageRunner run_match = run_match_stage;
    NativePipelinePage page = VS_TRY(run_native_pipeline_page(guard.view(), pipeline, state, &run_match));
    if (!page.result.plan) return Err(EngineError::invalid_operation("graph pipeline explain did not produce a plan"));
    return render_pipeline_explain(std::move(*page.result.plan));
  }
  return explain_pipeline_stages(guard.view(), pipeline, state);
}

}  // namespace velstrand::query
