// One shortest path between two nodes: by hops (a breadth-first search from
// both ends, one whole level at a time on the side with the smaller
// frontier) or by cost (Dijkstra over the stored edge weight or a numeric
// edge property; with a hop limit, over (node, hops) states).
//
// Both endpoints must be live nodes that no prune policy hides; otherwise
// there is no path. A node's path to itself is the one-node path of cost 0.
// Edges follow the shared walk's visibility and validity rules; under prune
// policies a hidden node is never passed through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/view/read_view.h"
#include "graph/edge_walk_options.h"
#include "util/result.h"

namespace velstrand::graph {

struct ShortestPathOptions : EdgeWalkOptions {
  // Absent: count hops. "weight": the stored weight; other text: that
  // numeric edge property.
  std::optional<std::string> weight_field;
  // Most edges in a path.
  std::optional<uint32_t> max_depth;
  // Most total cost (weighted searches only); the caller refuses NaN and
  // negative values.
  std::optional<double> max_cost;
};

struct ShortestPath {
  std::vector<NodeId> nodes;  // source to target
  std::vector<EdgeId> edges;  // edges[i] joins nodes[i] and nodes[i + 1]
  double total_cost = 0.0;    // hops for an unweighted search
  bool operator==(const ShortestPath&) const = default;
};

Result<std::optional<ShortestPath>> find_shortest_path(const ReadView& view, NodeId from,
                                                       NodeId to,
                                                       const ShortestPathOptions& options);

// Every shortest path (by hops, or by cost within 1e-10), each a simple
// path; parallel edges make separate paths. At most `max_paths` (0: no
// limit), in depth-first order from `from`, so a capped list is a prefix of
// the uncapped one. Empty when there is no path.
Result<std::vector<ShortestPath>> find_all_shortest_paths(const ReadView& view, NodeId from,
                                                          NodeId to,
                                                          const ShortestPathOptions& options,
                                                          uint64_t max_paths);

}  // namespace velstrand::graph
