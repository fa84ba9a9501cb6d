// The node set of a vector search's scope.
#include "graph/vector_scope.h"

#include "graph/traversal.h"

namespace velstrand::graph {

// Takes the set from one traversal without limit, cursor or emit filter, so a single page holds
// every node reached. The default min_depth of 1 would leave out the start node, hence the 0.
Result<NodeIdSet> vector_search_scope(const ReadView& view, const VectorSearchScope& scope,
                                      const EdgeLabelFilter& edges) {
  TraversalOptions o;
  o.min_depth = 0;
  o.direction = scope.direction;
  o.at_epoch = scope.at_epoch;
  const TraversalPage page =
      VS_TRY(traverse_breadth_first(view, scope.start_node_id, scope.max_depth, o, edges));
  NodeIdSet nodes;
  nodes.reserve(page.items.size());
  for (const TraversalHit& h : page.items) nodes.insert(h.node_id);
  return nodes;
}

}  // namespace velstrand::graph
