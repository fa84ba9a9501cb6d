// What the weighted path searches share beyond the adjacency walk: the cost
// of one edge (the stored weight, or a numeric edge property looked up once
// per edge and search) with the rule that costs are finite and not
// negative, the orders of their heaps, and the per-node table of costs by
// hop count that the hop-limited searches keep for each side.
//
// Everything here belongs to one search on the caller's thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/inlined_vector.h>

#include "engine/view/read_view.h"
#include "memtable/memtable_hash.h"
#include "util/result.h"

namespace velstrand::graph {

// Costs within this of each other are equal for every comparison of the
// weighted searches except heap order.
inline constexpr double kCostTolerance = 1e-10;

// The side a search from both ends by cost expands next: true for the
// forward heap, false for the backward one, the side with the cheaper top
// (forward on a tie); none once both heaps are empty or neither side can
// still beat `best` (within the tolerance).
template <typename Heap>
std::optional<bool> next_cost_side(const Heap& fwd, const Heap& bwd, double best) {
  const bool f_empty = fwd.empty();
  const bool b_empty = bwd.empty();
  if (f_empty && b_empty) return std::nullopt;
  if (f_empty) {
    if (bwd.top().cost + kCostTolerance >= best) return std::nullopt;
    return false;
  }
  if (b_empty) {
    if (fwd.top().cost + kCostTolerance >= best) return std::nullopt;
    return true;
  }
  const double tf = fwd.top().cost;
  const double tb = bwd.top().cost;
  if (tf + tb + kCostTolerance >= best) return std::nullopt;
  return !(tb < tf);
}

// The cost of walking an edge. The field "weight" is the stored weight
// (never a lookup, even where the record carries a property of that name);
// any other field is that property of the edge's record, which must be an
// integer or a float. Property values are cached per edge for the life of
// the object. `sources` must outlive it.
class EdgeWeights {
 public:
  EdgeWeights(const SourceList& sources, std::string field);

  // InvalidOperation when the edge is gone, lacks the property, holds
  // something other than a number, or when the cost is negative (-0.0
  // passes), NaN or infinite.
  Result<double> cost(EdgeId edge, float stored);

 private:
  Result<double> property_value(EdgeId edge);

  const SourceList& sources_;
  std::string field_;
  bool stored_ = false;
  absl::flat_hash_map<EdgeId, double, IdHash> cache_;
};

// Min-heap entries. Costs compare as numbers (no NaN reaches a heap), ties
// go to fewer hops, then the smaller node id, so the pop order does not
// depend on the push order. `Later` makes std heaps min-heaps.
struct CostEntry {
  double cost = 0.0;
  NodeId node = 0;
  struct Later {
    bool operator()(const CostEntry& a, const CostEntry& b) const {
      if (a.cost != b.cost) return a.cost > b.cost;
      return a.node > b.node;
    }
  };
};

struct HopCostEntry {
  double cost = 0.0;
  uint32_t hops = 0;
  NodeId node = 0;
  struct Later {
    bool operator()(const HopCostEntry& a, const HopCostEntry& b) const {
      if (a.cost != b.cost) return a.cost > b.cost;
      if (a.hops != b.hops) return a.hops > b.hops;
      return a.node > b.node;
    }
  };
};

// A min-heap under `Later` (a strict order: `Later(a, b)` when b pops
// first). Four children per node: half the levels of a binary heap, and the
// children of one node share a cache line or two. The pop order is that of
// any heap under the same order.
template <typename T, typename Later>
class MinHeap {
 public:
  bool empty() const { return v_.empty(); }
  const T& top() const { return v_.front(); }
  void push(const T& x) {
    size_t i = v_.size();
    v_.push_back(x);
    while (i > 0) {
      const size_t parent = (i - 1) / 4;
      if (!Later{}(v_[parent], x)) break;
      v_[i] = v_[parent];
      i = parent;
    }
    v_[i] = x;
  }
  void pop() {
    const T last = v_.back();
    v_.pop_back();
    if (v_.empty()) return;
    const size_t n = v_.size();
    size_t i = 0;
    while (true) {
      const size_t first = 4 * i + 1;
      if (first >= n) break;
      size_t best = first;
      const size_t end = first + 4 < n ? first + 4 : n;
      for (size_t c = first + 1; c < end; ++c) {
        if (Later{}(v_[best], v_[c])) best = c;
      }
      if (!Later{}(last, v_[best])) break;
      v_[i] = v_[best];
      i = best;
    }
    v_[i] = last;
  }

 private:
  std::vector<T> v_;
};

// Per node, its cost for each hop count at which it was reached, with the
// running minimum over the hop counts up to each one, so the cheapest way
// to a node within k hops is one binary search.
class HopCostTable {
 public:
  // Records cost `cost` at `hops`. An existing entry for `hops` changes only
  // when `cost` undercuts it by more than the tolerance. A cost takes over
  // the running minimum only when it is below it by more than the
  // tolerance, so near-equal costs keep the fewer hops.
  void insert(NodeId node, uint32_t hops, double cost);
  // (hops, cost) of the cheapest entry of the node within `max_hops`.
  std::optional<std::pair<uint32_t, double>> best_within(NodeId node, uint32_t max_hops) const;
  // Whether reaching the node over `hops` edges at `cost` is useless: it is
  // already reached over fewer edges for less by more than the tolerance,
  // so no path of least cost within a hop limit passes through that state
  // (in particular none that goes round a cycle of positive cost).
  bool dominated(NodeId node, uint32_t hops, double cost) const {
    if (hops == 0) return false;
    const auto fewer = best_within(node, hops - 1);
    return fewer && fewer->second < cost - kCostTolerance;
  }

 private:
  struct Entry {
    double cost;
    double prefix_min_cost;
    uint32_t hops;
    uint32_t prefix_min_hops;
  };
  absl::flat_hash_map<NodeId, absl::InlinedVector<Entry, 1>, IdHash> nodes_;
};

// A node's or a state's least cost found so far, and whether it was expanded.
struct SettledCost {
  double cost = std::numeric_limits<double>::infinity();
  bool settled = false;
};

// One side of a search from both ends by cost: its direction, what it has
// reached (a Reach per node, its cost first) and its heap, started at its
// own end at cost 0.
template <typename Reach>
struct CostSearchSide {
  CostSearchSide(EdgeDirection d, NodeId start) : direction(d) {
    reach[start].cost = 0.0;
    heap.push({0.0, start});
  }

  EdgeDirection direction;
  absl::flat_hash_map<NodeId, Reach, IdHash> reach;
  MinHeap<CostEntry, CostEntry::Later> heap;
};

// One side of a hop-limited search from both ends: its direction, in
// layers[h] the states reached over exactly h edges (grown as hop counts
// are reached, never with the limit), its costs by hop count and its heap.
template <typename State>
struct HopLayeredSide {
  EdgeDirection direction;
  std::vector<absl::flat_hash_map<NodeId, State, IdHash>> layers;
  HopCostTable hop_costs;
  MinHeap<HopCostEntry, HopCostEntry::Later> heap;

  absl::flat_hash_map<NodeId, State, IdHash>& layer(uint32_t h) {
    if (h >= layers.size()) layers.resize(size_t{h} + 1);
    return layers[h];
  }
};

}  // namespace velstrand::graph
