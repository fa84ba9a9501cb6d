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
#include "query/exec/pipeline_stages.h"
#include "query/plan/compiled_pipeline.h"
#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

struct SplitSeeds {
  std::vector<GraphBindingRow> accepted;
  std::vector<GraphBindingRow> rejected;
};

// The rows (in the stage's schema M) whose nodes bound in the stage's
// carried node slots all satisfy their node patterns, and the others, both
// in input order; a Null seed matches no node.
Result<SplitSeeds> verify_seeded_match_nodes(const ReadView& view, const CompiledMatchStage& stage,
                                             const ResolvedGraphRowQuery& resolved,
                                             std::vector<GraphBindingRow> rows);

// A MatchStageRunner. "graph row {} exceeded configured cap {}" for more
// rows than max_intermediate_bindings, or than max_order_materialization
// when they need hydrating.
Result<MatchStageResult> run_match_stage(const ReadView& view, const CompiledMatchStage& stage,
                                         std::optional<std::vector<GraphBindingRow>> rows, int64_t epoch,
                                         bool include_plan);

}  // namespace velstrand::query
