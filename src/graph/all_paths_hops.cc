// All shortest paths by hops. Three steps: the level search from both ends
// until the first level on which the sides meet (that level records every
// meeting, so the fewest edges are known); the target's side alone on to
// that many levels, so every node within them holds its exact distance to
// the target; then the listing from the source over the edges that bring
// the path one hop nearer the target. With a cap the listing walks a node
// only when the depth-first walk first reaches it; without one the tight
// edges are gathered layer by layer over sorted frontiers first.
//
// Under prune policies each level's new nodes are judged in one batch; a
// node found hidden is never offered again by either side.
#include <algorithm>

#include <absl/container/flat_hash_map.h>

#include "graph/all_paths.h"
#include "graph/path_enumeration.h"
#include "util/id_sort.h"

namespace velstrand::graph {
namespace {

using HopCounts = absl::flat_hash_map<NodeId, uint32_t, IdHash>;

struct LevelSide {
  EdgeDirection direction;
  HopCounts hops;
  std::vector<NodeId> frontier;
  uint32_t levels = 0;
};

// One level of `me`: the neighbours of its frontier that it has not reached
// and no batch has rejected, in the order the walk meets them, less those a
// prune policy hides (added to `rejected`). Each gets the level's hop count
// and becomes the new frontier. Calls `reached(node, hops)` for each.
template <typename Reached>
Result<void> expand_level(const PathSearch& s, LevelSide& me, IdSet& rejected, FrontierScratch& scratch,
                          std::vector<NodeId>& candidates, IdSet& discovered, Reached&& reached) {
  const uint32_t d = me.levels + 1;
  candidates.clear();
  discovered.clear();
  sort_unique_ids(me.frontier);
  VS_TRY(walk_frontier_edges<EdgeFields::IdsOnly>(
      *s.g, me.frontier, me.direction, s.labels, s.epoch, scratch,
      [&](NodeId, const NeighborRecord& r) {
        if (discovered.insert(r.node_id).second) candidates.push_back(r.node_id);
        return false;
      },
      [&](const NeighborRecord& r) { return me.hops.contains(r.node_id) || rejected.contains(r.node_id); }));
  if (!s.cutoffs.empty()) {
    const IdSet live = VS_TRY(live_nodes(s.g->list(), s.cutoffs, candidates));
    std::erase_if(candidates, [&](NodeId n) {
      if (live.contains(n)) return false;
      rejected.insert(n);
      return true;
    });
  }
  for (NodeId c : candidates) {
    me.hops.emplace(c, d);
    reached(c, d);
  }
  me.frontier.swap(candidates);
  me.levels = d;
  return {};
}

// The tight edges of the capped listing: a node's edges to nodes whose
// distance to the target is one less than its own, walked once per node
// (a node reached over tight edges sits at one depth only, best - its
// distance to the target).
class HopSuccessors {
 public:
  HopSuccessors(const PathSearch& s, EdgeDirection direction, const HopCounts& to_target, uint32_t best)
      : s_(s), direction_(direction), to_target_(to_target), best_(best), step_(s) {}

  Result<std::span<const PathStep>> operator()(NodeId node, uint64_t depth) {
    if (const std::vector<PathStep>* known = lists_.find(node)) return std::span<const PathStep>(*known);
    std::vector<PathStep> list;
    seen_.clear();
    auto collect = [&](size_t, const NeighborRecord& r) -> Result<void> {
      if (!VS_TRY(step_.visible(r.node_id))) return {};
      auto it = to_target_.find(r.node_id);
      if (it != to_target_.end() && depth + 1 + it->second == best_) list.push_back({r.node_id, r.edge_id});
      return {};
    };
    VS_TRY(walk_node_edges(*s_.g, node, direction_, s_.labels, s_.epoch, seen_, scratch_, collect));
    return lists_.store(node, std::move(list));
  }

 private:
  const PathSearch& s_;
  EdgeDirection direction_;
  const HopCounts& to_target_;
  uint64_t best_;
  NeighborStep step_;
  EdgeIdSet seen_;
  std::vector<NeighborRecord> scratch_;
  SuccessorLists<NodeId, IdHash> lists_;
};

// Every tight edge reachable from the source, one layer per level over the
// layer's sorted frontier; a layer's new nodes are those its tight edges
// reach (less the nodes a prune policy hides).
Result<SuccessorLists<NodeId, IdHash>> build_hop_successor_map(const PathSearch& s, NodeId from,
                                                               EdgeDirection direction,
                                                               const HopCounts& to_target, uint32_t best) {
  SuccessorLists<NodeId, IdHash> lists;
  struct Tight {
    NodeId from;
    PathStep step;
  };
  std::vector<Tight> tight;
  std::vector<NodeId> frontier{from};
  std::vector<NodeId> candidates;
  IdSet discovered;
  FrontierScratch scratch;
  for (uint32_t layer = 1; layer <= best && !frontier.empty(); ++layer) {
    tight.clear();
    candidates.clear();
    discovered.clear();
    sort_unique_ids(frontier);
    VS_TRY(walk_frontier_edges<EdgeFields::IdsOnly>(
        *s.g, frontier, direction, s.labels, s.epoch, scratch,
        [&](NodeId expanded, const NeighborRecord& r) {
          tight.push_back({expanded, {r.node_id, r.edge_id}});
          if (discovered.insert(r.node_id).second) candidates.push_back(r.node_id);
          return false;
        },
        [&](const NeighborRecord& r) {
          auto it = to_target.find(r.node_id);
          return it == to_target.end() || uint64_t{layer} + it->second != best;
        }));
    if (!s.cutoffs.empty()) {
      const IdSet live = VS_TRY(live_nodes(s.g->list(), s.cutoffs, candidates));
      std::erase_if(tight, [&](const Tight& t) { return !live.contains(t.step.node); });
      std::erase_if(candidates, [&](NodeId n) { return !live.contains(n); });
    }
    for (const Tight& t : tight) lists.append(t.from, t.step);
    frontier.swap(candidates);
  }
  return lists;
}

}  // namespace

Result<std::vector<ShortestPath>> all_shortest_paths_unweighted(const PathSearch& s, NodeId from, NodeId to,
                                                                EdgeDirection direction,
                                                                std::optional<uint32_t> max_depth,
                                                                uint64_t max_paths) {
  const uint32_t hop_limit = max_depth.value_or(UINT32_MAX);
  LevelSide fwd{direction, {{from, 0}}, {from}};
  LevelSide bwd{reversed(direction), {{to, 0}}, {to}};
  IdSet rejected;
  FrontierScratch scratch;
  std::vector<NodeId> candidates;
  IdSet discovered;
  std::optional<uint32_t> best;
  while (!fwd.frontier.empty() && !bwd.frontier.empty()) {
    const uint64_t s_levels = uint64_t{fwd.levels} + bwd.levels;
    if (best ? s_levels >= *best : s_levels >= hop_limit) break;
    LevelSide& me = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
    const HopCounts& other = &me == &fwd ? bwd.hops : fwd.hops;
    VS_TRY(expand_level(s, me, rejected, scratch, candidates, discovered, [&](NodeId c, uint32_t d) {
      auto it = other.find(c);
      if (it == other.end()) return;
      const uint64_t t = uint64_t{d} + it->second;
      if (!best || t < *best) best = static_cast<uint32_t>(t);
    }));
  }
  if (!best) return std::vector<ShortestPath>{};
  while (!bwd.frontier.empty() && bwd.levels < *best) {
    VS_TRY(expand_level(s, bwd, rejected, scratch, candidates, discovered, [](NodeId, uint32_t) {}));
  }
  const double cost = static_cast<double>(*best);
  if (max_paths != 0) {
    HopSuccessors successors(s, direction, bwd.hops, *best);
    return list_tight_paths(from, to, max_paths, false, cost, successors);
  }
  const SuccessorLists<NodeId, IdHash> lists = VS_TRY(build_hop_successor_map(s, from, direction, bwd.hops, *best));
  return list_tight_paths(from, to, 0, false, cost,
                          [&](NodeId node, uint64_t) -> Result<std::span<const PathStep>> {
                            const std::vector<PathStep>* l = lists.find(node);
                            if (l == nullptr) return std::span<const PathStep>();
                            return std::span<const PathStep>(*l);
                          });
}

}  // namespace velstrand::graph
