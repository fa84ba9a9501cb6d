// Candidate estimates of edge plan sources and the basic sources of an edge
// query: edge-label counts, endpoint-adjacency counts (with the number of
// index probes they took), the total edge count, the weight and time index
// estimates of metadata predicates, and the union assembly the filter
// planner shares with the property probes.
//
// Counts come from the memtables (under each one's read lock, one call at a
// time) and from the segments' label, adjacency and field indexes. A lookup
// that fails while estimating never fails the query: the estimate falls
// back to the total edge count (or the label's count), and a field index
// found damaged is marked failed on its segment so later reads skip it.
// Arithmetic saturates.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/view/read_view.h"
#include "query/expr/filter_expr.h"
#include "query/edge_plan.h"
#include "query/edge_query.h"

namespace velstrand::query {

// Everything one planning call shares: the view, the query, the basic
// estimate, the availability of the four edge field indexes, the probe
// budget, and the lists the plan returns.
struct EdgePlanContext {
  const ReadView* view = nullptr;
  const NormalizedEdgeQuery* query = nullptr;
  std::optional<EdgeCandidateEstimate> basic_estimate;
  // Weight, updated_at, valid_from, valid_to: usable in every segment that
  // holds edges (all false when none does).
  bool weight_index = false;
  bool updated_at_index = false;
  bool valid_from_index = false;
  bool valid_to_index = false;
  bool use_compound_indexes = true;
  uint64_t probe_budget = kEdgeProbeBudget;
  std::vector<PlanWarning>* warnings = nullptr;
  IndexHealthObservations* observations = nullptr;

  std::optional<uint64_t> limit() const { return query->limit; }
  void warn(PlanWarning w) const { add_warning(*warnings, w); }
};

struct AdjacencyEstimateWithWork {
  EdgeCandidateEstimate estimate;
  uint64_t work = 0;
};

// Memtables' live-edge counts plus every segment's edge count.
uint64_t total_edge_count(const ReadView& view);
EdgeCandidateEstimate estimate_edge_label_count(const ReadView& view, LabelId label);
// `nodes` in any order, duplicates allowed; `labels` absent: every label.
AdjacencyEstimateWithWork estimate_adjacency_candidates(const ReadView& view, std::span<const NodeId> nodes,
                                                        EdgeDirection direction,
                                                        const std::optional<std::vector<LabelId>>& labels);
// `kind` is one of the three adjacency kinds.
EdgeLegalSource build_endpoint_source(EdgeLegalSourceKind kind, std::shared_ptr<const std::vector<NodeId>> nodes,
                                      std::optional<std::vector<LabelId>> labels,
                                      const AdjacencyEstimateWithWork& estimate);
// In the order ids, label, from, to, any endpoint, scan.
std::vector<EdgeLegalSource> build_basic_edge_sources(const ReadView& view, const NormalizedEdgeQuery& query);

// The weight index estimate of a weight range (both ends inclusive),
// falling back to the label's (or the total) edge count when the index may
// not be used or some segment cannot answer.
EdgeCandidateEstimate edge_weight_index_estimate(const ReadView& view, std::optional<LabelId> label,
                                                 const EdgeWeightBounds& range, bool use_index);

// The availability flags of the four edge field indexes over the segments
// of the view that hold edges.
void measure_edge_field_indexes(EdgePlanContext& ctx);

// The source (or, for ValidAt, the intersection of two sources) of one
// metadata predicate; nothing for any other kind of filter node.
std::optional<EdgePlanNode> probe_edge_metadata_filter(const EdgePlanContext& ctx, const EdgeFilter& filter);

// --- union assembly ---

struct KeyedEdgePlan {
  Bytes key;
  EdgePlanNode plan;
};

// Stable, by key bytes (unsigned, a proper prefix first).
void sort_keyed_edge_plans(std::vector<KeyedEdgePlan>& plans);
std::vector<EdgePlanNode> strip_plan_keys(std::vector<KeyedEdgePlan> plans);
// Nested unions spliced one level, EmptyResult dropped; none: EmptyResult;
// one: itself; several: an Eager Union.
EdgePlanNode build_edge_union(std::vector<EdgePlanNode> inputs);

}  // namespace velstrand::query
