// The anchors of one required segment weighed and ranked: each legal node
// and edge anchor (a seeded alias from the ids its rows hold) walked and
// costed, cheapest first when not explaining; the least under the total
// order drives, else the query-order fallback; explaining, every record
// gets its cost and decision.
#include "query/plan/graph_row_anchor_planner.h"

#include <algorithm>

#include <fmt/format.h>

namespace velstrand::query::anchor_planner {

namespace {

std::string edge_name(const ResolvedEdgePattern& e) { return e.alias ? *e.alias : std::string("hidden-edge"); }

// The anchor's own first hop.
EdgeSourceKind anchor_edge_kind(const ResolvedEdgePattern& e) {
  if (!e.edge_ids.empty()) return EdgeSourceKind::ExplicitIds;
  if (edge_pattern_matches_nothing(e)) return EdgeSourceKind::EmptyResult;
  return EdgeSourceKind::EdgeCandidateSource;
}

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

}  // namespace

// `detail` is called only when explaining.
template <typename Detail>
void Planner::reject(Weighing& w, GraphRowAlternativeKind kind, const Detail& detail) const {
  if (explain) w.records.push_back(GraphRowPlanAlternative{kind, detail(), std::nullopt, false, {}, {}});
}

// What a walk from node `i` starts from; null, with a rejection record
// when explaining, when the node cannot anchor.
std::optional<AnchorSourceScore> Planner::node_anchor_score(Weighing& w, uint64_t i) const {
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
AnchorSourceScore Planner::seeded_anchor_score() {
  AnchorSourceScore s;
  s.work = 1;
  s.materialization = 1;
  s.shape_key = "seeded";
  return s;
}

Result<void> Planner::walk_node_anchor(Weighing& w, uint64_t i, const AnchorSourceScore& score) {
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

Result<void> Planner::weigh_node_anchor(Weighing& w, uint64_t i) {
  const std::optional<AnchorSourceScore> score = node_anchor_score(w, i);
  if (!score) return {};
  return walk_node_anchor(w, i, *score);
}

Result<void> Planner::weigh_edge_anchor(Weighing& w, uint64_t e) {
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

Result<void> Planner::walk_edge_anchor(Weighing& w, uint64_t e) {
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
Result<void> Planner::weigh_cheapest(Weighing& w, const IndexSet& candidates) {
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
Planner::GroupResult Planner::fallback_group(Weighing& w, GroupResult out) const {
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
Planner::GroupResult Planner::chosen_group(Weighing& w, GroupResult out) const {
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

Result<Planner::GroupResult> Planner::rank(const std::vector<uint64_t>& segment, uint64_t m) {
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

}  // namespace velstrand::query::anchor_planner
