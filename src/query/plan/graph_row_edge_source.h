// The edge's own candidate source of a graph-row edge pattern: the edge
// queries of its label options planned over the edge indexes (with or
// without bound endpoint ids), united and summarized into one score, with
// the planned options kept when explain asks for them; the work of an edge plan; and, for an edge
// whose endpoints are bound, the choice between expanding their adjacency
// and reading that source. Estimates only: the runtime re-plans what it
// reads and verifies every edge. Reads the view like the edge planner.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/view/read_view.h"
#include "query/plan/edge_plan.h"
#include "query/plan/graph_row_resolved.h"
#include "util/result.h"

namespace velstrand::query {

// How a graph-row edge is read. The planner assigns ExplicitIds,
// EndpointAdjacency, EdgeCandidateSource and EmptyResult; the others name
// reads of the runtime.
enum class EdgeCandidateSourceKind : uint8_t {
  ExplicitIds = 0,
  EndpointAdjacency = 1,
  EdgeCandidateSource = 2,
  DelegatedEdgeQuery = 3,
  MixedEndpointAndEdgeSource = 4,
  EmptyResult = 5,
  SkippedEmptyFrontier = 6,
};

// The variant name ("EndpointAdjacency").
std::string_view edge_candidate_source_kind_name(EdgeCandidateSourceKind kind);

// The score of an anchor's candidate source, node or edge, compared field
// by field; unknown candidates count as the largest value.
struct AnchorSourceScore {
  uint64_t work = 0;
  std::optional<uint64_t> estimated_candidates;
  uint8_t estimate_kind = 0;
  uint8_t confidence = 0;
  uint8_t staleness = 0;
  uint8_t materialization = 0;
  uint64_t source_rank = 0;
  std::string shape_key;
};

// Negative, zero or positive as `a` ranks before, with or after `b`, and
// through `field` the position (0 work .. 7 shape key) of the first field
// that differs (8 when none does).
int compare_anchor_scores(const AnchorSourceScore& a, const AnchorSourceScore& b, int* field = nullptr);

// One label option of an edge source as explain shows it: the edge query
// planned for that label (no label: every label) and which endpoints the
// pattern had bound.
struct EdgeSourceOption {
  std::optional<LabelId> label;
  bool from_bound = false;
  bool to_bound = false;
  EdgePlanNode root;
};

// What an edge source planned, for explain: nothing at all (an always
// false filter or an empty label set) or the options it united, in label
// order.
struct EdgeSourceRecord {
  bool matches_nothing = false;
  std::vector<EdgeSourceOption> options;
};

struct EdgeSourcePlan {
  // Work from edge_plan_work; the grades are the united plan's estimate
  // (basis, confidence, precision), its anchor class and source class.
  AnchorSourceScore score;
  std::vector<PlanWarning> warnings;  // ascending, each once
  std::optional<EdgeSourceRecord> explain;
};

// Nothing when no edge query of the pattern has a legal source (an
// unanchored query without full-scan opt-in); errors of edge planning
// other than InvalidOperation are returned. `limit` saturates at + 1.
Result<std::optional<EdgeSourcePlan>> plan_graph_row_edge_source(const ReadView& view, uint64_t limit,
                                                                  bool allow_full_scan,
                                                                  const ResolvedEdgePattern& edge,
                                                                  std::span<const NodeId> from_ids,
                                                                  std::span<const NodeId> to_ids, bool explain);

// An Intersect costs 16 plus its children, skipping index-only children
// once a known child estimate of at most 64 is seen, and at most its
// summary's cost; any other node its summary's cost.
uint64_t edge_plan_work(const EdgePlanNode& node);

// The bound endpoints of an edge's rows by the direction their adjacency
// is read in: from the start (outgoing), from the end (incoming), from
// either end of an undirected edge.
struct BoundEndpointIds {
  std::span<const NodeId> from_ids;
  std::span<const NodeId> to_ids;
  std::span<const NodeId> either_ids;
};

// EndpointAdjacency or EdgeCandidateSource for an edge whose endpoints are
// bound: the candidate source only when both estimates are known and it
// is strictly cheaper (work + 2 x candidates). `own`, when given, is the
// edge's own source as plan_graph_row_edge_source gives it for this view,
// `limit` and `allow_full_scan` with no endpoint ids; else it is planned here.
Result<EdgeCandidateSourceKind> plan_bound_endpoint_edge_source(const ReadView& view, uint64_t limit,
                                                                bool allow_full_scan, const ResolvedEdgePattern& edge,
                                                                const BoundEndpointIds& bound,
                                                                const std::optional<EdgeSourcePlan>* own = nullptr);

// The pattern can match no edge: its filter is always false or its label
// list is empty.
bool edge_pattern_matches_nothing(const ResolvedEdgePattern& edge);

}  // namespace velstrand::query
