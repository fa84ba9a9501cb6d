#include "query/plan/graph_row_anchor.h"

#include <algorithm>
#include <deque>
#include <initializer_list>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "engine/access/edge_source_counts.h"
#include "query/plan/edge_estimates.h"
#include "query/plan/node_estimates.h"
#include "query/plan/node_planner.h"
#include "util/saturating.h"

namespace velstrand::query {

namespace {

constexpr uint64_t kFrontierCap = 65537;
constexpr uint64_t kUnknownFrontier = (uint64_t{1} << 62) - 1;
constexpr uint64_t kUnknownPlannedCost = 9223372036854775806ULL;

using EdgeSourceKind = EdgeCandidateSourceKind;

std::string edge_name(const ResolvedEdgePattern& e) { return e.alias ? *e.alias : std::string("hidden-edge"); }

bool node_plannable(const NormalizedNodeQuery& q) {
  return !q.ids.empty() || q.label_resolution.kind != ResolvedNodeLabelFilter::Kind::Unfiltered ||
         q.filter.kind != FilterKind::AlwaysTrue;
}

EdgeSourceKind fallback_kind(const ResolvedEdgePattern& e, bool has_unbound_source) {
  if (!e.edge_ids.empty()) return EdgeSourceKind::ExplicitIds;
  if (edge_pattern_matches_nothing(e)) return EdgeSourceKind::EmptyResult;
  return has_unbound_source ? EdgeSourceKind::EdgeCandidateSource : EdgeSourceKind::EndpointAdjacency;
}

// The anchor's own first hop.
EdgeSourceKind anchor_edge_kind(const ResolvedEdgePattern& e) {
  if (!e.edge_ids.empty()) return EdgeSourceKind::ExplicitIds;
  if (edge_pattern_matches_nothing(e)) return EdgeSourceKind::EmptyResult;
  return EdgeSourceKind::EdgeCandidateSource;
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

// The last tie-breaker of the ranking, "node:{alias}:{index}" or
// "edge:{name}:{index}": spelled out only when every other field ties, or
// for explain.
std::string canonical_key(const GraphRowInitialDriver& d) {
  return fmt::format("{}:{}:{}", d.tag == GraphRowInitialDriver::Tag::NodeAnchor ? "node" : "edge", d.name, d.index);
}

// The first field in which `a` and `b` differ, in ranking order (17 when
// none does), and its sign.
std::pair<int, int> compare_ranked(const Ranked& a, const Ranked& b) {
  const GraphRowAlternativeCost& x = a.work.cost;
  const GraphRowAlternativeCost& y = b.work.cost;
  const auto cmp = [](auto p, auto q) { return p < q ? -1 : (q < p ? 1 : 0); };
  const int head[] = {cmp(x.cost_work, y.cost_work),
                      cmp(x.simulated_frontier, y.simulated_frontier),
                      cmp(!x.fanout_complete, !y.fanout_complete),
                      cmp(x.confidence_rank, y.confidence_rank),
                      cmp(x.stale_risk_rank, y.stale_risk_rank),
                      cmp(x.hub_risk_rank, y.hub_risk_rank),
                      cmp(x.frontier_capped, y.frontier_capped)};
  for (int i = 0; i < 7; ++i) {
    if (head[i] != 0) return {i, head[i]};
  }
  int field = 8;
  if (const int c = compare_anchor_scores(a.work.score, b.work.score, &field); c != 0) return {7 + field, c};
  if (const int c = cmp(x.source_rank, y.source_rank); c != 0) return {15, c};
  return {16, cmp(canonical_key(a.driver).compare(canonical_key(b.driver)), 0)};
}

std::string_view rejected_by(int field) {
  static constexpr std::string_view kNames[] = {
      "estimated_work",         "simulated_frontier",      "fanout_coverage",      "confidence",
      "staleness",              "hub_risk",                "frontier_cap",         "anchor_estimated_work",
      "anchor_estimated_candidates", "anchor_estimate_kind", "anchor_confidence",  "anchor_staleness",
      "anchor_materialization", "anchor_source_rank",      "source_rank"};
  return field < 15 ? kNames[field] : std::string_view("canonical_key_tie_breaker");
}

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

  const PlannerStatsSnapshot* stats() const {
    return view.sources && view.sources->published ? view.sources->published->planner_stats.get() : nullptr;
  }

  Result<uint64_t> node_of(const std::string& alias) const {
    auto it = query.node_index.find(alias);
    if (it == query.node_index.end()) {
      return Err(EngineError::invalid_operation(fmt::format("graph row edge references missing node alias '{}'", alias)));
    }
    return it->second;
  }

  // The node indexes of edge `e`'s ends, the from alias looked up first.
  Result<std::pair<uint64_t, uint64_t>> ends(uint64_t e) {
    std::optional<std::pair<uint64_t, uint64_t>>& slot = ends_cache[e];
    if (!slot) {
      const uint64_t fi = VS_TRY(node_of(query.edges[e].from_alias));
      const uint64_t ti = VS_TRY(node_of(query.edges[e].to_alias));
      slot.emplace(fi, ti);
    }
    return *slot;
  }

  std::optional<FanoutRead> fanout_stats(PlannerStatsDirection direction, std::optional<LabelId> label,
                                         uint8_t base_staleness, uint8_t incomplete,
                                         const std::vector<NodeId>& frontier) const {
    const PlannerStatsSnapshot* s = stats();
    if (!s) return std::nullopt;
    auto it = s->adjacency_stats.find(AdjacencyKey{direction, label});
    if (it == s->adjacency_stats.end()) return std::nullopt;
    const MergedAdjacencyStats& m = it->second;
    FanoutRead r;
    if (m.source_node_count != 0) {
      r.average = m.total_edges / m.source_node_count + (m.total_edges % m.source_node_count != 0 ? 1 : 0);
    }
    r.p99 = m.p99_fanout;
    r.maximum = m.max_fanout;
    r.total = m.total_edges;
    r.staleness = static_cast<uint8_t>(base_staleness + (memtable_edge_total != 0 ? 1 : 0));
    const bool partial = !m.coverage.unknown_segments.empty() || !m.coverage.uncovered_segments.empty();
    r.incomplete = (incomplete != 0 || memtable_edge_total != 0 || partial) ? 1 : 0;
    const uint64_t risk_average = std::max<uint64_t>(r.average, 1);
    bool hub = false;
    for (const NodeFanoutFrequency& h : m.top_hubs) {
      if (std::binary_search(frontier.begin(), frontier.end(), h.node_id)) {
        hub = true;
        r.maximum = std::max<uint64_t>(r.maximum, h.count);
      }
    }
    if (hub || r.maximum >= saturating_mul(8, risk_average)) {
      r.hub_risk = 2;
    } else if (r.p99 >= saturating_mul(4, risk_average)) {
      r.hub_risk = 1;
    }
    return r;
  }

  // The edge's source for the bound side, planned once per (edge, side).
  // A side whose node pattern names no ids plans exactly what the unbound
  // source planned: that plan serves. Null, and not planned yet, while the
  // adjacency hop beside it (of uncapped work `adjacency_uncapped`) is sure
  // to rank before it; the counters count it as planned at its first
  // consult all the same. The pointer stays valid for the planner's life.
  Result<const std::optional<EdgeSourcePlan>*> hop_source(uint64_t e, bool from_bound, bool to_bound, uint64_t fi,
                                                          uint64_t ti, uint64_t adjacency_uncapped) {
    const int side = from_bound && to_bound ? 2 : (from_bound ? 0 : 1);
    const uint64_t slot = 3 * e + static_cast<uint64_t>(side);
    ++counters.edge_source_consults;
    const std::optional<EdgeSourcePlan>*& cached = hop_cache[slot];
    if (cached != nullptr) return cached;
    if (hop_deferred[slot] == 0) ++counters.edge_source_misses;
    static const std::vector<NodeId> kNone;
    const std::vector<NodeId>& from = from_bound ? query.nodes[fi].query.ids : kNone;
    const std::vector<NodeId>& to = to_bound ? query.nodes[ti].query.ids : kNone;
    if (from.empty() && to.empty()) {
      cached = &unbound[e];
      return cached;
    }
    if (source_hop_loses(e, from_bound, to_bound, from_bound ? from : to, adjacency_uncapped)) {
      hop_deferred[slot] = 1;
      return nullptr;
    }
    hop_plans.push_back(VS_TRY(plan_graph_row_edge_source(view, options.max_frontier, options.allow_full_scan,
                                                          query.edges[e], from, to, explain)));
    cached = &hop_plans.back();
    return cached;
  }

  // Whether the edge's source planned for one bound side with `ids` would
  // cost more uncapped work than `adjacency_uncapped`. For an unfiltered
  // edge of at most one label and no edge ids, that source intersects the
  // label's postings with the ids' adjacency (the same count the pinned
  // frontier reads), so its estimate is at least the smaller of the two
  // counts, or unknown, and its work at least twice that estimate.
  bool source_hop_loses(uint64_t e, bool from_bound, bool to_bound, const std::vector<NodeId>& ids,
                        uint64_t adjacency_uncapped) {
    const ResolvedEdgePattern& edge = query.edges[e];
    if (from_bound == to_bound || ids.empty() || !view.sources) return false;
    if (edge.filter.kind != FilterKind::AlwaysTrue || !edge.edge_ids.empty() || edge_pattern_matches_nothing(edge) ||
        (edge.label_ids && edge.label_ids->size() != 1)) {
      return false;
    }
    const SourceAdjacencyCount& adjacency = pinned_adjacency(e, from_bound, stored_direction(edge, from_bound), ids);
    if (adjacency.unreadable) return false;
    uint64_t least = adjacency.count;
    if (edge.label_ids) {
      std::optional<EdgeCandidateEstimate>& label = label_counts[e];
      if (!label) label = estimate_edge_label_count(view, edge.label_ids->front());
      if (label->count) least = std::min(least, *label->count);
    }
    const uint64_t floor = std::min(saturating_mul(2, std::max<uint64_t>(least, 1)), kUnknownPlannedCost);
    return adjacency_uncapped < floor;
  }

  // The direction in which an edge is read from its bound side.
  static EdgeDirection stored_direction(const ResolvedEdgePattern& edge, bool from_bound) {
    EdgeDirection d = edge.direction;
    if (!from_bound && d != EdgeDirection::Both) {
      d = d == EdgeDirection::Outgoing ? EdgeDirection::Incoming : EdgeDirection::Outgoing;
    }
    return d;
  }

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

  // A hop that reads an edge's candidate source: a planned hop (sort 1)
  // or a restart (sort 2).
  static Hop source_hop(const AnchorSourceScore& s, uint64_t e, uint8_t cls, uint64_t uncapped, uint64_t capped,
                        uint8_t hub_risk, uint8_t sort) {
    Hop h;
    h.cls = cls;
    h.uncapped = uncapped;
    h.known = s.estimated_candidates.has_value();
    h.capped = capped;
    h.confidence = s.confidence;
    h.hub_risk = hub_risk;
    h.coverage = 2;
    h.rank = s.source_rank;
    h.edge = e;
    h.sort = sort;
    h.kind = EdgeSourceKind::EdgeCandidateSource;
    return h;
  }

  // The stored adjacency of an alias's explicit ids (keys resolved to ids
  // included): what expanding them reads, from the sources' own counts
  // rather than the label-wide fan-out statistics, which a single hub
  // inflates for every node.
  const SourceAdjacencyCount& pinned_adjacency(uint64_t e, bool from_bound, EdgeDirection d,
                                               const std::vector<NodeId>& ids) {
    std::optional<SourceAdjacencyCount>& slot = pinned_cache[2 * e + (from_bound ? 1 : 0)];
    if (slot) return *slot;
    std::vector<NodeId> sorted(ids);
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    slot = source_adjacency_count(*view.sources, sorted, d, query.edges[e].label_ids);
    return *slot;
  }

  // What an adjacency hop over edge `e` from its bound side reads, whatever
  // the frontier: its HopBasis, weighed once per (edge, side); a
  // simulation asks again at every step.
  const HopBasis& hop_basis(uint64_t e, bool from_bound, uint64_t fi, uint64_t ti) {
    std::optional<HopBasis>& slot = basis_cache[2 * e + (from_bound ? 1 : 0)];
    if (!slot) slot = weigh_hop_basis(e, from_bound, fi, ti);
    return *slot;
  }

  HopBasis weigh_hop_basis(uint64_t e, bool from_bound, uint64_t fi, uint64_t ti) {
    const ResolvedEdgePattern& edge = query.edges[e];
    const EdgeDirection d = stored_direction(edge, from_bound);
    PlannerStatsDirection direction_list[2];
    size_t direction_count = 0;
    if (d == EdgeDirection::Outgoing || d == EdgeDirection::Both) {
      direction_list[direction_count++] = PlannerStatsDirection::Outgoing;
    }
    if (d == EdgeDirection::Incoming || d == EdgeDirection::Both) {
      direction_list[direction_count++] = PlannerStatsDirection::Incoming;
    }
    const std::span<const PlannerStatsDirection> directions(direction_list, direction_count);
    const std::vector<NodeId>& frontier_ids = query.nodes[from_bound ? fi : ti].query.ids;

    uint64_t average = 0, p99 = 0, maximum = 0;
    // The most edges the hop can read, whatever its frontier: every edge of
    // its labels and directions; unknown while a direction lacks statistics.
    std::optional<uint64_t> reach = memtable_edge_total;
    uint8_t staleness = 0, hub = 0, coverage = 0;
    for (PlannerStatsDirection dir : directions) {
      std::optional<FanoutRead> read;
      if (edge.label_ids) {
        FanoutRead sum;
        bool all = true;
        for (LabelId l : *edge.label_ids) {
          const std::optional<FanoutRead> one = fanout_stats(dir, l, 1, 0, frontier_ids);
          if (!one) {
            all = false;
            break;
          }
          sum.average = saturating_add(sum.average, one->average);
          sum.p99 = saturating_add(sum.p99, one->p99);
          sum.maximum = saturating_add(sum.maximum, one->maximum);
          sum.total = saturating_add(sum.total, one->total);
          sum.staleness = std::max(sum.staleness, one->staleness);
          sum.hub_risk = std::max(sum.hub_risk, one->hub_risk);
          sum.incomplete = std::max(sum.incomplete, one->incomplete);
        }
        read = all && !edge.label_ids->empty() ? std::optional<FanoutRead>(sum)
                                               : fanout_stats(dir, std::nullopt, 3, 1, frontier_ids);
      } else {
        read = fanout_stats(dir, std::nullopt, 1, 0, frontier_ids);
      }
      if (!read) {
        staleness = std::max<uint8_t>(staleness, 4);
        hub = 3;
        coverage = 2;
        reach.reset();
        continue;
      }
      if (reach) reach = saturating_add(*reach, read->total);
      average = saturating_add(average, read->average);
      p99 = saturating_add(p99, read->p99);
      maximum = saturating_add(maximum, read->maximum);
      staleness = std::max(staleness, read->staleness);
      hub = std::max(hub, read->hub_risk);
      coverage = std::max(coverage, read->incomplete);
    }
    const bool post_filter = edge.filter.kind != FilterKind::AlwaysTrue;
    const uint8_t downgrades = (post_filter ? 1 : 0) + (at_epoch ? 1 : 0) + (prune_policies ? 1 : 0);
    uint64_t fanout = 0;
    if (average != 0 || p99 != 0 || maximum != 0) {
      switch (hub) {
        case 0: fanout = std::max<uint64_t>(average, 1); break;
        case 1: fanout = saturating_add(std::max(average, p99), maximum / 4); break;
        case 2: fanout = saturating_add(std::max(average, p99), maximum / 2); break;
        default: fanout = kUnknownFrontier; break;
      }
    }
    if (!frontier_ids.empty() && view.sources) {
      const SourceAdjacencyCount& pinned = pinned_adjacency(e, from_bound, d, frontier_ids);
      if (!pinned.unreadable) {
        // Rows bound to pinned nodes fan out by their mean stored degree.
        const uint64_t n = std::max<uint64_t>(frontier_ids.size(), 1);
        fanout = std::max<uint64_t>(pinned.count / n + (pinned.count % n != 0 ? 1 : 0), 1);
        hub = 0;
        coverage = 0;
        staleness = pinned.memtables_exact ? 0 : 1;
      }
    }
    HopBasis b;
    b.fanout = fanout;
    b.reach = reach;
    b.confidence = static_cast<uint8_t>(std::min(staleness + downgrades, 4));
    b.hub = hub;
    b.coverage = coverage;
    b.post_filter = post_filter;
    return b;
  }

  // The rows a hop into a far alias pinned by ids can yield: each is one
  // of the pinned nodes' own edges toward the bound side, so up to their
  // stored adjacency, at most the `next` edges the hop reads. The far
  // alias's share of its label alone would price a hub it pins as an
  // average node, and a walk that reaches it late (after a label scan
  // of the near side) far too cheaply. 0 when the far alias pins nothing
  // or its adjacency cannot be read.
  uint64_t pinned_far_rows(uint64_t e, bool from_bound, uint64_t far, uint64_t next) {
    const std::vector<NodeId>& ids = query.nodes[far].query.ids;
    if (ids.empty() || !view.sources) return 0;
    const bool far_is_from = !from_bound;
    const SourceAdjacencyCount& pinned =
        pinned_adjacency(e, far_is_from, stored_direction(query.edges[e], far_is_from), ids);
    return pinned.unreadable ? 0 : std::min(pinned.count, next);
  }

  Hop adjacency_hop(uint64_t e, bool from_bound, bool to_bound, uint64_t fi, uint64_t ti, uint64_t frontier) {
    const HopBasis& b = hop_basis(e, from_bound, fi, ti);
    const uint64_t fanout = b.fanout;
    const std::optional<uint64_t>& reach = b.reach;
    const bool post_filter = b.post_filter;
    Hop h;
    h.confidence = b.confidence;
    uint64_t next = saturating_mul(frontier, fanout);
    if (reach) next = std::min(next, std::max<uint64_t>(*reach, 1));
    const uint64_t far = from_bound ? ti : fi;
    const bool far_bound = from_bound && to_bound;
    uint64_t selected = next;
    if (selectivity[far] && selectivity[far]->second != 0) {
      const auto [matching, total] = *selectivity[far];
      // ceil(next x matching / total), at least 1, at most next.
      const unsigned __int128 product = static_cast<unsigned __int128>(next) * matching;
      const unsigned __int128 q = (product + total - 1) / total;
      const uint64_t share = q > next ? next : static_cast<uint64_t>(q);
      selected = std::min(std::max<uint64_t>(share, 1), next);
    }
    if (!far_bound) selected = std::max(selected, pinned_far_rows(e, from_bound, far, next));
    h.cls = far_bound ? 0 : 1;
    h.uncapped = post_filter ? saturating_add(next, selected) : selected;
    h.capped = far_bound ? frontier : std::min(h.uncapped, kFrontierCap);
    h.known = b.coverage == 0;
    h.hub_risk = b.hub;
    h.coverage = b.coverage;
    h.rank = 2;
    h.edge = e;
    h.sort = 0;
    h.kind = EdgeSourceKind::EndpointAdjacency;
    return h;
  }

  // A segment's edges by the nodes they touch, and its restarts: the edges
  // with an unbound source, in the order of the hop each offers while
  // neither of its ends is bound (a hop that no step changes). Built once
  // per segment for every anchor's simulation.
  struct SegmentIndex {
    std::vector<std::vector<uint64_t>> incident;  // by node index
    std::vector<std::pair<Hop, uint64_t>> restarts;
  };

  Result<SegmentIndex> index_segment(const std::vector<uint64_t>& segment) {
    SegmentIndex x;
    x.incident.resize(query.nodes.size());
    for (uint64_t e : segment) {
      const auto [fi, ti] = VS_TRY(ends(e));
      x.incident[fi].push_back(e);
      if (ti != fi) x.incident[ti].push_back(e);
      if (unbound[e]) x.restarts.emplace_back(restart_hop(e), e);
    }
    std::sort(x.restarts.begin(), x.restarts.end(),
              [](const auto& a, const auto& b) { return a.first.key() < b.first.key(); });
    return x;
  }

  Hop restart_hop(uint64_t e) const {
    const std::optional<uint64_t> est = unbound[e]->score.estimated_candidates;
    const uint64_t uncapped = est ? std::max<uint64_t>(*est, 1) : kUnknownFrontier;
    return source_hop(unbound[e]->score, e, 2, uncapped, std::min(uncapped, kFrontierCap), 3, 2);
  }

  // The best hop over edge `e`, one end or both bound, at `frontier`: its
  // adjacency, or its planned source where that ranks first. Absent on an
  // error only.
  Result<Hop> touching_hop(uint64_t e, bool fb, bool tb, uint64_t fi, uint64_t ti, uint64_t frontier) {
    Hop best = adjacency_hop(e, fb, tb, fi, ti, frontier);
    const std::optional<EdgeSourcePlan>* planned = VS_TRY(hop_source(e, fb, tb, fi, ti, best.uncapped));
    if (planned == nullptr) return best;
    if (!*planned) planned = &unbound[e];
    if (!*planned) return best;
    const AnchorSourceScore& s = (*planned)->score;
    const std::optional<uint64_t> est = s.estimated_candidates;
    const uint64_t uncapped = est ? saturating_add(saturating_mul(2, std::max<uint64_t>(*est, 1)), s.work)
                                  : saturating_add(kUnknownPlannedCost, s.work);
    const uint64_t capped =
        fb && tb ? frontier : std::min(est ? std::max<uint64_t>(*est, 1) : kUnknownFrontier, kFrontierCap);
    const Hop source = source_hop(s, e, fb && tb ? 0 : 1, uncapped, capped, 0, 1);
    return source.key() < best.key() ? source : best;
  }

  // One greedy walk's state: the nodes and edges bound, the edges with a
  // bound end, and the hops weighed at the current frontier.
  struct AnchorWalk {
    Planner& planner;
    const SegmentIndex& index;
    IndexSet bound_nodes;
    IndexSet bound_edges;
    IndexSet touched;
    std::vector<uint64_t> touching;  // edges with a bound end, bound ones dropped as met
    // Edges already touching whose other end a step binds: they close, and
    // are weighed again.
    std::vector<uint64_t> reopened;
    Work w;
    uint64_t frontier = 0;
    // The one-end hops weighed at `ready_frontier`, least key on top. While
    // the frontier holds, only the edges a step touched are weighed again;
    // an entry whose edge has since been bound or closed is dropped when met.
    std::vector<Hop> ready;
    std::optional<uint64_t> ready_frontier;
    std::vector<Hop> closing;
    size_t next_restart = 0;
    size_t dirty_from = 0;  // touching[dirty_from..] were touched since the last weighing

    static bool after(const Hop& a, const Hop& b) { return b.key() < a.key(); }

    void bind_node(uint64_t n) {
      if (bound_nodes.contains(n)) return;
      bound_nodes.insert(n);
      for (uint64_t e : index.incident[n]) {
        if (bound_edges.contains(e)) continue;
        if (touched.contains(e)) {
          reopened.push_back(e);
          continue;
        }
        touched.insert(e);
        touching.push_back(e);
      }
    }

    Result<void> take(const Hop& best) {
      GraphRowAlternativeCost& c = w.cost;
      c.cost_work = saturating_add(c.cost_work, best.uncapped);
      if (best.capped >= kFrontierCap) c.frontier_capped = true;
      frontier = std::min(best.capped, kFrontierCap);
      if (best.sort == 0) {
        c.confidence_rank = std::max(c.confidence_rank, best.confidence);
        c.hub_risk_rank = std::max(c.hub_risk_rank, best.hub_risk);
        if (best.hub_risk == 2) c.stale_risk_rank = 1;
      }
      if (!best.known) c.fanout_complete = false;
      bound_edges.insert(best.edge);
      const auto [best_from, best_to] = VS_TRY(planner.ends(best.edge));
      bind_node(best_from);
      bind_node(best_to);
      w.order.push_back(best.edge);
      w.hops.emplace_back(best.edge, static_cast<uint8_t>(best.kind));
      return {};
    }

    Result<void> weigh(uint64_t e) {
      const auto [fi, ti] = VS_TRY(planner.ends(e));
      const Hop h =
          VS_TRY(planner.touching_hop(e, bound_nodes.contains(fi), bound_nodes.contains(ti), fi, ti, frontier));
      if (h.cls == 0) {
        closing.push_back(h);
      } else {
        ready.push_back(h);
        std::push_heap(ready.begin(), ready.end(), after);
      }
      return {};
    }

    // Every touching edge weighed afresh when the frontier moved; else only
    // the edges a newly bound node touches: newly touching, or closed.
    Result<void> weigh_touching() {
      closing.clear();
      if (ready_frontier != frontier) {
        ready.clear();
        size_t kept = 0;
        for (uint64_t e : touching) {
          if (bound_edges.contains(e)) continue;
          touching[kept++] = e;
          VS_TRY(weigh(e));
        }
        touching.resize(kept);
        ready_frontier = frontier;
      } else {
        for (size_t i = dirty_from; i < touching.size(); ++i) {
          if (!bound_edges.contains(touching[i])) VS_TRY(weigh(touching[i]));
        }
        for (uint64_t e : reopened) {
          if (!bound_edges.contains(e)) VS_TRY(weigh(e));
        }
      }
      reopened.clear();
      dirty_from = touching.size();
      return {};
    }

    // The least of the ready hops still open and the first restart still
    // untouched; none when neither is left.
    Result<std::optional<Hop>> best_hop() {
      std::optional<Hop> best;
      while (!ready.empty()) {
        const Hop& top = ready.front();
        const auto [fi, ti] = VS_TRY(planner.ends(top.edge));
        if (!bound_edges.contains(top.edge) && !(bound_nodes.contains(fi) && bound_nodes.contains(ti))) {
          best = top;
          break;
        }
        std::pop_heap(ready.begin(), ready.end(), after);
        ready.pop_back();
      }
      while (next_restart < index.restarts.size() && (bound_edges.contains(index.restarts[next_restart].second) ||
                                                      touched.contains(index.restarts[next_restart].second))) {
        ++next_restart;
      }
      if (next_restart < index.restarts.size()) {
        const Hop& h = index.restarts[next_restart].first;
        if (!best || h.key() < best->key()) best = h;
      }
      return best;
    }
  };

  // The greedy walk from an anchor: at each step the hop of least key
  // over the edges not yet bound. Only the edges that touch a bound node
  // are weighed afresh at a step; the first restart still untouched stands
  // for all the others. Hops that close an edge between two bound nodes
  // rank before every other and keep the frontier, so a run of them is
  // taken at once, in key order, as single steps would take them.
  Result<Work> estimate_anchor_work(const std::vector<uint64_t>& segment, const SegmentIndex& index,
                                    std::initializer_list<uint64_t> nodes_bound,
                                    std::initializer_list<uint64_t> edges_bound, const AnchorSourceScore& score,
                                    uint64_t initial_frontier, std::vector<uint64_t> order,
                                    std::vector<std::pair<uint64_t, uint8_t>> hops) {
    AnchorWalk walk{.planner = *this,
                    .index = index,
                    .bound_nodes = IndexSet(query.nodes.size(), {}),
                    .bound_edges = IndexSet(query.edges.size(), edges_bound),
                    .touched = IndexSet(query.edges.size(), {})};
    for (uint64_t n : nodes_bound) walk.bind_node(n);
    Work& w = walk.w;
    w.order = std::move(order);
    w.hops = std::move(hops);
    w.score = score;
    GraphRowAlternativeCost& c = w.cost;
    walk.frontier = std::min(initial_frontier, kFrontierCap);
    c.frontier_capped = initial_frontier > kFrontierCap - 1;
    c.cost_work = score.work;
    c.source_rank = score.source_rank;
    while (walk.bound_edges.size() < segment.size()) {
      VS_TRY(walk.weigh_touching());
      if (!walk.closing.empty()) {
        std::sort(walk.closing.begin(), walk.closing.end(),
                  [](const Hop& a, const Hop& b) { return a.key() < b.key(); });
        for (const Hop& h : walk.closing) VS_TRY(walk.take(h));
        continue;
      }
      const std::optional<Hop> best = VS_TRY(walk.best_hop());
      if (!best) break;
      VS_TRY(walk.take(*best));
    }
    for (uint64_t e : segment) {
      if (walk.bound_edges.contains(e)) continue;
      c.cost_work = saturating_add(c.cost_work, kUnknownFrontier);
      c.fanout_complete = false;
      w.order.push_back(e);
      w.hops.emplace_back(e, static_cast<uint8_t>(fallback_kind(query.edges[e], unbound[e].has_value())));
    }
    c.simulated_frontier = walk.frontier;
    return std::move(w);
  }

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

  // `detail` is called only when explaining.
  template <typename Detail>
  void reject(Weighing& w, GraphRowAlternativeKind kind, const Detail& detail) const {
    if (explain) w.records.push_back(GraphRowPlanAlternative{kind, detail(), std::nullopt, false, {}, {}});
  }

  // What a walk from node `i` starts from; null, with a rejection record
  // when explaining, when the node cannot anchor.
  std::optional<AnchorSourceScore> node_anchor_score(Weighing& w, uint64_t i) const {
    const ResolvedNodePattern& n = query.nodes[i];
    const NodeCandidate& cand = nodes[i];
    const uint64_t m = w.m;
    if (query.seeded(i)) return seeded_anchor_score();
    if (!node_plannable(n.query)) {
      reject(w, GraphRowAlternativeKind::RejectedNodeAnchor,
             [&] { return fmt::format("segment={}; alias={}; reason=no legal initial candidate source", m, n.alias); });
      return std::nullopt;
    }
    if (cand.error) {
      reject(w, GraphRowAlternativeKind::RejectedNodeAnchor,
             [&] { return fmt::format("segment={}; alias={}; reason={}", m, n.alias, *cand.error); });
      return std::nullopt;
    }
    if (!cand.plan) {
      reject(w, GraphRowAlternativeKind::RejectedNodeAnchor,
             [&] { return fmt::format("segment={}; alias={}; reason=no cached node anchor plan", m, n.alias); });
      return std::nullopt;
    }
    const PlanScore ps = plan_node_score(cand.plan->root);
    const std::optional<uint64_t> est = estimate_node_plan_candidates(cand.plan->root).count;
    return AnchorSourceScore{ps.work,       est, ps.estimate_kind, ps.confidence, ps.staleness, ps.access_family,
                             ps.source_rank, ps.shape_key};
  }

  // An alias the incoming rows bind reads no source: its candidates are
  // the ids the rows hold, as many as they are (unknown to planning, which
  // sees no row), and every other anchor would be joined with each row.
  static AnchorSourceScore seeded_anchor_score() {
    AnchorSourceScore s;
    s.work = 1;
    s.materialization = 1;
    s.shape_key = "seeded";
    return s;
  }

  Result<void> walk_node_anchor(Weighing& w, uint64_t i, const AnchorSourceScore& score) {
    const ResolvedNodePattern& n = query.nodes[i];
    const std::optional<uint64_t> est = score.estimated_candidates;
    Work work = VS_TRY(
        estimate_anchor_work(w.segment, w.index, {i}, {}, score, est ? std::max<uint64_t>(*est, 1) : 1, {}, {}));
    Ranked r{std::move(work), w.records.size(),
             GraphRowInitialDriver{GraphRowInitialDriver::Tag::NodeAnchor, {}, i, n.alias}};
    if (explain) {
      r.work.cost.canonical_key = canonical_key(r.driver);
      w.records.emplace_back().kind = GraphRowAlternativeKind::NodeAnchor;
      w.records.back().detail = fmt::format("segment={}; alias={}", w.m, n.alias);
      if (query.seeded(i)) {
        w.records.back().source = GraphRowAnchorSource{std::nullopt, std::nullopt, std::nullopt, {}, true};
      } else {
        w.records.back().source =
            GraphRowAnchorSource{nodes[i].plan->root, est, std::nullopt, nodes[i].plan->warnings, false};
      }
    }
    w.costed.push_back(std::move(r));
    return {};
  }

  Result<void> weigh_node_anchor(Weighing& w, uint64_t i) {
    const std::optional<AnchorSourceScore> score = node_anchor_score(w, i);
    if (!score) return {};
    return walk_node_anchor(w, i, *score);
  }

  Result<void> weigh_edge_anchor(Weighing& w, uint64_t e) {
    if (!unbound[e]) {
      reject(w, GraphRowAlternativeKind::RejectedEdgeAnchor, [&] {
        return fmt::format(
            "segment={}; edge={}; reason=no legal unbound edge candidate source without full scan opt-in", w.m,
            edge_name(query.edges[e]));
      });
      return {};
    }
    return walk_edge_anchor(w, e);
  }

  Result<void> walk_edge_anchor(Weighing& w, uint64_t e) {
    const ResolvedEdgePattern& edge = query.edges[e];
    const std::string name = edge_name(edge);
    const EdgeSourcePlan& src = *unbound[e];
    const auto [fi, ti] = VS_TRY(ends(e));
    const std::optional<uint64_t> est = src.score.estimated_candidates;
    Work work = VS_TRY(estimate_anchor_work(w.segment, w.index, {fi, ti}, {e}, src.score,
                                            est ? std::max<uint64_t>(*est, 1) : 1, {e},
                                            {{e, static_cast<uint8_t>(anchor_edge_kind(edge))}}));
    Ranked r{std::move(work), w.records.size(),
             GraphRowInitialDriver{GraphRowInitialDriver::Tag::EdgeAnchor, {}, e, name}};
    if (explain) {
      r.work.cost.canonical_key = canonical_key(r.driver);
      w.records.emplace_back().kind = GraphRowAlternativeKind::EdgeAnchor;
      w.records.back().detail = fmt::format("segment={}; edge={}", w.m, name);
      w.records.back().source = GraphRowAnchorSource{std::nullopt, std::nullopt, src.explain, src.warnings, false};
    }
    w.costed.push_back(std::move(r));
    return {};
  }

  // Without explain only the chosen anchor is wanted. A walk only adds to
  // its anchor's own work, and that sum is the first thing ranked, so an
  // anchor whose own work already exceeds the cost of a walk taken ranks
  // after it whatever its walk finds: the anchors are walked cheapest
  // first, up to the first such one. (The least ranked anchor is unique:
  // the keys break every tie.)
  Result<void> weigh_cheapest(Weighing& w, const IndexSet& candidates) {
    struct Pending {
      uint64_t floor = 0;
      bool edge = false;
      uint64_t index = 0;
      AnchorSourceScore score;
    };
    std::vector<Pending> pending;
    pending.reserve(query.nodes.size() + w.segment.size());
    for (uint64_t i = 0; i < query.nodes.size(); ++i) {
      if (!candidates.empty() && !candidates.contains(i)) continue;
      if (std::optional<AnchorSourceScore> s = node_anchor_score(w, i)) {
        pending.push_back({s->work, false, i, std::move(*s)});
      }
    }
    for (uint64_t e : w.segment) {
      if (unbound[e]) pending.push_back({unbound[e]->score.work, true, e, {}});
    }
    if (pending.size() > 1) {
      std::stable_sort(pending.begin(), pending.end(),
                       [](const Pending& a, const Pending& b) { return a.floor < b.floor; });
    }
    std::optional<uint64_t> least;
    for (const Pending& p : pending) {
      if (least && p.floor > *least) break;
      VS_TRY(p.edge ? walk_edge_anchor(w, p.index) : walk_node_anchor(w, p.index, p.score));
      const uint64_t cost = w.costed.back().work.cost.cost_work;
      least = least ? std::min(*least, cost) : cost;
    }
    return {};
  }

  // No legal anchor: the segment's edges in query order.
  GroupResult fallback_group(Weighing& w, GroupResult out) const {
    out.segment.driver = GraphRowInitialDriver::empty_row(std::string(kQueryOrderFallbackReason));
    for (uint64_t e : w.segment) {
      out.segment.edges.push_back(e);
      out.assignments.emplace_back(e, static_cast<uint8_t>(fallback_kind(query.edges[e], unbound[e].has_value())));
    }
    if (explain) {
      out.alternatives = std::move(w.records);
      out.alternatives.push_back(GraphRowPlanAlternative{
          GraphRowAlternativeKind::DeterministicFallback,
          fmt::format("segment={}; no legal early node or edge anchor; execution keeps query-order required edges "
                      "and will enforce normal full-scan/cap rules",
                      w.m),
          "decision=chosen_deterministic_fallback", true, {}, {}});
    }
    return out;
  }

  // The cheapest anchor drives; explaining, every costed record gets its
  // cost and decision.
  GroupResult chosen_group(Weighing& w, GroupResult out) const {
    // Without explain the cheapest-first walk mostly costs one anchor,
    // which needs no sort (and no buffer for one).
    if (w.costed.size() > 1) {
      std::stable_sort(w.costed.begin(), w.costed.end(),
                       [](const Ranked& a, const Ranked& b) { return compare_ranked(a, b).second < 0; });
    }
    Ranked& chosen = w.costed.front();
    out.segment.driver = chosen.driver;
    // The explain records below read the costs only.
    out.segment.edges = std::move(chosen.work.order);
    out.assignments = std::move(chosen.work.hops);
    if (explain) {
      for (size_t i = 0; i < w.costed.size(); ++i) {
        GraphRowPlanAlternative& rec = w.records[w.costed[i].record];
        rec.cost = w.costed[i].work.cost;
        rec.chosen = i == 0;
        rec.decision = i == 0 ? std::string("decision=chosen_lowest_cost_or_deterministic_tie_breaker")
                              : fmt::format("decision=rejected_by={}",
                                            rejected_by(compare_ranked(w.costed[i], w.costed[0]).first));
      }
      out.alternatives = std::move(w.records);
    }
    return out;
  }

  Result<GroupResult> rank(const std::vector<uint64_t>& segment, uint64_t m) {
    const SegmentIndex index = VS_TRY(index_segment(segment));
    IndexSet candidates(query.nodes.size(), {});
    for (uint64_t e : segment) {
      const auto [fi, ti] = VS_TRY(ends(e));
      candidates.insert(fi);
      candidates.insert(ti);
    }
    Weighing w{segment, index, m, {}, {}};
    // One per node and edge of the segment at most, as the query holds them.
    w.costed.reserve(query.nodes.size() + segment.size());
    if (explain) {
      for (uint64_t i = 0; i < query.nodes.size(); ++i) {
        if (!candidates.empty() && !candidates.contains(i)) continue;
        VS_TRY(weigh_node_anchor(w, i));
      }
      for (uint64_t e : segment) VS_TRY(weigh_edge_anchor(w, e));
    } else {
      VS_TRY(weigh_cheapest(w, candidates));
    }

    GroupResult out;
    out.segment.segment_id = m;
    if (m < query.required_segments.size()) out.segment.barriers_before = query.required_segments[m].preceding_pieces;
    if (w.costed.empty()) return fallback_group(w, std::move(out));
    return chosen_group(w, std::move(out));
  }
};

}  // namespace

std::string GraphRowInitialDriver::text() const {
  switch (tag) {
    case Tag::EmptyBindingRow: return fmt::format("EmptyBindingRow({})", reason);
    case Tag::NodeAnchor: return fmt::format("NodeAnchor(alias={}, index={})", name, index);
    case Tag::EdgeAnchor: return fmt::format("EdgeAnchor(edge={}, index={})", name, index);
  }
  return {};
}

std::string_view graph_row_alternative_kind_name(GraphRowAlternativeKind kind) {
  switch (kind) {
    case GraphRowAlternativeKind::NodeAnchor: return "NodeAnchor";
    case GraphRowAlternativeKind::EdgeAnchor: return "EdgeAnchor";
    case GraphRowAlternativeKind::RejectedNodeAnchor: return "RejectedNodeAnchor";
    case GraphRowAlternativeKind::RejectedEdgeAnchor: return "RejectedEdgeAnchor";
    case GraphRowAlternativeKind::DeterministicFallback: return "DeterministicFallback";
  }
  return "DeterministicFallback";
}

std::string GraphRowAlternativeCost::text() const {
  return fmt::format(
      "cost_work={}; simulated_frontier={}; fanout_complete={}; confidence_rank={}; stale_risk_rank={}; "
      "hub_risk_rank={}; frontier_capped={}; source_rank={}; canonical_key={}",
      cost_work, simulated_frontier, fanout_complete, confidence_rank, stale_risk_rank, hub_risk_rank,
      frontier_capped, source_rank, canonical_key);
}

std::vector<std::string> assess_fanout_confidence(const ReadView& view, std::optional<int64_t> at_epoch) {
  std::vector<std::string> notes;
  const PublishedReadSources* published = view.sources ? view.sources->published.get() : nullptr;
  if (view.sources && memtables_edge_count(*view.sources) != 0) {
    notes.emplace_back(
        "fanout confidence downgraded because active/immutable memtables are not represented by immutable adjacency "
        "rollups");
  }
  const PlannerStatsSnapshot* stats = published ? published->planner_stats.get() : nullptr;
  if (!stats || stats->adjacency_stats.empty()) {
    notes.emplace_back(
        "missing fanout stats; deterministic legal-source tie-breakers preserve query correctness and logical order");
  } else {
    for (const auto& [key, m] : stats->adjacency_stats) {
      if (!m.coverage.unknown_segments.empty() || !m.coverage.uncovered_segments.empty()) {
        notes.emplace_back("stale or partial adjacency stats coverage; fanout estimates are advisory and downgraded");
        break;
      }
    }
  }
  if (at_epoch || (published && !published->prune_policies.empty())) {
    notes.emplace_back(
        "temporal/prune active state downgrades fanout confidence; final visibility verification remains "
        "authoritative");
  }
  return notes;
}

namespace {

// Node candidates, each planned once: with edges, only the nodes they
// touch can anchor or be weighed. The nodes of an optional group's query
// include every outer one, so planning those again in each group would
// grow with the groups times the nodes.
// A node pattern without ids plans alike in every call of its shape: no
// key of it is resolved per call (a key that finds nothing leaves the
// pattern always false instead).
bool shape_plans_node(const NormalizedNodeQuery& q) {
  return q.ids.empty() && q.keys.empty() && q.filter.kind != FilterKind::AlwaysFalse;
}

Result<void> plan_node_candidates(Planner& p, const GraphRowEdgeSourceMemo::Entry* kept) {
  const ResolvedGraphRowQuery& query = p.query;
  const ReadView& view = p.view;
  const GraphRowOptions& options = p.options;
  p.nodes.resize(query.nodes.size());
  std::vector<uint8_t> touched(query.nodes.size(), query.edges.empty() ? 1 : 0);
  for (uint64_t e = 0; e < query.edges.size(); ++e) {
    const auto [fi, ti] = VS_TRY(p.ends(e));
    touched[fi] = 1;
    touched[ti] = 1;
  }
  bool any_known = false;
  for (size_t i = 0; i < query.nodes.size(); ++i) {
    // A seeded alias's candidates are the incoming rows' ids: nothing to plan.
    if (touched[i] == 0 || query.seeded(i) || !node_plannable(query.nodes[i].query)) continue;
    NodeCandidate& c = p.nodes[i];
    c.planned = true;
    // The limit leaves the shape test alone: a kept plan needs no copy of
    // the node's query.
    const bool from_shape = kept != nullptr && shape_plans_node(query.nodes[i].query) &&
                            i < kept->node_plans.size() && kept->node_plans[i].has_value();
    const auto plan_own = [&] {
      NormalizedNodeQuery q = query.nodes[i].query;
      q.limit = saturating_add(options.max_intermediate_bindings, 1);
      return plan_node_query(view, q);
    };
    Result<NodeQueryPlan> r = from_shape ? Result<NodeQueryPlan>(*kept->node_plans[i]) : plan_own();
    if (!r) {
      c.error = r.error().message();
      continue;
    }
    ++p.counters.node_legal_universe_sources;
    c.count = estimate_node_plan_candidates(r->root).count;
    any_known = any_known || c.count.has_value();
    c.plan = std::move(*r);
  }
  const std::optional<uint64_t> total = any_known ? estimate_full_scan_candidates(view).count : std::nullopt;
  p.selectivity.resize(query.nodes.size());
  for (size_t i = 0; i < query.nodes.size(); ++i) {
    const NodeCandidate& c = p.nodes[i];
    if (query.nodes[i].query.filter.kind == FilterKind::AlwaysFalse || !c.plan || !c.count || !total) continue;
    if (*c.count < *total) p.selectivity[i] = std::make_pair(*c.count, *total);
  }

  return {};
}

// The one thing of a view that changes under it: an index statement's
// removal of memtable postings in place, after which the sources would
// plan without them.
bool postings_intact(const ReadView& view) { return view.sources && memtable_postings_intact(*view.sources); }

// The shape's memo entry when it was planned over this view with the same
// options, else null.
std::shared_ptr<const GraphRowEdgeSourceMemo::Entry> serving_entry(const Planner& p,
                                                                   const GraphRowEdgeSourceMemo* memo) {
  if (memo == nullptr) return nullptr;
  std::shared_ptr<const GraphRowEdgeSourceMemo::Entry> kept = memo->entry.load(std::memory_order_acquire);
  const ReadView& view = p.view;
  const GraphRowOptions& options = p.options;
  if (kept && postings_intact(view) && kept->plans.size() == p.query.edges.size() &&
      kept->node_plans.size() == p.query.nodes.size() && kept->limit == options.max_frontier &&
      kept->node_limit == options.max_intermediate_bindings && kept->full_scan == options.allow_full_scan &&
      kept->explain == p.explain && kept->view.same_as(view)) {
    return kept;
  }
  return nullptr;
}

// Each required edge's own source, once: from the shape's memo entry when
// one serves.
Result<void> plan_unbound_edge_sources(Planner& p, const GraphRowEdgeSourceMemo::Entry* kept) {
  if (kept != nullptr) {
    p.unbound = kept->plans;
    return {};
  }
  for (const ResolvedEdgePattern& e : p.query.edges) {
    p.unbound.push_back(VS_TRY(
        plan_graph_row_edge_source(p.view, p.options.max_frontier, p.options.allow_full_scan, e, {}, {}, p.explain)));
  }
  return {};
}

// Keeps what this planning made for the next call of the shape. Removals
// only ever grow: intact now, the sources were planned with the postings
// throughout.
void keep_shape_plans(const Planner& p, GraphRowEdgeSourceMemo& memo) {
  if (!postings_intact(p.view)) return;
  GraphRowEdgeSourceMemo::Entry e{PlannedViewObjects::of(p.view), p.options.max_frontier, p.options.allow_full_scan,
                                  p.explain, p.unbound, {}, p.options.max_intermediate_bindings};
  e.node_plans.reserve(p.nodes.size());
  for (size_t i = 0; i < p.nodes.size(); ++i) {
    const NodeCandidate& c = p.nodes[i];
    const bool shaped = c.plan && shape_plans_node(p.query.nodes[i].query);
    e.node_plans.push_back(shaped ? c.plan : std::nullopt);
  }
  memo.entry.store(std::make_shared<const GraphRowEdgeSourceMemo::Entry>(std::move(e)), std::memory_order_release);
}

}  // namespace

Result<GraphRowPhysicalPlan> plan_graph_row_anchor(const ReadView& view, const GraphRowOptions& options,
                                                   std::optional<int64_t> at_epoch,
                                                   const ResolvedGraphRowQuery& query, bool explain,
                                                   GraphRowEdgeSourceMemo* edge_sources) {
  Planner p{view, options, at_epoch, query, explain, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, false, false};
  p.hop_cache.assign(3 * query.edges.size(), nullptr);
  p.hop_deferred.assign(3 * query.edges.size(), 0);
  p.label_counts.resize(query.edges.size());
  p.pinned_cache.resize(2 * query.edges.size());
  p.ends_cache.resize(query.edges.size());
  p.basis_cache.resize(2 * query.edges.size());
  p.memtable_edge_total = view.sources ? memtables_edge_count(*view.sources) : 0;
  if (view.sources) {
    p.prune_policies = view.sources->published && !view.sources->published->prune_policies.empty();
  }
  GraphRowPhysicalPlan plan;
  const auto hand_over = [&] {
    plan.counters = p.counters;
    plan.unbound_edge_sources = std::move(p.unbound);
    plan.unbound_limit = options.max_frontier;
    plan.unbound_full_scan = options.allow_full_scan;
    plan.node_plans.reserve(p.nodes.size());
    for (NodeCandidate& c : p.nodes) plan.node_plans.push_back(std::move(c.plan));
    plan.node_plan_limit = saturating_add(options.max_intermediate_bindings, 1);
  };

  const std::shared_ptr<const GraphRowEdgeSourceMemo::Entry> kept = serving_entry(p, edge_sources);
  VS_TRY(plan_node_candidates(p, kept.get()));
  VS_TRY(plan_unbound_edge_sources(p, kept.get()));
  if (edge_sources != nullptr && !kept) keep_shape_plans(p, *edge_sources);

  if (query.edges.empty()) {
    if (query.nodes.size() == 1) {
      plan.initial_driver =
          GraphRowInitialDriver{GraphRowInitialDriver::Tag::NodeAnchor, {}, 0, query.nodes[0].alias};
    }
    plan.planner_notes = assess_fanout_confidence(view, at_epoch);
    hand_over();
    return plan;
  }

  std::vector<std::vector<uint64_t>> groups;
  for (const RequiredEdgeSegment& s : query.required_segments) groups.push_back(s.edges);
  if (groups.empty()) {
    groups.emplace_back();
    for (uint64_t e = 0; e < query.edges.size(); ++e) groups.back().push_back(e);
  }
  plan.edge_sources.assign(query.edges.size(), kEdgeSourceNotPlanned);
  for (uint64_t m = 0; m < groups.size(); ++m) {
    Planner::GroupResult g = VS_TRY(p.rank(groups[m], m));
    if (m == 0) plan.initial_driver = g.segment.driver;
    for (const auto& [e, kind] : g.assignments) {
      if (e < plan.edge_sources.size()) plan.edge_sources[e] = kind;
    }
    plan.physical_edge_order.insert(plan.physical_edge_order.end(), g.segment.edges.begin(), g.segment.edges.end());
    for (GraphRowPlanAlternative& a : g.alternatives) plan.alternatives.push_back(std::move(a));
    plan.required_segments.push_back(std::move(g.segment));
  }
  if (explain) plan.planner_notes = assess_fanout_confidence(view, at_epoch);
  hand_over();
  return plan;
}

}  // namespace velstrand::query
