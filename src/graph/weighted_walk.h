// The one-node walk of the weighted searches: every edge of a node that the
// shared walk passes and the prune step admits, with its cost checked
// (finite, not negative) before the search sees it. One per search: the
// neighbour answers and the property weights are kept for its life.
#pragma once

#include <string>
#include <vector>

#include "graph/path_search.h"
#include "graph/path_weights.h"

namespace velstrand::graph {

struct WeightedWalk {
  const PathSearch& s;
  NeighborStep step;
  EdgeWeights weights;
  EdgeIdSet seen;
  std::vector<NeighborRecord> scratch;

  WeightedWalk(const PathSearch& search, const std::string& field)
      : s(search), step(search), weights(search.g->list(), field) {}

  // Calls relax(neighbour, edge, cost of the edge) for every such edge of
  // `node`; the first error (a segment read, the step's lookup, a weight)
  // ends the walk.
  template <typename Relax>
  Result<void> expand(NodeId node, EdgeDirection direction, Relax&& relax) {
    seen.clear();
    return walk_node_edges(*s.g, node, direction, s.labels, s.epoch, seen, scratch,
                           [&](size_t, const NeighborRecord& r) -> Result<void> {
                             if (!VS_TRY(step.visible(r.node_id))) return {};
                             const double w = VS_TRY(weights.cost(r.edge_id, r.weight));
                             relax(r.node_id, r.edge_id, w);
                             return {};
                           });
  }
};

}  // namespace velstrand::graph
