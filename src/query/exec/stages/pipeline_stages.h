// run_pipeline_stages: the compiled stages of a pipeline run one after
// another over whole row vectors. The executor keeps the running schema and
// statistics, checks the per-stage row cap (max_pipeline_rows; a terminal
// Project(Return) is bounded by the page instead) and the subquery budget,
// gathers index-health observations, warnings and, with include_plan, the
// figures of each stage that explain renders afterwards, and runs the Union itself: each branch over its
// own copy of the entering rows, ordered by its own terminal order, its
// rows numbered in "__vl_union_order" and, for UNION DISTINCT, the first
// row of each key kept.
//
// A Match stage's graph-row run is the MatchStageRunner the context holds,
// so the stage logic here does not depend on how patterns are matched.
// Single-threaded; the first error of any stage ends the run and nothing
// partial is returned.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/access/index_observation.h"
#include "engine/view/read_view.h"
#include "query/exec/stages/pipeline_order.h"
#include "query/exec/stages/pipeline_stats.h"
#include "query/expr/binding_row.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

// What the graph-row run of a Match stage gives back: its rows in the
// stage's schema M, after its WHERE.
struct MatchStageResult {
  std::vector<GraphBindingRow> rows;
  uint64_t matched_rows = 0;
  uint64_t intermediate_peak = 0;
  std::vector<std::string> warnings;
  IndexHealthObservations index_health;
  std::optional<GraphRowPlanRecord> graph_row;  // with include_plan
};

// (view, stage, the incoming rows bridged into M or none for a first
// stage, epoch, include_plan).
using MatchStageRunner =
    std::function<Result<MatchStageResult>(const ReadView&, const CompiledMatchStage&,
                                           std::optional<std::vector<GraphBindingRow>>, int64_t, bool)>;

struct PipelineRunContext {
  const ReadView& view;
  int64_t epoch = 0;
  bool include_plan = false;
  SubqueryBudget& budget;
  // Null: a Match stage fails with "graph pipeline Match stages cannot run
  // here".
  const MatchStageRunner* run_match = nullptr;
};

struct PipelineStageOutput {
  GraphPipelineStats stats;  // its warnings: all the stages'
  std::vector<GraphBindingRow> rows;  // in the last stage's output schema
  IndexHealthObservations index_health;
  std::vector<PipelineStageRun> stage_runs;  // only with include_plan
  std::vector<std::string> warnings;
  // Set only by a terminal Union: one per row.
  std::optional<std::vector<ProjectionSidecar>> projection_sidecars;
};

// What a stage that runs subqueries for its rows (Project with EXISTS,
// Call) hands the pipeline: its rows, the inner runs' statistics merged,
// the invocations and cache hits, and the inner runs' warnings and index
// health.
struct SubqueryStageResult {
  std::vector<GraphBindingRow> rows;
  GraphPipelineStats stats;
  uint64_t subquery_invocations = 0;
  uint64_t subquery_cache_hits = 0;
  std::vector<std::string> warnings;
  IndexHealthObservations index_health;
};

// `rows` are in the pipeline's input schema and are consumed.
Result<PipelineStageOutput> run_pipeline_stages(PipelineRunContext& ctx, const CompiledGraphPipeline& pipeline,
                                                std::vector<GraphBindingRow> rows);

// The Match stage's output rows: each row of M carried into the output
// schema, its cursor key the encoded key atoms of every slot of M.
Result<std::vector<GraphBindingRow>> build_match_output_rows(std::vector<GraphBindingRow> rows,
                                                             const CompiledMatchStage& stage);

}  // namespace velstrand::query
