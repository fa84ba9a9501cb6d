// The counters of a pipeline page and the records stages share with the
// executor: the statistics (in the order results list them), the subquery
// budget every nested run of one page draws on, and the figures one stage
// leaves for explain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/rows/graph_row_plan_record.h"
#include "query/expr/graph_box.h"
#include "util/saturating.h"

namespace velstrand::query {

struct GraphPipelineStats {
  std::optional<uint64_t> elapsed_us;  // only with `profile`
  std::vector<std::string> warnings;
  uint64_t rows_returned = 0;
  uint64_t rows_entered_pipeline = 0;
  uint64_t rows_after_filter = 0;
  uint64_t intermediate_rows = 0;
  uint64_t pipeline_rows_materialized = 0;
  uint64_t groups = 0;
  uint64_t collect_items = 0;
  uint64_t union_branches = 0;
  uint64_t union_dedup_keys = 0;
  uint64_t subquery_invocations = 0;
  uint64_t subquery_cache_hits = 0;
  uint64_t shortest_path_pairs = 0;
  uint64_t shortest_path_cache_hits = 0;
  uint64_t db_hits = 0;
  int64_t effective_at_epoch = 0;
};

// Adds a stage's or a branch's statistics into the running ones: the two
// row peaks take the larger value, the counters from groups to db_hits add
// up (saturating), the warnings are appended; elapsed_us, rows_returned,
// rows_entered_pipeline, rows_after_filter and the epoch stay.
void merge_stage_stats(GraphPipelineStats& running, const GraphPipelineStats& other);

// Shared by reference by every stage and nested run of one page; no lock,
// as a page runs on one thread.
struct SubqueryBudget {
  uint64_t limit = 0;  // max_subquery_invocations
  uint64_t used = 0;
};

// What a Project or Call stage saw in a run, and what explain shows of a
// stage's row counts ("n/a" for a figure not given).
struct StageRunFigures {
  std::optional<uint64_t> input_rows;
  std::optional<uint64_t> output_rows;
  std::optional<uint64_t> aggregate_distinct_keys;
  std::optional<uint64_t> subquery_invocations;
  std::optional<uint64_t> subquery_cache_hits;
};

struct ShortestPathFigures {
  std::optional<uint64_t> distinct_pair_count;
  std::optional<uint64_t> cache_hits;
  std::optional<uint64_t> no_path_count;
  std::optional<uint64_t> emitted_path_count;
};

// The counts of an OPTIONAL MATCH's candidate filter.
struct OptionalFilterFigures {
  uint64_t input_rows = 0;
  uint64_t candidate_rows = 0;
  uint64_t passed_rows = 0;
  uint64_t preserved_miss_rows = 0;
  uint64_t synthesized_miss_rows = 0;
  uint64_t subquery_invocations = 0;
  uint64_t subquery_cache_hits = 0;
};

struct PipelineStageRun;

// One branch of a Union as it ran: its stages' records (indexes into the
// branch's own pipeline) and its warnings.
struct UnionBranchRun {
  uint64_t index = 0;
  std::vector<PipelineStageRun> stages;
  std::vector<std::string> warnings;
};

// What one stage did in a run with `include_plan`: plain figures, kept
// apart from their text so that explain renders the stage's entry after
// the run, against the compiled stage at `index`. Each kind of stage fills
// only its own fields.
struct PipelineStageRun {
  uint64_t index = 0;
  // Project and Call: all their figures; Match and Union: output_rows;
  // Union: its dedupe keys as aggregate_distinct_keys; ShortestPath:
  // input_rows.
  StageRunFigures figures;
  ShortestPathFigures paths;                    // ShortestPath
  std::optional<OptionalFilterFigures> filter;  // Match with a candidate filter
  std::vector<std::string> warnings;            // Match and Union
  std::vector<UnionBranchRun> branches;         // Union
  // The plan record of the graph-row query a Match stage ran; boxed, since
  // every other kind of stage leaves it empty.
  GraphBox<GraphRowPlanRecord> graph_row;
};

}  // namespace velstrand::query
