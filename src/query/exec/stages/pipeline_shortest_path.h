// The ShortestPath stage: for every incoming row its (source, target) pair
// (from node slots of the row or fixed endpoints), each distinct pair
// searched once in ascending order under max_shortest_path_pairs, and every
// row joined with its pair's paths (one, or all of them up to the path
// cap), too-short paths dropped; an optional stage keeps a row without a
// path with its path Null. Paths are bound by ids; hydration comes later.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/view/read_view.h"
#include "query/expr/binding_row.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

struct ShortestPathStageResult {
  std::vector<GraphBindingRow> rows;  // in the stage's output schema
  uint64_t distinct_pair_count = 0;
  uint64_t cache_hits = 0;
  uint64_t no_path_count = 0;
  uint64_t emitted_path_count = 0;
};

Result<ShortestPathStageResult> run_shortest_path_stage(const ReadView& view, const CompiledShortestPathStage& stage,
                                                        std::vector<GraphBindingRow> rows, int64_t epoch,
                                                        const GraphPipelineOptions& options);

}  // namespace velstrand::query
