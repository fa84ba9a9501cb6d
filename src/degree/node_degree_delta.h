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
  // Edge versions at the node whose validity is not open-ended from their
  // creation, and a mark, never taken back, for each edge upsert at the
  // node onto a deleted node (engine/write/deleted_endpoints.h); a positive
  // sum makes the cache unusable for the node.
  int64_t time_bounded_edges = 0;

  // All four integers 0 and all three floats equal to 0.0 (NaN is not zero).
  bool is_zero() const {
    return out_edges == 0 && in_edges == 0 && self_loops == 0 && time_bounded_edges == 0 &&
           out_weight == 0.0 && in_weight == 0.0 && self_loop_weight == 0.0;
  }
  void add(const NodeDegreeDelta& d) {
    out_edges += d.out_edges;
    in_edges += d.in_edges;
    out_weight += d.out_weight;
    in_weight += d.in_weight;
    self_loops += d.self_loops;
    self_loop_weight += d.self_loop_weight;
    time_bounded_edges += d.time_bounded_edges;
  }
  bool operator==(const NodeDegreeDelta&) const = default;
};

}  // namespace velstrand
