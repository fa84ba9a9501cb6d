// The explain record of a pipeline page (GraphPipelineExplain): what ran,
// stage by stage (the notes the executor gathered), the row operations of
// the compiled stages, the order, cursor and projection of the page, its
// caps, statistics and warnings. Built after the page from what it saw;
// pure.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/stages/pipeline_plan_record.h"
#include "query/exec/stages/pipeline_stats.h"
#include "query/explain/graph_row_explain.h"
#include "query/plan/compiled_pipeline.h"
#include "query/plan/graph_fingerprint.h"

namespace velstrand::query {

// The explain entry of one stage.
struct PipelineStageNote {
  uint64_t index = 0;
  std::string kind;  // "Match", "Project(With)", "Union", ...
  std::optional<std::string> detail;
  std::vector<std::string> columns;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
  // The plan of the graph-row query a Match stage ran; boxed, since the
  // notes of every other kind of stage leave it empty.
  GraphBox<GraphRowExplain> graph_row;
};

struct PipelineRowOp {
  std::string kind;
  std::string detail;
};

struct GraphPipelineExplain {
  struct Order {
    bool explicit_order = false;  // the key "explicit"
    bool stable_logical_row_key = true;
    uint64_t items = 0;
  };
  struct Cursor {
    bool supplied = false;
    bool codec_implemented = true;
    std::string message = "logical graph pipeline cursor";
  };
  struct Projection {
    std::vector<std::string> columns;
    GraphOutputMode output_mode = GraphOutputMode::Ids;
    bool compact_rows = false;
    bool include_vectors = false;
  };
  struct Summaries {
    bool validation_only = false;
    uint64_t rows_planned = 0;
    std::vector<std::string> warnings;
  };

  std::vector<std::string> columns;
  std::optional<int64_t> effective_at_epoch;
  std::string fingerprint;  // 32 lower-case hex digits
  std::vector<PipelineStageNote> stages;
  std::vector<PipelineRowOp> row_ops;
  Order order;
  Cursor cursor;
  Projection projection;
  GraphPipelineOptions caps;
  Summaries summaries;
  GraphPipelineStats stats;
  std::vector<std::string> warnings;
  std::vector<std::string> notes;
};

// What a Union note lists of one branch.
struct UnionBranchRecord {
  uint64_t index = 0;
  std::vector<PipelineStageNote> stage_notes;
  std::vector<PipelineRowOp> row_ops;
  std::vector<std::string> warnings;
};

// The row operations of the stages, in order: ShortestPath one, Project up
// to six (Aggregate, Distinct, ProjectFilter, Sort, Skip, Limit), Call one;
// Match and Union none.
std::vector<PipelineRowOp> pipeline_row_ops(std::span<const CompiledPipelineStage> stages);
// The kind names of the stages joined by ">".
std::string pipeline_stage_kind_names(std::span<const CompiledPipelineStage> stages);

// "branches={}; all={}; columns={}; output_rows={}; dedupe_keys={};
// dedupe_cap={}", an absent count written "n/a".
std::string union_stage_detail(const CompiledUnionStage& stage, std::optional<uint64_t> output_rows,
                               std::optional<uint64_t> distinct_keys);
// The branch columns, the append or dedupe sentence, the ordinal line,
// then per branch its stages, the top-level graph-row plan nodes and row
// operations of its Match stages, its row operations and its warnings.
std::vector<std::string> union_stage_notes(const CompiledUnionStage& stage,
                                           std::span<const UnionBranchRecord> branches);

// The entry of one stage from what it did (`run`, its index the stage's in
// `pipeline`, a Match's plan record rendered); an explain that runs
// nothing passes a record without figures, which the entry shows as "n/a".
PipelineStageNote render_stage_run(const CompiledGraphPipeline& pipeline, PipelineStageRun run);
// A Union's entry, its branches already rendered.
PipelineStageNote union_stage_note(uint64_t index, const CompiledUnionStage& stage, const StageRunFigures& figures,
                                   std::vector<std::string> warnings, std::span<const UnionBranchRecord> branches);

// The entries of the stages a run recorded (with `include_plan`), each
// rendered against its compiled stage in `pipeline`, a Union's branches
// against their own pipelines.
std::vector<PipelineStageNote> render_stage_runs(const CompiledGraphPipeline& pipeline,
                                                 std::vector<PipelineStageRun> runs);

// The record of a page (`stats` and `warnings` are the page's; `supplied`
// whether the request carried a cursor).
GraphPipelineExplain build_pipeline_explain(const CompiledGraphPipeline& pipeline, std::vector<PipelineStageNote> notes,
                                            GraphPipelineStats stats, const GraphRowFingerprints& fingerprints,
                                            std::vector<std::string> warnings, bool cursor_supplied);

// The record of a pipeline run (or explained) as one graph-row query: the
// graph-row explain's own fields, "pipeline:" before its fingerprint, the
// pipeline's output mode and caps, two stages (the Match carrying the
// graph-row explain, the terminal projection) and the run's statistics
// when given, else the statistics of an explain.
GraphPipelineExplain explain_delegated_pipeline(GraphOutputMode output_mode, const GraphPipelineOptions& options,
                                                GraphRowExplain graph_row,
                                                std::optional<GraphPipelineStats> run_stats);

// The record of a page a plan record describes: a native page's stages
// rendered against its compiled pipeline, or a delegated one's graph-row
// plan.
GraphPipelineExplain render_pipeline_explain(GraphPipelinePlanRecord record);

}  // namespace velstrand::query
