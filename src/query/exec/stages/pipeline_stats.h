// The counters of a pipeline page and the records stages share with the
// executor: the statistics (in the order results list them), the subquery
// budget every nested run of one page draws on, and the explain note of one
// executed stage.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/explain/graph_row_explain.h"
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

// The explain record of one executed stage.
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

}  // namespace velstrand::query
