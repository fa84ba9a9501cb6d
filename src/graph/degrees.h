// Degrees and edge-weight sums of one node or of many.
//
// A node's degree counts its visible edges valid at the read's epoch that
// pass the label filter, in a direction (Both: every edge once, a self-loop
// once); edges to nodes that a prune policy hides now do not count. A node
// that is deleted, missing or without such edges has degree 0.
//
// The degree cache answers without reading edges when no label filter, no
// at_epoch and no prune policy is in force, every segment of the view has
// its degree sidecar, and the node has no edge with a bounded validity and
// none written onto a deleted node (NodeDegreeDelta::walk_only_edges); a
// node deleted in the view has degree 0 there. Otherwise the adjacency is
// walked.
// Both ways give the same answer.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/view/read_view.h"
#include "graph/edge_walk_options.h"
#include "graph/graph_sources.h"
#include "util/result.h"

namespace velstrand::graph {

using DegreeOptions = EdgeWalkOptions;

// The counted edges and the sum of their weights (widened to f64).
struct DegreeStats {
  uint64_t count = 0;
  double weight_sum = 0.0;
  bool operator==(const DegreeStats&) const = default;
};

Result<DegreeStats> node_degree_stats(const ReadView& view, NodeId node,
                                      const DegreeOptions& options);

// The degree of each nodes[i], in the order given (a repeated id answered
// alike each time). The batch is sorted once and each cache and sidecar is
// read in one pass over it.
Result<std::vector<uint64_t>> node_degrees(const ReadView& view, std::span<const NodeId> nodes,
                                           const DegreeOptions& options);

// The cache's answer in `direction`, or nothing when it cannot answer for
// the node (see above). Exposed for tests that compare it with the walk.
std::optional<DegreeStats> cached_degree_stats(const GraphSources& g, NodeId node,
                                               EdgeDirection direction);

}  // namespace velstrand::graph
