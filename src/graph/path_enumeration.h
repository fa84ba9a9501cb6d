// The depth-first listing of every path over tight edges that the
// all-shortest-paths searches end with, and the memo of successor lists it
// reads.
//
// The walk keeps an explicit stack (one frame per node of the current
// path), so its depth is bounded by memory, not by the thread's stack. A
// node's successors are asked for when the walk first reaches it at a
// depth; the target is never expanded. Paths come out in depth-first order,
// each node's successors in the order of its list, so a cap of k yields the
// first k paths of the uncapped listing.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "graph/shortest_path.h"
#include "memtable/memtable_hash.h"
#include "util/result.h"

namespace velstrand::graph {

// One tight edge out of a node: the edge and the node at its other end.
struct PathStep {
  NodeId node = 0;
  EdgeId edge = 0;
};

// Successor lists by key (a node, or a (node, hops) state). Spans handed out
// stay valid for the life of the object: every list keeps its own buffer,
// which the outer vector only moves.
template <typename Key, typename Hash>
class SuccessorLists {
 public:
  // The stored list of `key`, or null when none was stored.
  const std::vector<PathStep>* find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &lists_[it->second];
  }
  std::span<const PathStep> store(const Key& key, std::vector<PathStep> list) {
    auto [it, fresh] = index_.try_emplace(key, lists_.size());
    if (fresh) {
      lists_.push_back(std::move(list));
    } else {
      lists_[it->second] = std::move(list);
    }
    return lists_[it->second];
  }
  // Appends to the list of `key`, creating it on first use.
  void append(const Key& key, PathStep step) {
    auto [it, fresh] = index_.try_emplace(key, lists_.size());
    if (fresh) lists_.emplace_back();
    lists_[it->second].push_back(step);
  }

 private:
  absl::flat_hash_map<Key, size_t, Hash> index_;
  std::vector<std::vector<PathStep>> lists_;
};

// Lists the paths from `source` to `target` (distinct) over
// `successors(node, depth)`, which answers Result<std::span<const PathStep>>
// for a node reached over `depth` edges; the span must outlive the listing.
// `simple`: a node already on the current path is not entered again. At
// most `max_paths` paths (0: no cap), each with `total_cost`. The first
// error of `successors` ends the listing with it.
template <typename Successors>
Result<std::vector<ShortestPath>> list_tight_paths(NodeId source, NodeId target, uint64_t max_paths,
                                                   bool simple, double total_cost,
                                                   Successors&& successors) {
  struct Frame {
    std::span<const PathStep> next;
    size_t i = 0;
  };
  std::vector<ShortestPath> out;
  std::vector<NodeId> nodes{source};
  std::vector<EdgeId> edges;
  absl::flat_hash_set<NodeId, IdHash> on_path;
  if (simple) on_path.insert(source);
  std::vector<Frame> stack;
  stack.push_back({VS_TRY(successors(source, uint64_t{0})), 0});
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.i == f.next.size()) {
      stack.pop_back();
      if (simple) on_path.erase(nodes.back());
      nodes.pop_back();
      if (!edges.empty()) edges.pop_back();
      continue;
    }
    const PathStep step = f.next[f.i++];
    if (simple && on_path.contains(step.node)) continue;
    if (step.node == target) {
      ShortestPath p;
      p.nodes.reserve(nodes.size() + 1);
      p.nodes = nodes;
      p.nodes.push_back(target);
      p.edges.reserve(edges.size() + 1);
      p.edges = edges;
      p.edges.push_back(step.edge);
      p.total_cost = total_cost;
      out.push_back(std::move(p));
      if (max_paths != 0 && out.size() >= max_paths) break;
      continue;
    }
    const std::span<const PathStep> next =
        VS_TRY(successors(step.node, uint64_t{edges.size()} + 1));
    nodes.push_back(step.node);
    edges.push_back(step.edge);
    if (simple) on_path.insert(step.node);
    stack.push_back({next, 0});
  }
  return out;
}

}  // namespace velstrand::graph
