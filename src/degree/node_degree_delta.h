// NodeDegreeDelta: one node's degree and edge-weight counters, as a write
// batch changes them, as the degree cache sums them and as a degree sidecar
// entry stores them (segments read their entries into it).
#pragma once

#include <cstdint>

namespace velstrand {

// Field order is the order of a degree sidecar entry; the values may be
// negative (a change relative to older sources).
struct NodeDegreeDelta {
  int64_t out_edges = 0;
  int64_t in_edges = 0;
  double out_weight = 0.0;
  double in_weight = 0.0;
  int64_t self_loops = 0;
  double self_loop_weight = 0.0;
  // The edges at the node that only a walk of its adjacency counts right:
  // each edge version whose validity is not open-ended from its creation
  // (its degree depends on the epoch), and a mark, never taken back, for
  // each edge upsert at the node onto a deleted node, which the counters
  // above count and reads hide (engine/write/deleted_endpoints.h). A
  // positive sum sends the node's degree to the walk.
  int64_t walk_only_edges = 0;

  // All four integers 0 and all three floats equal to 0.0 (NaN is not zero).
  bool is_zero() const {
    return out_edges == 0 && in_edges == 0 && self_loops == 0 && walk_only_edges == 0 &&
           out_weight == 0.0 && in_weight == 0.0 && self_loop_weight == 0.0;
  }
  void add(const NodeDegreeDelta& d) {
    out_edges += d.out_edges;
    in_edges += d.in_edges;
    out_weight += d.out_weight;
    in_weight += d.in_weight;
    self_loops += d.self_loops;
    self_loop_weight += d.self_loop_weight;
    walk_only_edges += d.walk_only_edges;
  }
  bool operator==(const NodeDegreeDelta&) const = default;
};

}  // namespace velstrand
