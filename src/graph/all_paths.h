// Every shortest path between two different live nodes, behind
// find_all_shortest_paths (which has already resolved the label filter,
// the epoch and the prune cutoffs into the PathSearch and settled the
// trivial cases).
//
// By hops: a breadth-first search from both ends, one whole level at a
// time on the side with the smaller frontier, finds the fewest edges; the
// target's side then alone reaches every node within that many edges, and
// the paths are listed from the source over the edges that lead one hop
// nearer the target.
//
// By cost: Dijkstra from both ends finds the best cost; both searches then
// go on until every node within it holds its final costs from the source
// and to the target, and the paths are listed from the source over tight
// edges (cost from the source plus the edge plus cost to the target equals
// the best within 1e-10), simple paths only. With a hop limit the same runs
// over (node, hops) states, so a path that fits the limit is kept even when
// a cheaper, longer one exists.
//
// Paths come out depth-first, each node's edges in the order of the shared
// walk (newest source first), without sorting; parallel edges give separate
// paths; at most `max_paths` (0: every path), a capped list being a prefix
// of the uncapped one. Search state grows with what is reached, never with
// `max_depth` or `max_paths`.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/path_search.h"
#include "graph/weighted_path.h"
#include "util/result.h"

namespace velstrand::graph {

Result<std::vector<ShortestPath>> all_shortest_paths_unweighted(const PathSearch& s, NodeId from, NodeId to,
                                                                EdgeDirection direction,
                                                                std::optional<uint32_t> max_depth,
                                                                uint64_t max_paths);

// With a hop limit in `r`, the whole request goes to
// hop_layered_all_shortest_paths.
Result<std::vector<ShortestPath>> all_shortest_paths_weighted(const PathSearch& s, NodeId from, NodeId to,
                                                              const WeightedPathRequest& r,
                                                              uint64_t max_paths);

Result<std::vector<ShortestPath>> hop_layered_all_shortest_paths(const PathSearch& s, NodeId from,
                                                                 NodeId to, const WeightedPathRequest& r,
                                                                 uint32_t max_depth, uint64_t max_paths);

}  // namespace velstrand::graph
