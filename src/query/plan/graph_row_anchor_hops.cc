// What one hop of an anchor's walk costs: an adjacency hop priced by the
// fan-out statistics of its labels and directions (or, from nodes pinned
// by ids, by their own stored adjacency), against the edge's source
// planned for the bound endpoint ids, which is planned only where it may
// rank first. Each basis and source is weighed once per edge and side.
#include "query/plan/graph_row_anchor_planner.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "util/saturating.h"

namespace velstrand::query::anchor_planner {

const PlannerStatsSnapshot* Planner::stats() const {
  return view.sources && view.sources->published ? view.sources->published->planner_stats.get() : nullptr;
}

Result<uint64_t> Planner::node_of(const std::string& alias) const {
  auto it = query.node_index.find(alias);
  if (it == query.node_index.end()) {
    return Err(EngineError::invalid_operation(fmt::format("graph row edge references missing node alias '{}'", alias)));
  }
  return it->second;
}

// The node indexes of edge `e`'s ends, the from alias looked up first.
Result<std::pair<uint64_t, uint64_t>> Planner::ends(uint64_t e) {
  std::optional<std::pair<uint64_t, uint64_t>>& slot = ends_cache[e];
  if (!slot) {
    const uint64_t fi = VS_TRY(node_of(query.edges[e].from_alias));
    const uint64_t ti = VS_TRY(node_of(query.edges[e].to_alias));
    slot.emplace(fi, ti);
  }
  return *slot;
}

std::optional<FanoutRead> Planner::fanout_stats(PlannerStatsDirection direction, std::optional<LabelId> label,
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
Result<const std::optional<EdgeSourcePlan>*> Planner::hop_source(uint64_t e, bool from_bound, bool to_bound,
                                                                 uint64_t fi, uint64_t ti,
                                                                 uint64_t adjacency_uncapped) {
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
bool Planner::source_hop_loses(uint64_t e, bool from_bound, bool to_bound, const std::vector<NodeId>& ids,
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
EdgeDirection Planner::stored_direction(const ResolvedEdgePattern& edge, bool from_bound) {
  EdgeDirection d = edge.direction;
  if (!from_bound && d != EdgeDirection::Both) {
    d = d == EdgeDirection::Outgoing ? EdgeDirection::Incoming : EdgeDirection::Outgoing;
  }
  return d;
}

// A hop that reads an edge's candidate source: a planned hop (sort 1)
// or a restart (sort 2).
Planner::Hop Planner::source_hop(const AnchorSourceScore& s, uint64_t e, uint8_t cls, uint64_t uncapped,
                                 uint64_t capped, uint8_t hub_risk, uint8_t sort) {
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
const SourceAdjacencyCount& Planner::pinned_adjacency(uint64_t e, bool from_bound, EdgeDirection d,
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
const Planner::HopBasis& Planner::hop_basis(uint64_t e, bool from_bound, uint64_t fi, uint64_t ti) {
  std::optional<HopBasis>& slot = basis_cache[2 * e + (from_bound ? 1 : 0)];
  if (!slot) slot = weigh_hop_basis(e, from_bound, fi, ti);
  return *slot;
}

Planner::HopBasis Planner::weigh_hop_basis(uint64_t e, bool from_bound, uint64_t fi, uint64_t ti) {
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
uint64_t Planner::pinned_far_rows(uint64_t e, bool from_bound, uint64_t far, uint64_t next) {
  const std::vector<NodeId>& ids = query.nodes[far].query.ids;
  if (ids.empty() || !view.sources) return 0;
  const bool far_is_from = !from_bound;
  const SourceAdjacencyCount& pinned =
      pinned_adjacency(e, far_is_from, stored_direction(query.edges[e], far_is_from), ids);
  return pinned.unreadable ? 0 : std::min(pinned.count, next);
}

Planner::Hop Planner::adjacency_hop(uint64_t e, bool from_bound, bool to_bound, uint64_t fi, uint64_t ti,
                                    uint64_t frontier) {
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

Planner::Hop Planner::restart_hop(uint64_t e) const {
  const std::optional<uint64_t> est = unbound[e]->score.estimated_candidates;
  const uint64_t uncapped = est ? std::max<uint64_t>(*est, 1) : kUnknownFrontier;
  return source_hop(unbound[e]->score, e, 2, uncapped, std::min(uncapped, kFrontierCap), 3, 2);
}

// The best hop over edge `e`, one end or both bound, at `frontier`: its
// adjacency, or its planned source where that ranks first. Absent on an
// error only.
Result<Planner::Hop> Planner::touching_hop(uint64_t e, bool fb, bool tb, uint64_t fi, uint64_t ti, uint64_t frontier) {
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

}  // namespace velstrand::query::anchor_planner
