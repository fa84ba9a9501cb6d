// run_graph_pipeline: one page of a graph pipeline against the published
// state. A native page compiles the request, runs its stages over one
// fresh input row, orders every row the stages left (with a cursor, only
// those strictly after its position stay), cuts the page window, hydrates
// and projects only the page's rows and, when rows remain, emits a cursor
// that fixes the epoch, the original skip, the rows emitted so far and the
// position of the page's last row. Pages share nothing but the cursor.
//
// The read guard is held for the length of the call; index health is
// reported only after a successful page. Every failure is an error with
// nothing partial returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/access/index_observation.h"
#include "engine/view/read_view.h"
#include "query/exec/page/page_start.h"
#include "query/exec/page/pipeline_cursor.h"
#include "query/exec/page/pipeline_output.h"
#include "query/exec/stages/pipeline_stages.h"
#include "query/exec/stages/pipeline_stats.h"
#include "query/exec/stages/pipeline_plan_record.h"
#include "query/plan/compiled_pipeline.h"
#include "query/requests/graph_pipeline.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

struct GraphPipelineResult {
  GraphPipelineStats stats;
  // With `include_plan` only; query/explain renders it
  // (render_pipeline_explain).
  std::optional<GraphPipelinePlanRecord> plan;
  std::vector<std::string> columns;
  std::vector<GraphOutputRow> rows;
  std::optional<std::string> next_cursor;  // absent on the last page
};

using PipelinePageState = PageState<GraphPipelineCursor>;

// Without a cursor: the explicit epoch or `now_ms`, and the page skip
// ("graph pipeline cursor original skip {} exceeds max_skip {}" above
// `max_skip`). With one: its epoch (InvalidCursor "explicit at_epoch {}
// does not match cursor epoch {}" for another explicit one), its original
// skip (InvalidCursor "cursor page skip {} does not match original skip {}"
// for a page skip that is neither 0 nor it; the max_skip text above it)
// and its emitted rows.
Result<PipelinePageState> resolve_pipeline_page_state(std::optional<GraphPipelineCursor> cursor, uint64_t page_skip,
                                                      std::optional<int64_t> at_epoch, uint64_t max_skip,
                                                      int64_t now_ms);

// The page state of a request: its native cursor decoded, then resolved
// against its skip, its at_epoch and the wall clock.
Result<PipelinePageState> native_page_state_of(const GraphPipelineQuery& query);

struct NativePipelinePage {
  GraphPipelineResult result;
  IndexHealthObservations index_health;
};

// One native page over `view`; `run_match` runs Match stages (none: they
// fail). `request`: the request `pipeline` was compiled from, which gives
// the fingerprints when the compile left them unfilled (a prepared hit,
// pipeline_compile.h) and the page reads them; null for a pipeline whose
// fingerprints are filled.
Result<NativePipelinePage> run_native_pipeline_page(const ReadView& view, const CompiledGraphPipeline& pipeline,
                                                    const PipelinePageState& state,
                                                    const MatchStageRunner* run_match,
                                                    const GraphPipelineQuery* request = nullptr);

// The same page over `input`, rows of the pipeline's input schema, in place
// of the one fresh row a request starts from.
Result<NativePipelinePage> run_pipeline_page_over_rows(const ReadView& view, const CompiledGraphPipeline& pipeline,
                                                       const PipelinePageState& state,
                                                       const MatchStageRunner* run_match,
                                                       std::vector<GraphBindingRow> input,
                                                       const GraphPipelineQuery* request = nullptr);

// The engine entry: compile, decode the cursor, one read, the page, then
// the index-health reports.
Result<GraphPipelineResult> run_graph_pipeline(DatabaseEngine& engine, const GraphPipelineQuery& query);

}  // namespace velstrand::query
