// Weakly connected components: of the whole graph, and of one node.
//
// Edges count in either direction. A component is made of visible nodes
// only (node_selection.h: live at the snapshot, matching the node label
// filter, not hidden by a prune policy now); an edge joins its two ends
// when both are visible, its label passes the edge label filter and it is
// valid at the read's epoch (`at_epoch`, else the wall clock). Edges follow
// the shared walk's rules: the newest source decides each edge, tombstones
// hide their own and older sources. A node label filter that can match
// nothing gives an empty result; an edge label filter none of whose names
// is known joins nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand::graph {

struct ComponentOptions {
  // Absent or empty: every label.
  std::optional<std::vector<std::string>> edge_labels;
  std::optional<NodeLabelFilter> node_filter;
  std::optional<int64_t> at_epoch;
};

// (node, component) for every visible node, ascending by node; a
// component is named by its smallest node id. The edges are walked on the
// CPU pool, outgoing from every visible node, into one union-find.
Result<std::vector<std::pair<NodeId, NodeId>>> connected_components(const ReadView& view,
                                                                    const ComponentOptions& options);

// The ids of the node's component, ascending; empty when the node is not
// visible. A breadth-first walk over both directions, one batch of
// adjacency reads and one visibility check per level.
Result<std::vector<NodeId>> component_of(const ReadView& view, NodeId node,
                                         const ComponentOptions& options);

}  // namespace velstrand::graph
