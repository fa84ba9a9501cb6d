// The Match stage of a pipeline: its normalized graph-row query run to
// completion over the incoming rows (or from nothing, for a first stage).
// Incoming rows are the seeds: a node they bring into one of the query's
// node patterns must satisfy that pattern (labels, ids, keys, filter,
// visibility), else the row is dropped, or, for an optional Match, kept
// with every other named slot of the stage Null. The rows are then
// hydrated with what the query reads and filtered by its WHERE.
#pragma once

#include <optional>
#include <vector>

#include "engine/view/read_view.h"
#include "query/exec/stages/pipeline_stages.h"
#include "query/exec/stages/pipeline_stats.h"
#include "query/plan/compiled_pipeline.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

// The plan record of the stage's graph-row query (no cursor, at `epoch`),
// with the figures of its run when given.
Result<GraphRowPlanRecord> match_stage_plan_record(const ReadView& view, const CompiledMatchStage& stage, int64_t epoch,
                                                   const std::optional<GraphRowExecutionSummary>& run);

struct PlannedMatchStage {
  ResolvedGraphRowQuery resolved;
  GraphRowPhysicalPlan plan;
};

// The stage's query resolved (through the stage's memo) and planned at
// `epoch`, with the plan's alternatives when `include_plan`: the first step
// of run_match_stage, and of any route that runs the stage's query in its
// place. The errors of resolution, then planning.
Result<PlannedMatchStage> plan_match_stage(const ReadView& view, const CompiledMatchStage& stage, int64_t epoch,
                                           bool include_plan);

// A MatchStageRunner. "graph row {} exceeded configured cap {}" for more
// rows than max_intermediate_bindings, or than max_order_materialization
// when they need hydrating.
Result<MatchStageResult> run_match_stage(const ReadView& view, const CompiledMatchStage& stage,
                                         std::optional<std::vector<GraphBindingRow>> rows, int64_t epoch,
                                         bool include_plan);

struct OptionalFilterResult {
  std::vector<GraphBindingRow> rows;  // in M
  GraphPipelineStats stats;  // of the filter's EXISTS answers
  IndexHealthObservations index_health;
  OptionalFilterFigures figures;
};

// The optional Match's candidate filter: the matched rows whose predicate
// holds, grouped by the seed they came from (the canonical values of the
// carried slots); each key's group is emitted once, at the first seed with
// that key, so k equal seeds with m passing candidates each give k x m
// rows. A seed without a passing candidate gets its key's unmatched rows,
// or else itself with the stage's new slots Null.
Result<OptionalFilterResult> run_optional_candidate_filter(PipelineRunContext& ctx, const CompiledMatchStage& stage,
                                                           std::vector<GraphBindingRow> seeds,
                                                           std::vector<GraphBindingRow> matched);

}  // namespace velstrand::query
