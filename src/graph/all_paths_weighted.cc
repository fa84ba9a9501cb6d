// All least-cost paths without a hop limit. Dijkstra from both ends until
// the two heap tops together reach the best cost; then the target's side
// and the source's side each settle every node up to the best cost (the
// searches go on from their heaps, nothing restarts), so a node on any best
// path holds its final cost from the source and to the target; then the
// listing from the source over tight edges, simple paths only. Every path
// carries the best cost found, not a sum made again along it.
#include <cmath>
#include <limits>

#include <absl/container/flat_hash_map.h>

#include "graph/all_paths.h"
#include "graph/path_enumeration.h"
#include "graph/path_weights.h"
#include "graph/weighted_walk.h"

namespace velstrand::graph {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct CostSide : CostSearchSide<SettledCost> {
  using CostSearchSide::CostSearchSide;
  using Reach = SettledCost;

  const Reach* find(NodeId n) const {
    auto it = reach.find(n);
    return it == reach.end() ? nullptr : &it->second;
  }
};

// Pops the side's entries up to the best cost and expands each node once.
// The phase of both ends is run by the caller; this is the completion.
Result<void> settle_within_best(WeightedWalk& x, CostSide& side, double best) {
  while (!side.heap.empty()) {
    const CostEntry top = side.heap.top();
    side.heap.pop();
    if (top.cost > best + kCostTolerance) break;
    CostSide::Reach& at = side.reach[top.node];
    if (top.cost > at.cost + kCostTolerance || at.settled) continue;
    at.settled = true;
    const double c = top.cost;
    VS_TRY(x.expand(top.node, side.direction, [&](NodeId m, EdgeId, double w) {
      const double e = c + w;
      if (e > best + kCostTolerance) return;
      CostSide::Reach& next = side.reach[m];
      if (!(next.cost > e + kCostTolerance)) return;
      next.cost = e;
      side.heap.push({e, m});
    }));
  }
  return {};
}

// The tight edges of a node from the source's side: the walk of the
// request's direction, kept where the edge continues a best path.
struct TightEdges {
  WeightedWalk& x;
  EdgeDirection direction;
  const CostSide& fwd;
  const CostSide& bwd;
  double best;

  Result<std::vector<PathStep>> of(NodeId u) {
    std::vector<PathStep> list;
    const CostSide::Reach* at = fwd.find(u);
    if (at == nullptr || at->cost > best + kCostTolerance) return list;
    const double d = at->cost;
    VS_TRY(x.expand(u, direction, [&](NodeId m, EdgeId edge, double w) {
      const double e = d + w;
      const CostSide::Reach* f = fwd.find(m);
      const CostSide::Reach* b = bwd.find(m);
      if (f == nullptr || b == nullptr || !std::isfinite(f->cost) || !std::isfinite(b->cost)) return;
      if (std::fabs(e - f->cost) <= kCostTolerance && e <= best + kCostTolerance &&
          std::fabs(e + b->cost - best) <= kCostTolerance) {
        list.push_back({m, edge});
      }
    }));
    return list;
  }
};

}  // namespace

Result<std::vector<ShortestPath>> all_shortest_paths_weighted(const PathSearch& s, NodeId from, NodeId to,
                                                              const WeightedPathRequest& r,
                                                              uint64_t max_paths) {
  if (r.max_depth) return hop_layered_all_shortest_paths(s, from, to, r, *r.max_depth, max_paths);
  WeightedWalk x(s, r.weight_field);
  CostSide fwd(r.direction, from);
  CostSide bwd(reversed(r.direction), to);
  double best = kInf;
  while (true) {
    const std::optional<bool> side = next_cost_side(fwd.heap, bwd.heap, best);
    if (!side) break;
    const bool forward = *side;
    CostSide& me = forward ? fwd : bwd;
    const CostSide& other = forward ? bwd : fwd;
    const CostEntry top = me.heap.top();
    me.heap.pop();
    CostSide::Reach& at = me.reach[top.node];
    if (top.cost > at.cost + kCostTolerance || at.settled) continue;
    at.settled = true;
    const double c = top.cost;
    if (const CostSide::Reach* o = other.find(top.node); o && best > c + o->cost + kCostTolerance) {
      best = c + o->cost;
    }
    VS_TRY(x.expand(top.node, me.direction, [&](NodeId m, EdgeId, double w) {
      const double e = c + w;
      if (r.max_cost && e > *r.max_cost + kCostTolerance) return;
      if (e > best + kCostTolerance) return;
      CostSide::Reach& next = me.reach[m];
      if (!(next.cost > e + kCostTolerance)) return;
      next.cost = e;
      me.heap.push({e, m});
      if (const CostSide::Reach* o = other.find(m); o && best > e + o->cost + kCostTolerance) {
        best = e + o->cost;
      }
    }));
  }
  if (!std::isfinite(best) || (r.max_cost && best > *r.max_cost + kCostTolerance)) {
    return std::vector<ShortestPath>{};
  }
  VS_TRY(settle_within_best(x, bwd, best));
  VS_TRY(settle_within_best(x, fwd, best));
  TightEdges tight{x, r.direction, fwd, bwd, best};
  SuccessorLists<NodeId, IdHash> lists;
  if (max_paths != 0) {
    return list_tight_paths(from, to, max_paths, true, best,
                            [&](NodeId u, uint64_t) -> Result<std::span<const PathStep>> {
                              if (const std::vector<PathStep>* known = lists.find(u)) {
                                return std::span<const PathStep>(*known);
                              }
                              return lists.store(u, VS_TRY(tight.of(u)));
                            });
  }
  for (const auto& [u, reach] : fwd.reach) {
    if (reach.cost > best + kCostTolerance) continue;
    std::vector<PathStep> list = VS_TRY(tight.of(u));
    if (!list.empty()) lists.store(u, std::move(list));
  }
  return list_tight_paths(from, to, 0, true, best, [&](NodeId u, uint64_t) -> Result<std::span<const PathStep>> {
    const std::vector<PathStep>* l = lists.find(u);
    if (l == nullptr) return std::span<const PathStep>();
    return std::span<const PathStep>(*l);
  });
}

}  // namespace velstrand::graph
