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

#include "query/plan/compiled_pipeline.h"

namespace velstrand::query {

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

std::string project_stage_detail(const CompiledProjectStage& stage, const StageRunFigures& figures);
std::vector<std::string> project_stage_notes(const CompiledProjectStage& stage);
// The named input aliases the stage's output does not keep, in input order.
std::vector<std::string> project_dropped_aliases(const CompiledProjectStage& stage);

std::string call_stage_detail(const CompiledCallStage& stage, const StageRunFigures& figures);
std::vector<std::string> call_stage_notes(const CompiledCallStage& stage);

struct OptionalFilterFigures {
  uint64_t input_rows = 0;
  uint64_t candidate_rows = 0;
  uint64_t passed_rows = 0;
  uint64_t preserved_miss_rows = 0;
  uint64_t synthesized_miss_rows = 0;
  uint64_t subquery_invocations = 0;
  uint64_t subquery_cache_hits = 0;
};

// "graph-row-backed match stage; seeded_node_aliases={}; carried_aliases={};
// rows={}; optional_candidate_filter={}; optional_candidate_exists_predicates={}":
// the incoming node aliases a piece or a constrained node pattern uses,
// then the other incoming aliases, each sorted by bytes.
std::string match_stage_detail(const CompiledMatchStage& stage, std::optional<uint64_t> rows);
std::vector<std::string> match_stage_notes(const CompiledMatchStage& stage,
                                           const std::optional<OptionalFilterFigures>& filter);

// "alias({})", "node_id" or "node_key".
std::string shortest_path_endpoint_text(const CompiledShortestPathEndpoint& endpoint);
std::string shortest_path_stage_detail(const CompiledShortestPathStage& stage, uint64_t default_max_paths,
                                       const ShortestPathFigures& figures);

}  // namespace velstrand::query
