// What every path search of one call shares: the view's sources, the
// resolved label filter, the read epoch and the prune cutoffs, fixed by the
// entry point before the search starts; the prune test of a neighbour
// (asked once per node and search); and the assembly of a path from the
// parent links of the two sides of a search from both ends.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/prune_cutoff.h"
#include "graph/graph_sources.h"
#include "graph/shortest_path.h"
#include "util/result.h"

namespace velstrand::graph {

struct PathSearch {
  const GraphSources* g = nullptr;
  EdgeLabelIds labels;
  int64_t epoch = 0;
  std::vector<PruneCutoff> cutoffs;
};

// Whether a neighbour may be passed through: always without prune
// policies (the node is not looked up at all); with them, when the node
// exists at the snapshot and no cutoff hides it. Answers are kept for the
// life of the object.
class NeighborStep {
 public:
  explicit NeighborStep(const PathSearch& s) : s_(s) {}
  Result<bool> visible(NodeId node);

 private:
  const PathSearch& s_;
  absl::flat_hash_map<NodeId, bool, IdHash> memo_;
};

// How many edges a simple path from `start` in `direction` can have at
// most: one less than the number of distinct nodes the walk reaches from it
// (prune policies aside, so the count may be high, never low). The searches
// over (node, hops) states ask for it once their hop counts grow past
// kHopBoundCheck, so that a cycle cannot grow states up to a huge hop limit.
inline constexpr uint32_t kHopBoundCheck = 256;
Result<uint32_t> simple_path_hop_bound(const PathSearch& s, NodeId start, EdgeDirection direction);

// Whether one side of a search over (node, hops) states expands a state at
// `hops`: below the limit and, once hop counts pass kHopBoundCheck, below
// the bound of simple paths from the side's endpoint (asked once).
class HopCap {
 public:
  HopCap(uint32_t limit, NodeId endpoint, EdgeDirection direction)
      : cap_(limit), endpoint_(endpoint), direction_(direction) {}
  Result<bool> expands(const PathSearch& s, uint32_t hops) {
    if (hops >= cap_) return false;
    if (!bounded_ && hops >= kHopBoundCheck) {
      bounded_ = true;
      cap_ = std::min(cap_, VS_TRY(simple_path_hop_bound(s, endpoint_, direction_)));
    }
    return hops < cap_;
  }

 private:
  uint32_t cap_;
  NodeId endpoint_;
  EdgeDirection direction_;
  bool bounded_ = false;
};

// The (node, edge) before each reached node on one side of a search from
// both ends: towards the source on the forward side, towards the target on
// the backward side. An endpoint has no link.
struct ParentLink {
  NodeId node = 0;
  EdgeId edge = 0;
};

// The path through `meeting`: the forward links from it back to the
// source, reversed, then the backward links from it on to the target.
// `forward(n)` and `backward(n)` give a node's link or nothing; the chains
// must end (every link leads nearer its endpoint). total_cost is the
// number of edges.
template <typename Forward, typename Backward>
ShortestPath assemble_path(Forward&& forward, Backward&& backward, NodeId meeting) {
  ShortestPath path;
  path.nodes.push_back(meeting);
  for (std::optional<ParentLink> l = forward(meeting); l; l = forward(l->node)) {
    path.nodes.push_back(l->node);
    path.edges.push_back(l->edge);
  }
  std::reverse(path.nodes.begin(), path.nodes.end());
  std::reverse(path.edges.begin(), path.edges.end());
  for (std::optional<ParentLink> l = backward(meeting); l; l = backward(l->node)) {
    path.nodes.push_back(l->node);
    path.edges.push_back(l->edge);
  }
  path.total_cost = static_cast<double>(path.edges.size());
  return path;
}

}  // namespace velstrand::graph
