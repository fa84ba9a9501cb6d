// The node set of a vector search's scope: every node a breadth-first walk
// from the start node reaches within the scope's depth (the start node at
// depth 0 included), along edges of the scope's labels and direction. Nodes
// a prune policy hides are neither in the set nor walked through; a start
// node that is missing, deleted or hidden gives an empty set.
#pragma once

#include "engine/vector/vector_search.h"
#include "engine/view/label_catalog.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand::graph {

Result<NodeIdSet> vector_search_scope(const ReadView& view, const VectorSearchScope& scope,
                                      const EdgeLabelFilter& edges);

}  // namespace velstrand::graph
