// What every path search of one call shares.
#include "graph/path_search.h"

#include "util/id_sort.h"

namespace velstrand::graph {

Result<bool> NeighborStep::visible(NodeId node) {
  if (s_.cutoffs.empty()) return true;
  // One probe both finds a kept answer and claims the slot for a new one.
  auto [it, fresh] = memo_.try_emplace(node, false);
  if (fresh) {
    const IdSet live = VS_TRY(live_nodes(s_.g->list(), s_.cutoffs, {&node, 1}));
    it->second = live.contains(node);
  }
  return it->second;
}

Result<uint32_t> simple_path_hop_bound(const PathSearch& s, NodeId start, EdgeDirection direction) {
  IdSet reached{start};
  std::vector<NodeId> frontier{start};
  std::vector<NodeId> next;
  FrontierScratch scratch;
  while (!frontier.empty()) {
    next.clear();
    // The walk takes its frontier in id order, while the nodes were gathered in the order met.
    sort_unique_ids(frontier);
    VS_TRY(walk_frontier_edges<EdgeFields::IdsOnly>(
        *s.g, frontier, direction, s.labels, s.epoch, scratch,
        [&](NodeId, const NeighborRecord& r) {
          // Only the first insertion queues a node, so a cycle adds nothing new and the loop ends;
          // returning false keeps the walk going.
          if (reached.insert(r.node_id).second) next.push_back(r.node_id);
          return false;
        },
        [&](const NeighborRecord& r) { return reached.contains(r.node_id); }));
    frontier.swap(next);
  }
  // The start is in the set, so this cannot underflow: a start that reaches 4 other nodes gives 5
  // - 1 = 4.
  const uint64_t edges = reached.size() - 1;
  return edges >= UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(edges);
}

}  // namespace velstrand::graph
