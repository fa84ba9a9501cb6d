// One least-cost path between two different live nodes. Without a hop
// limit, Dijkstra from the source over the request's direction and from the
// target over the reversed one, stepping the side with the smaller heap top
// (equal tops: the source's side) and stopping once the two tops together
// reach the best cost found. With a hop limit, the same from both ends over
// (node, hop count) states, so a dearer route that fits the limit is not
// lost to a cheaper, longer one; the sides meet where their hop counts add
// up to at most the limit.
//
// Costs within 1e-10 are equal: a better path replaces the one found only
// when it is cheaper by more than that (with a hop limit: or as cheap with
// fewer edges). Every edge an expansion meets has its weight checked, so a
// bad weight there fails the search even when another path exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "graph/path_search.h"
#include "util/result.h"

namespace velstrand::graph {

struct WeightedPathRequest {
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::string weight_field;
  std::optional<uint32_t> max_depth;
  std::optional<double> max_cost;
};

Result<std::optional<ShortestPath>> bidirectional_dijkstra(const PathSearch& s, NodeId from, NodeId to,
                                                           const WeightedPathRequest& r);

// The hop-limited form (also reached through bidirectional_dijkstra when
// the request has a hop limit). Search layers grow with the hop counts
// reached, never with the limit.
Result<std::optional<ShortestPath>> hop_layered_dijkstra(const PathSearch& s, NodeId from, NodeId to,
                                                         const WeightedPathRequest& r, uint32_t max_depth);

}  // namespace velstrand::graph
