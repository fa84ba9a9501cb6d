// All least-cost paths within a hop limit, over (node, hops) states: a
// state is a node reached over exactly that many edges, so a route that
// fits the limit is kept beside a cheaper, longer one. Dijkstra from both
// ends over states finds the best cost, each side then settles every state
// up to it, and the listing follows tight edges from the source, an edge
// out of (v, h) being tight when it reaches (u, h + 1) at u's cost there and
// the target's side can finish from u at the best cost within the hops
// left. Per-hop layers grow with the hop counts reached, never with the
// limit.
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

struct LayeredSide : HopLayeredSide<SettledCost> {
  const SettledCost* find(uint32_t h, NodeId n) const {
    if (h >= layers.size()) return nullptr;
    auto it = layers[h].find(n);
    return it == layers[h].end() ? nullptr : &it->second;
  }
  // Records (n, h) at `cost` when that lowers it by more than the
  // tolerance and no state of fewer hops is cheaper by more than that;
  // answers whether it did.
  bool lower(NodeId n, uint32_t h, double cost) {
    if (hop_costs.dominated(n, h, cost)) return false;
    SettledCost& st = layer(h)[n];
    if (!(st.cost > cost + kCostTolerance)) return false;
    st.cost = cost;
    hop_costs.insert(n, h, cost);
    heap.push({cost, h, n});
    return true;
  }
  // Pops the top entry (the heap must hold one) and marks its state
  // settled; nothing when the entry is outdated or the state was settled.
  std::optional<HopCostEntry> pop_one() {
    const HopCostEntry top = heap.top();
    heap.pop();
    SettledCost& st = layer(top.hops)[top.node];
    if (top.cost > st.cost + kCostTolerance || st.settled) return std::nullopt;
    st.settled = true;
    return top;
  }
};

struct StateKey {
  NodeId node = 0;
  uint32_t hops = 0;
  bool operator==(const StateKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const StateKey& k) {
    return H::combine(std::move(h), k.node, k.hops);
  }
};

// One search from `from` to `to`: the best cost found from both ends,
// both sides settled up to it, then the paths listed along tight edges.
class LayeredSearch {
 public:
  LayeredSearch(const PathSearch& s, NodeId from, NodeId to, const WeightedPathRequest& r, uint32_t max_depth)
      : s_(s),
        r_(r),
        from_(from),
        to_(to),
        max_depth_(max_depth),
        x_(s, r.weight_field),
        fwd_{{r.direction, {}, {}, {}}},
        bwd_{{reversed(r.direction), {}, {}, {}}},
        fwd_cap_(max_depth, from, fwd_.direction),
        bwd_cap_(max_depth, to, bwd_.direction) {
    fwd_.lower(from, 0, 0.0);
    bwd_.lower(to, 0, 0.0);
  }

  // False when no path fits the hops and the cost limit.
  Result<bool> find_best() {
    while (true) {
      const std::optional<bool> side = next_cost_side(fwd_.heap, bwd_.heap, best_);
      if (!side) break;
      const bool forward = *side;
      LayeredSide& me = forward ? fwd_ : bwd_;
      const std::optional<HopCostEntry> top = me.pop_one();
      if (!top) continue;
      const NodeId v = top->node;
      const uint32_t h = top->hops;
      const double c = top->cost;
      meet(forward, v, h, c);
      if (!VS_TRY((forward ? fwd_cap_ : bwd_cap_).expands(s_, h))) continue;
      VS_TRY(x_.expand(v, me.direction, [&](NodeId u, EdgeId, double w) {
        const double d = c + w;
        if (r_.max_cost && d > *r_.max_cost + kCostTolerance) return;
        if (d > best_ + kCostTolerance) return;
        if (me.lower(u, h + 1, d)) meet(forward, u, h + 1, d);
      }));
    }
    return std::isfinite(best_) && !(r_.max_cost && best_ > *r_.max_cost + kCostTolerance);
  }

  // Each side settles every state up to the best cost, so that the listing
  // sees every state a least-cost path passes.
  Result<void> settle_up_to_best() {
    for (LayeredSide* side : {&bwd_, &fwd_}) {
      HopCap& cap = side == &fwd_ ? fwd_cap_ : bwd_cap_;
      while (!side->heap.empty() && !(side->heap.top().cost > best_ + kCostTolerance)) {
        const std::optional<HopCostEntry> top = side->pop_one();
        if (!top || !VS_TRY(cap.expands(s_, top->hops))) continue;
        const uint32_t h = top->hops;
        const double c = top->cost;
        VS_TRY(x_.expand(top->node, side->direction, [&](NodeId u, EdgeId, double w) {
          const double d = c + w;
          if (d > best_ + kCostTolerance) return;
          side->lower(u, h + 1, d);
        }));
      }
    }
    return {};
  }

  // With a path limit the tight edges are read as the listing reaches each
  // state; without one, for every forward state up front.
  Result<std::vector<ShortestPath>> list(uint64_t max_paths) {
    SuccessorLists<StateKey, absl::Hash<StateKey>> lists;
    if (max_paths != 0) {
      return list_tight_paths(from_, to_, max_paths, true, best_,
                              [&](NodeId v, uint64_t depth) -> Result<std::span<const PathStep>> {
                                const StateKey key{v, static_cast<uint32_t>(depth)};
                                if (const std::vector<PathStep>* known = lists.find(key)) {
                                  return std::span<const PathStep>(*known);
                                }
                                return lists.store(key, VS_TRY(tight(v, key.hops)));
                              });
    }
    const size_t reached = std::min<size_t>(fwd_.layers.size(), size_t{max_depth_});
    for (size_t h = 0; h < reached; ++h) {
      for (const auto& [v, st] : fwd_.layers[h]) {
        if (st.cost > best_ + kCostTolerance) continue;
        std::vector<PathStep> found = VS_TRY(tight(v, static_cast<uint32_t>(h)));
        if (!found.empty()) lists.store({v, static_cast<uint32_t>(h)}, std::move(found));
      }
    }
    return list_tight_paths(from_, to_, 0, true, best_,
                            [&](NodeId v, uint64_t depth) -> Result<std::span<const PathStep>> {
                              if (depth >= max_depth_) return std::span<const PathStep>();
                              const std::vector<PathStep>* l = lists.find({v, static_cast<uint32_t>(depth)});
                              if (l == nullptr) return std::span<const PathStep>();
                              return std::span<const PathStep>(*l);
                            });
  }

 private:
  // Among candidates within the tolerance of the best cost, fewer edges win.
  void meet(bool forward, NodeId v, uint32_t h, double c) {
    const LayeredSide& other = forward ? bwd_ : fwd_;
    const auto found = other.hop_costs.best_within(v, max_depth_ - h);
    if (!found) return;
    const double candidate = c + found->second;
    const uint64_t hops = uint64_t{h} + found->first;
    if (best_ > candidate + kCostTolerance ||
        (std::fabs(candidate - best_) <= kCostTolerance && (!best_hops_ || hops < *best_hops_))) {
      best_ = candidate;
      best_hops_ = hops;
    }
  }

  // The tight edges out of the forward state (v, h).
  Result<std::vector<PathStep>> tight(NodeId v, uint32_t h) {
    std::vector<PathStep> list;
    const SettledCost* at = fwd_.find(h, v);
    if (h >= max_depth_ || at == nullptr || at->cost > best_ + kCostTolerance) return list;
    const double dv = at->cost;
    VS_TRY(x_.expand(v, r_.direction, [&](NodeId u, EdgeId edge, double w) {
      const SettledCost* next = fwd_.find(h + 1, u);
      if (next == nullptr || next->cost == kInf) return;
      const auto rest = bwd_.hop_costs.best_within(u, max_depth_ - h - 1);
      if (!rest) return;
      const double a = dv + w;
      if (std::fabs(a - next->cost) <= kCostTolerance && a <= best_ + kCostTolerance &&
          std::fabs(a + rest->second - best_) <= kCostTolerance) {
        list.push_back({u, edge});
      }
    }));
    return list;
  }

  const PathSearch& s_;
  const WeightedPathRequest& r_;
  const NodeId from_;
  const NodeId to_;
  const uint32_t max_depth_;
  WeightedWalk x_;
  LayeredSide fwd_;
  LayeredSide bwd_;
  HopCap fwd_cap_;
  HopCap bwd_cap_;
  double best_ = kInf;
  // The hop counts of the candidate that last set the best cost.
  std::optional<uint64_t> best_hops_;
};

}  // namespace

Result<std::vector<ShortestPath>> hop_layered_all_shortest_paths(const PathSearch& s, NodeId from,
                                                                 NodeId to, const WeightedPathRequest& r,
                                                                 uint32_t max_depth, uint64_t max_paths) {
  LayeredSearch search(s, from, to, r, max_depth);
  if (!VS_TRY(search.find_best())) return std::vector<ShortestPath>{};
  VS_TRY(search.settle_up_to_best());
  return search.list(max_paths);
}

}  // namespace velstrand::graph
