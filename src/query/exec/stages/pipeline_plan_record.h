// What a pipeline page with `include_plan` keeps for explain, as plain
// records that query/explain renders after the page
// (render_pipeline_explain): a native page's compiled pipeline, the record
// of each stage it ran, its statistics, fingerprints and warnings; or, for
// a pipeline run as one graph-row query, that query's plan record with the
// pipeline's output mode, caps and the run's statistics.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "query/exec/rows/graph_row_plan_record.h"
#include "query/exec/stages/pipeline_stats.h"
#include "query/plan/compiled_pipeline.h"
#include "query/plan/graph_fingerprint.h"

namespace velstrand::query {

struct NativePipelinePlan {
  std::shared_ptr<const CompiledGraphPipeline> pipeline;
  std::vector<PipelineStageRun> stage_runs;  // with indexes into `pipeline`
  GraphPipelineStats stats;
  GraphRowFingerprints fingerprints;
  std::vector<std::string> warnings;
  bool cursor_supplied = false;
};

struct DelegatedPipelinePlan {
  GraphRowPlanRecord graph_row;
  GraphOutputMode output_mode = GraphOutputMode::Ids;
  GraphPipelineOptions options;
  std::optional<GraphPipelineStats> run_stats;  // none for an explain
};

using GraphPipelinePlanRecord = std::variant<NativePipelinePlan, DelegatedPipelinePlan>;

}  // namespace velstrand::query
