// The greedy walk from one anchor over a required segment (its edges
// indexed by node once, for every anchor's walk): at each step the hop of
// least key among the edges that touch a bound node and the first restart
// still untouched, its work added to the anchor's own; edges it never
// reaches are costed as unknown, in the segment's order.
#include "query/plan/graph_row_anchor_planner.h"

#include <algorithm>

#include "util/saturating.h"

namespace velstrand::query::anchor_planner {

// One greedy walk's state: the nodes and edges bound, the edges with a
// bound end, and the hops weighed at the current frontier.
struct Planner::AnchorWalk {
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

Result<Planner::SegmentIndex> Planner::index_segment(const std::vector<uint64_t>& segment) {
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

// The greedy walk from an anchor: at each step the hop of least key
// over the edges not yet bound. Only the edges that touch a bound node
// are weighed afresh at a step; the first restart still untouched stands
// for all the others. Hops that close an edge between two bound nodes
// rank before every other and keep the frontier, so a run of them is
// taken at once, in key order, as single steps would take them.
Result<Work> Planner::estimate_anchor_work(const std::vector<uint64_t>& segment, const SegmentIndex& index,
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

}  // namespace velstrand::query::anchor_planner
