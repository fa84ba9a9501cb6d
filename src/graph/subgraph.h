// The part of the graph within a number of hops of one node.
//
// A breadth-first walk in one direction, level by level: the result holds
// the start node, then each level's newly accepted nodes, and the edges
// the walk crossed from a node of a level below `max_depth` to a node in
// the result (visited before, or accepted in the same level). Each level's
// edges to nodes visited before come first, in scan order (frontier order,
// each node's edges in walk order), then its edges to the nodes it accepts.
// Edges between two nodes of the last level are not included.
//
// A node is accepted when it exists at the snapshot, no prune policy hides
// it now and it matches the node label filter; without a filter in the
// order first met, with one in ascending id order. A refused node is never
// offered again. Edges follow the shared walk (newest source decides,
// tombstones hide their own and older sources, valid at `at_epoch` or the
// wall clock). A missing, hidden or refused start node, or a node label
// filter that can match nothing, gives an empty subgraph; an edge label
// filter none of whose names is known gives the start node alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/record_view.h"
#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "graph/edge_walk_options.h"
#include "util/result.h"

namespace velstrand::graph {

struct SubgraphOptions : EdgeWalkOptions {
  std::optional<NodeLabelFilter> node_filter;
};

struct Subgraph {
  std::vector<NodeView> nodes;
  std::vector<EdgeView> edges;
};

// Label names missing from the catalogue fail with the view conversions'
// InvalidOperation texts.
Result<Subgraph> extract_subgraph(const ReadView& view, NodeId start, uint32_t max_depth,
                                  const SubgraphOptions& options);

}  // namespace velstrand::graph
