// Weighted shortest paths from both ends. Both searches push a new heap
// entry whenever a cost drops by more than the tolerance and drop entries
// that have become dearer than their node's recorded cost when they
// surface; relaxations that cannot beat the best path found, or exceed
// max_cost, touch no map and no heap.
#include "graph/weighted_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "graph/path_weights.h"
#include "graph/weighted_walk.h"
#include "util/invariant.h"

namespace velstrand::graph {
namespace {

// Stands for not reached yet, so the first finite cost found always beats it.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The tolerance keeps a path whose sum lands a rounding error above the limit. Without a limit
// nothing is over.
bool over_max_cost(const std::optional<double>& max_cost, double d) {
  return max_cost && d > *max_cost + kCostTolerance;
}

struct DijkstraReach {
  double cost = kInf;
  NodeId parent = 0;
  EdgeId edge = 0;
  bool linked = false;   // has a parent (the endpoint has none)
  bool settled = false;  // expanded
};

struct DijkstraSide : CostSearchSide<DijkstraReach> {
  using CostSearchSide::CostSearchSide;

  // An unreached node costs infinity, so adding this to the other side's cost gives a candidate
  // that offer refuses.
  double cost_of(NodeId n) const {
    auto it = reach.find(n);
    return it == reach.end() ? kInf : it->second.cost;
  }
  std::optional<ParentLink> link(NodeId n) const {
    auto it = reach.find(n);
    if (it == reach.end() || !it->second.linked) return std::nullopt;
    return ParentLink{it->second.parent, it->second.edge};
  }
};

}  // namespace

Result<std::optional<ShortestPath>> bidirectional_dijkstra(const PathSearch& s, NodeId from, NodeId to,
                                                           const WeightedPathRequest& r) {
  // One cost per node is not enough under a hop limit, because the cheapest way to a node may use
  // up too many hops. With a limit of 2, reaching B in two hops at cost 2 leaves none for a last
  // edge to the target, while a direct edge of cost 5 still leaves one.
  if (r.max_depth) return hop_layered_dijkstra(s, from, to, r, *r.max_depth);
  WeightedWalk x(s, r.weight_field);
  DijkstraSide fwd(r.direction, from);
  // The backward side follows edges against the requested direction, so its parent links lead on
  // towards the target.
  DijkstraSide bwd(reversed(r.direction), to);
  double best = kInf;
  std::optional<NodeId> meeting;
  // Of candidates equal within the tolerance, the first one offered stays.
  auto offer = [&](double candidate, NodeId at) {
    if (best > candidate + kCostTolerance) {
      best = candidate;
      meeting = at;
    }
  };
  while (true) {
    const std::optional<bool> side = next_cost_side(fwd.heap, bwd.heap, best);
    if (!side) break;
    DijkstraSide& me = *side ? fwd : bwd;
    DijkstraSide& other = *side ? bwd : fwd;
    const CostEntry top = me.heap.top();
    me.heap.pop();
    auto it = me.reach.find(top.node);
    // A node pushed at cost 9 and later at 5 has two entries. The 5 surfaces first and settles the
    // node, and the 9 is dropped here.
    if (it == me.reach.end() || top.cost > it->second.cost + kCostTolerance) continue;
    if (it->second.settled) continue;
    it->second.settled = true;
    const NodeId u = top.node;
    const double c = top.cost;
    offer(c + other.cost_of(u), u);
    VS_TRY(x.expand(u, me.direction, [&](NodeId v, EdgeId e, double w) {
      const double d = w + c;
      // Both cost checks come before reach[v], which would create an entry for a new node.
      if (over_max_cost(r.max_cost, d)) return;
      if (std::isfinite(best) && best <= d + kCostTolerance) return;
      DijkstraReach& reach = me.reach[v];
      if (!(reach.cost > d + kCostTolerance)) return;
      // Carries the settled flag over, so a node is expanded at most once even if its recorded
      // cost drops later.
      reach = {d, u, e, true, reach.settled};
      me.heap.push({d, v});
      // Offering on reaching a node, not only on settling it, lowers best early. If v costs 3 here
      // and 4 on the other side, best becomes 7 at once, and later steps that cost 7 or more are
      // cut.
      offer(d + other.cost_of(v), v);
    }));
  }
  // Each half can be within max_cost while their sum is not: under a limit of 10, halves of 6 and
  // 7 make 13.
  if (!meeting || over_max_cost(r.max_cost, best)) return std::nullopt;
  ShortestPath path = assemble_path([&](NodeId n) { return fwd.link(n); },
                                    [&](NodeId n) { return bwd.link(n); }, *meeting);
  path.total_cost = best;
  return path;
}

namespace {

// A state (node, hops): its cost and the edge it was reached over.
struct LayeredState {
  double cost = kInf;
  NodeId parent = 0;
  EdgeId edge = 0;
};
using LayeredSide = HopLayeredSide<LayeredState>;

// Where the two sides join. The hops together stay within max_depth, since meet asks the other
// side only for what is left after its own.
struct Meeting {
  NodeId node = 0;
  uint32_t forward_hops = 0;
  uint32_t backward_hops = 0;
};

}  // namespace

Result<std::optional<ShortestPath>> hop_layered_dijkstra(const PathSearch& s, NodeId from, NodeId to,
                                                         const WeightedPathRequest& r, uint32_t max_depth) {
  WeightedWalk x(s, r.weight_field);
  LayeredSide fwd{r.direction, {}, {}, {}};
  LayeredSide bwd{reversed(r.direction), {}, {}, {}};
  // Each state is recorded in three places: its layer for the parent chain, hop_costs for lookups
  // across hop counts, and the heap for the order of expansion.
  fwd.layer(0)[from].cost = 0.0;
  bwd.layer(0)[to].cost = 0.0;
  fwd.hop_costs.insert(from, 0, 0.0);
  bwd.hop_costs.insert(to, 0, 0.0);
  fwd.heap.push({0.0, 0, from});
  bwd.heap.push({0.0, 0, to});
  HopCap fwd_cap(max_depth, from, fwd.direction);
  HopCap bwd_cap(max_depth, to, bwd.direction);
  double best = kInf;
  std::optional<Meeting> meeting;
  // The cheapest way on from (v, h) at cost c through the other side within
  // the hops left.
  auto meet = [&](bool forward, NodeId v, uint32_t h, double c) {
    const LayeredSide& other = forward ? bwd : fwd;
    const auto found = other.hop_costs.best_within(v, max_depth - h);
    if (!found) return;
    const auto [hb, cb] = *found;
    const double candidate = c + cb;
    // At equal cost the path with fewer hops wins. If best is 7 over 4 hops, another 7 over 3 hops
    // replaces it, but another over 4 does not.
    const bool accept = best > candidate + kCostTolerance ||
                        (std::fabs(candidate - best) <= kCostTolerance &&
                         (!meeting || h + hb < meeting->forward_hops + meeting->backward_hops));
    if (!accept) return;
    best = candidate;
    // Hops are stored by side, whichever side found the meeting, because the chains below are
    // rebuilt per side.
    meeting = forward ? Meeting{v, h, hb} : Meeting{v, hb, h};
  };
  while (true) {
    const std::optional<bool> side = next_cost_side(fwd.heap, bwd.heap, best);
    if (!side) break;
    const bool forward = *side;
    LayeredSide& me = forward ? fwd : bwd;
    const HopCostEntry top = me.heap.top();
    me.heap.pop();
    const auto& at = me.layers[top.hops];
    auto it = at.find(top.node);
    if (it != at.end() && top.cost > it->second.cost + kCostTolerance) continue;
    // Copied out because expanding may add layers; at and it are not used after this.
    const NodeId v = top.node;
    const uint32_t h = top.hops;
    const double c = top.cost;
    meet(forward, v, h, c);
    // Comes after meet, so a state that has no hops left to expand can still complete a path.
    if (!VS_TRY((forward ? fwd_cap : bwd_cap).expands(s, h))) continue;
    VS_TRY(x.expand(v, me.direction, [&](NodeId u, EdgeId e, double w) {
      const double d = c + w;
      if (over_max_cost(r.max_cost, d)) return;
      if (std::isfinite(best) && best <= d + kCostTolerance) return;
      // Asked before the layer lookup, which would create an entry for the state.
      if (me.hop_costs.dominated(u, h + 1, d)) return;
      LayeredState& st = me.layer(h + 1)[u];
      if (!(st.cost > d + kCostTolerance)) return;
      st = {d, v, e};
      me.hop_costs.insert(u, h + 1, d);
      me.heap.push({d, h + 1, u});
      meet(forward, u, h + 1, d);
    }));
  }
  if (!meeting || over_max_cost(r.max_cost, best)) return std::nullopt;
  // Each side's chain from the meeting back to its endpoint, one layer per
  // step.
  auto chain = [&](const LayeredSide& side, uint32_t hops, std::vector<NodeId>& nodes,
                   std::vector<EdgeId>& edges, std::string_view missing) {
    NodeId cur = meeting->node;
    for (uint32_t layer = hops; layer >= 1; --layer) {
      if (layer >= side.layers.size()) engine_invariant_failed(missing);
      auto it = side.layers[layer].find(cur);
      if (it == side.layers[layer].end()) engine_invariant_failed(missing);
      nodes.push_back(it->second.parent);
      edges.push_back(it->second.edge);
      cur = it->second.parent;
    }
  };
  ShortestPath path;
  path.nodes.push_back(meeting->node);
  // The forward chain runs from the meeting back to the source, so it is reversed before the
  // backward chain is appended. For A, B, C, D meeting at C, the nodes go from C, B, A to A, B, C,
  // and then D is added; the edges follow the same steps.
  chain(fwd, meeting->forward_hops, path.nodes, path.edges, "missing forward layered parent");
  std::reverse(path.nodes.begin(), path.nodes.end());
  std::reverse(path.edges.begin(), path.edges.end());
  chain(bwd, meeting->backward_hops, path.nodes, path.edges, "missing backward layered parent");
  path.total_cost = best;
  return path;
}

}  // namespace velstrand::graph
