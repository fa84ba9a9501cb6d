// Choosing among edge plan candidates: which candidates of a conjunction
// become intersection inputs under the candidate caps (the others are
// deferred, offered back as further candidates, or dropped), the probe
// size of reading a node whole, the streamed form of sources and unions,
// and the streamed alternative to the eager plan. Works on plan data only
// (estimates, kinds, anchors): nothing here reads an index or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "query/plan/edge_estimates.h"
#include "query/plan/edge_plan.h"

namespace velstrand::query {

struct SelectionResult {
  std::vector<EdgePlanNode> selected;  // ranked order
  std::vector<EdgePlanNode> deferred;
  bool candidates_dropped = false;
};

// Either a size (ids the read is expected to take) or a failure code:
// 0 cannot be streamed, 1 an estimate absent or above its cap, 2 the sizes
// add up past the candidate cap.
struct StreamProbe {
  std::optional<uint64_t> size;
  uint8_t failure = 0;
  static StreamProbe ok(uint64_t n) { return {n, 0}; }
  static StreamProbe fail(uint8_t code) { return {std::nullopt, code}; }
};

// A streamed node or a failure code as in StreamProbe.
struct StreamedNode {
  std::optional<EdgePlanNode> node;
  uint8_t failure = 0;
};

// Stable by summarize_edge_plan.
void sort_edge_plans(std::vector<EdgePlanNode>& nodes);
EdgeLegalSourceKind representative_source_kind(const EdgePlanNode& node);
uint64_t probe_cost(const ReadView& view, const EdgePlanNode& node);
StreamProbe streamed_input_count(const EdgePlanContext& ctx, const EdgePlanNode& node);
StreamedNode stream_edge_source(const EdgePlanContext& ctx, const EdgePlanNode& node);
StreamedNode stream_edge_union(const EdgePlanContext& ctx, const std::vector<EdgePlanNode>& inputs);
EdgePlanNode build_streamed_union(std::vector<EdgePlanNode> nodes);
void mark_streamed(EdgePlanNode& node);
void mark_streamed_each(std::vector<EdgePlanNode>& nodes);
// Copies of the inputs of nested intersections (EmptyResult skipped).
void collect_edge_conjuncts(const EdgePlanNode& node, std::vector<EdgePlanNode>& out);

// The walk of a union's inputs with a running size: fits (nothing), or the
// failure code (2 once the sum passes the candidate cap).
std::optional<uint8_t> scan_plan_stream_counts(const EdgePlanContext& ctx, const std::vector<EdgePlanNode>& plans);
std::optional<uint8_t> scan_union_stream_counts(const EdgePlanContext& ctx, const std::vector<KeyedEdgePlan>& plans);

SelectionResult select_intersection_inputs(const EdgePlanContext& ctx, std::vector<EdgePlanNode> candidates);

// The streamed root, or nothing (the eager plan stays); adds warnings
// either way. `anchored` is A as sorted for `eager`; `filter_candidates`
// the further candidates of the filter plan; `basic` the basic sources.
std::optional<EdgePlanNode> select_streamed_plan(const EdgePlanContext& ctx, const EdgePlanNode& eager,
                                                 const std::vector<EdgePlanNode>& anchored,
                                                 const std::vector<EdgePlanNode>& filter_candidates,
                                                 const std::vector<EdgeLegalSource>& basic);

}  // namespace velstrand::query
