// The state and the steps of the anchor planner behind
// plan_graph_row_anchor (graph_row_anchor.h), shared by the files that
// hold its parts; only those include this header:
//   graph_row_anchor.cc       the entry: node candidates, each required
//                             edge's own source, the shape's memo, then one
//                             ranking per required segment
//   graph_row_anchor_hops.cc  what one hop costs: fan-out statistics,
//                             pinned adjacency, the hop's planned source
//   graph_row_anchor_walk.cc  the greedy walk from one anchor over a
//                             segment and the work it sums
//   graph_row_anchor_rank.cc  the anchors of one segment weighed and
//                             ranked, the chosen driver, the explain records
// One planner serves one call, on the caller's thread.
#pragma once

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/access/edge_source_counts.h"
#include "query/plan/edge_estimates.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/node_estimates.h"
#include "query/plan/node_planner.h"

namespace velstrand::query::anchor_planner {

inline constexpr uint64_t kFrontierCap = 65537;
inline constexpr uint64_t kUnknownFrontier = (uint64_t{1} << 62) - 1;
inline constexpr uint64_t kUnknownPlannedCost = 9223372036854775806ULL;

using EdgeSourceKind = EdgeCandidateSourceKind;

inline bool node_plannable(const NormalizedNodeQuery& q) {
  return !q.ids.empty() || q.label_resolution.kind != ResolvedNodeLabelFilter::Kind::Unfiltered ||
         q.filter.kind != FilterKind::AlwaysTrue;
}

inline EdgeSourceKind fallback_kind(const ResolvedEdgePattern& e, bool has_unbound_source) {
  if (!e.edge_ids.empty()) return EdgeSourceKind::ExplicitIds;
  if (edge_pattern_matches_nothing(e)) return EdgeSourceKind::EmptyResult;
  return has_unbound_source ? EdgeSourceKind::EdgeCandidateSource : EdgeSourceKind::EndpointAdjacency;
}

struct NodeCandidate {
  bool planned = false;
  std::optional<std::string> error;
  std::optional<NodeQueryPlan> plan;
  std::optional<uint64_t> count;
};

struct Work {
  std::vector<uint64_t> order;
  std::vector<std::pair<uint64_t, uint8_t>> hops;
  AnchorSourceScore score;
  GraphRowAlternativeCost cost;
};

// A costed alternative with what the ranking compares and what the chosen
// one hands back.
struct Ranked {
  Work work;
  size_t record = 0;  // position among the group's records (explain only)
  GraphRowInitialDriver driver;
};

// A set of small indexes (node or edge positions) as flags.
class IndexSet {
 public:
  IndexSet(size_t universe, std::initializer_list<uint64_t> initial) : in_(universe, 0) {
    for (uint64_t i : initial) insert(i);
  }
  bool contains(uint64_t i) const { return i < in_.size() && in_[i] != 0; }
  void insert(uint64_t i) {
    if (i >= in_.size()) in_.resize(i + 1, 0);
    if (in_[i] == 0) {
      in_[i] = 1;
      ++size_;
    }
  }
  bool empty() const { return size_ == 0; }
  uint64_t size() const { return size_; }

 private:
  std::vector<uint8_t> in_;
  uint64_t size_ = 0;
};

struct FanoutRead {
  uint64_t average = 0;
  uint64_t p99 = 0;
  uint64_t maximum = 0;
  uint64_t total = 0;  // every edge the statistics hold for the direction and label
  uint8_t staleness = 0;
  uint8_t hub_risk = 0;
  uint8_t incomplete = 0;
};

struct Planner {
  const ReadView& view;
  const GraphRowOptions& options;
  std::optional<int64_t> at_epoch;
  const ResolvedGraphRowQuery& query;
  bool explain;
  std::vector<NodeCandidate> nodes;
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> selectivity;  // (count, total)
  std::vector<std::optional<EdgeSourcePlan>> unbound;
  // Hop sources at 3 x edge + side (0 from bound, 1 to bound, 2 both),
  // null until planned; each points into `unbound` or `hop_plans` (a
  // deque: its elements never move).
  std::vector<const std::optional<EdgeSourcePlan>*> hop_cache;
  // Set where a hop source was consulted and left unplanned, since the
  // adjacency beside it was sure to win (source_hop_loses).
  std::vector<uint8_t> hop_deferred;
  // Each single-label edge's label count, once read.
  std::vector<std::optional<EdgeCandidateEstimate>> label_counts;
  std::deque<std::optional<EdgeSourcePlan>> hop_plans;
  // The adjacency counts of pinned frontiers at 2 x edge + (from side bound).
  std::vector<std::optional<SourceAdjacencyCount>> pinned_cache;
  // Each edge's (from, to) node indexes once looked up.
  std::vector<std::optional<std::pair<uint64_t, uint64_t>>> ends_cache;
  // What an adjacency hop from one bound side reads whatever the frontier:
  // the fan-out per row, the most edges it can read, the risk fields.
  struct HopBasis {
    uint64_t fanout = 0;
    std::optional<uint64_t> reach;
    uint8_t confidence = 0;
    uint8_t hub = 0;
    uint8_t coverage = 0;
    bool post_filter = false;
  };
  // The adjacency hop bases at 2 x edge + (from side bound).
  std::vector<std::optional<HopBasis>> basis_cache;
  // Every edge the memtables hold: the reach every adjacency hop starts from.
  uint64_t memtable_edge_total = 0;
  bool prune_policies = false;
  GraphRowPlanningCounters counters;

  struct Hop {
    uint8_t cls = 0;
    uint64_t uncapped = 0;
    bool known = false;
    uint64_t capped = 0;
    uint8_t confidence = 0;
    uint8_t hub_risk = 0;
    uint8_t coverage = 0;
    uint64_t rank = 0;
    uint64_t edge = 0;
    uint8_t sort = 0;
    EdgeSourceKind kind = EdgeSourceKind::EndpointAdjacency;
    auto key() const {
      return std::make_tuple(cls, uncapped, !known, capped, confidence, hub_risk, coverage, rank, edge, sort);
    }
  };

  // A segment's edges by the nodes they touch, and its restarts: the edges
  // with an unbound source, in the order of the hop each offers while
  // neither of its ends is bound (a hop that no step changes). Built once
  // per segment for every anchor's simulation.
  struct SegmentIndex {
    std::vector<std::vector<uint64_t>> incident;  // by node index
    std::vector<std::pair<Hop, uint64_t>> restarts;
  };

  // One greedy walk's state (graph_row_anchor_walk.cc).
  struct AnchorWalk;

  struct GroupResult {
    GraphRowRequiredSegment segment;
    std::vector<std::pair<uint64_t, uint8_t>> assignments;
    std::vector<GraphRowPlanAlternative> alternatives;
  };

  // The anchors of one segment weighed so far: the costed ones and every
  // record, rejected ones only when explaining.
  struct Weighing {
    const std::vector<uint64_t>& segment;
    const SegmentIndex& index;
    uint64_t m = 0;
    std::vector<Ranked> costed;
    std::vector<GraphRowPlanAlternative> records;
  };

  // ---- graph_row_anchor_hops.cc ----
  const PlannerStatsSnapshot* stats() const;
  Result<uint64_t> node_of(const std::string& alias) const;
  Result<std::pair<uint64_t, uint64_t>> ends(uint64_t e);
  std::optional<FanoutRead> fanout_stats(PlannerStatsDirection direction, std::optional<LabelId> label,
                                         uint8_t base_staleness, uint8_t incomplete,
                                         const std::vector<NodeId>& frontier) const;
  Result<const std::optional<EdgeSourcePlan>*> hop_source(uint64_t e, bool from_bound, bool to_bound, uint64_t fi,
                                                          uint64_t ti, uint64_t adjacency_uncapped);
  bool source_hop_loses(uint64_t e, bool from_bound, bool to_bound, const std::vector<NodeId>& ids,
                        uint64_t adjacency_uncapped);
  static EdgeDirection stored_direction(const ResolvedEdgePattern& edge, bool from_bound);
  static Hop source_hop(const AnchorSourceScore& s, uint64_t e, uint8_t cls, uint64_t uncapped, uint64_t capped,
                        uint8_t hub_risk, uint8_t sort);
  const SourceAdjacencyCount& pinned_adjacency(uint64_t e, bool from_bound, EdgeDirection d,
                                               const std::vector<NodeId>& ids);
  const HopBasis& hop_basis(uint64_t e, bool from_bound, uint64_t fi, uint64_t ti);
  HopBasis weigh_hop_basis(uint64_t e, bool from_bound, uint64_t fi, uint64_t ti);
  uint64_t pinned_far_rows(uint64_t e, bool from_bound, uint64_t far, uint64_t next);
  Hop adjacency_hop(uint64_t e, bool from_bound, bool to_bound, uint64_t fi, uint64_t ti, uint64_t frontier);
  Hop restart_hop(uint64_t e) const;
  Result<Hop> touching_hop(uint64_t e, bool fb, bool tb, uint64_t fi, uint64_t ti, uint64_t frontier);

  // ---- graph_row_anchor_walk.cc ----
  Result<SegmentIndex> index_segment(const std::vector<uint64_t>& segment);
  Result<Work> estimate_anchor_work(const std::vector<uint64_t>& segment, const SegmentIndex& index,
                                    std::initializer_list<uint64_t> nodes_bound,
                                    std::initializer_list<uint64_t> edges_bound, const AnchorSourceScore& score,
                                    uint64_t initial_frontier, std::vector<uint64_t> order,
                                    std::vector<std::pair<uint64_t, uint8_t>> hops);

  // ---- graph_row_anchor_rank.cc ----
  template <typename Detail>
  void reject(Weighing& w, GraphRowAlternativeKind kind, const Detail& detail) const;
  std::optional<AnchorSourceScore> node_anchor_score(Weighing& w, uint64_t i) const;
  static AnchorSourceScore seeded_anchor_score();
  Result<void> walk_node_anchor(Weighing& w, uint64_t i, const AnchorSourceScore& score);
  Result<void> weigh_node_anchor(Weighing& w, uint64_t i);
  Result<void> weigh_edge_anchor(Weighing& w, uint64_t e);
  Result<void> walk_edge_anchor(Weighing& w, uint64_t e);
  Result<void> weigh_cheapest(Weighing& w, const IndexSet& candidates);
  GroupResult fallback_group(Weighing& w, GroupResult out) const;
  GroupResult chosen_group(Weighing& w, GroupResult out) const;
  Result<GroupResult> rank(const std::vector<uint64_t>& segment, uint64_t m);
};

}  // namespace velstrand::query::anchor_planner
