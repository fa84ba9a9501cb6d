// The detail lines and notes of the Project, Call and ShortestPath entries
// of a pipeline explain: what each stage is (its columns, aggregation,
// row operations, imports, endpoints) and, after a run, what it did (its
// row counts and subquery or pair figures; "n/a" where a figure is not
// given). Pure text building.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/exec/stages/pipeline_stats.h"
#include "query/plan/compiled_pipeline.h"

namespace velstrand::query {

std::string project_stage_detail(const CompiledProjectStage& stage, const StageRunFigures& figures);
std::vector<std::string> project_stage_notes(const CompiledProjectStage& stage);
// The named input aliases the stage's output does not keep, in input order.
std::vector<std::string> project_dropped_aliases(const CompiledProjectStage& stage);

std::string call_stage_detail(const CompiledCallStage& stage, const StageRunFigures& figures);
std::vector<std::string> call_stage_notes(const CompiledCallStage& stage);

// "graph-row-backed match stage; seeded_node_aliases={}; carried_aliases={};
// rows={}; optional_candidate_filter={}; optional_candidate_exists_predicates={}":
// the incoming node aliases a piece or a constrained node pattern uses,
// then the other incoming aliases, each sorted by bytes.
std::string match_stage_detail(const CompiledMatchStage& stage, std::optional<uint64_t> rows);
std::vector<std::string> match_stage_notes(const CompiledMatchStage& stage,
                                           const std::optional<OptionalFilterFigures>& filter);

// The aliases of the schema's visible slots, in slot order: a stage
// entry's columns.
std::vector<std::string> stage_visible_columns(const GraphBindingSchema& schema);

// "alias({})", "node_id" or "node_key".
std::string shortest_path_endpoint_text(const CompiledShortestPathEndpoint& endpoint);
std::string shortest_path_stage_detail(const CompiledShortestPathStage& stage, uint64_t default_max_paths,
                                       const ShortestPathFigures& figures);

}  // namespace velstrand::query
