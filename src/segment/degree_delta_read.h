// Reading degree_delta.dat: per-node degree deltas of the segment's writes.
//
// Payload (after the identity header, little-endian): magic "VLDDLT01",
// version u32 (1), block size u32 (256), entry count N u64, block count B
// u64 (ceil(N / 256)), B block index entries (first node id u64, entry index
// u64), N 64-byte entries ascending by node id (node id u64, out i64, in
// i64, out weight f64, in weight f64, self loops i64, self-loop weight f64,
// bounded-validity count i64), CRC-32 u32: 36 + 16B + 64N bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <absl/functional/function_ref.h>

#include "segment/component_payload.h"
#include "segment/segment_layout.h"
#include "segment/segment_read_primitives.h"

namespace velstrand {

struct DegreeDeltaCounters {
  int64_t out_degree = 0;
  int64_t in_degree = 0;
  double out_weight_sum = 0;
  double in_weight_sum = 0;
  int64_t self_loop_count = 0;
  double self_loop_weight_sum = 0;
  int64_t bounded_validity_count = 0;
  bool operator==(const DegreeDeltaCounters&) const = default;
};

struct DegreeSidecarShape {
  uint64_t entries = 0;
  uint64_t blocks = 0;
};

// Header and length checks only; the CRC and the entry order stay unchecked.
Result<DegreeSidecarShape> validate_degree_sidecar(PayloadBytes payload);

// A loaded, validated sidecar; the mapping lives as long as the handle.
struct DegreeSidecarHandle {
  ComponentPayload payload;
  DegreeSidecarShape shape;

  // Entry `i` (< entries): its node id and counters.
  std::pair<NodeId, DegreeDeltaCounters> entry(uint64_t i) const;
  // The node id of entry `i` (< entries).
  NodeId node_at(uint64_t i) const;
  // The node's counters, or nothing when it has no entry.
  std::optional<DegreeDeltaCounters> find(NodeId node) const;

  // Calls `fn(i, counters)` for every ids[i] that has an entry, in order.
  // `ids` must be ascending. One forward pass over the block index; the
  // entries a few lookups ahead are prefetched, so the cache misses of a
  // large batch overlap instead of adding up.
  void find_sorted(std::span<const NodeId> ids,
                   absl::FunctionRef<void(size_t, const DegreeDeltaCounters&)> fn) const;

 private:
  struct Layout {
    const uint8_t* index;    // block index rows
    const uint8_t* entries;  // entry 0
    uint64_t blocks;
    uint64_t entries_count;
    NodeId block_first(uint64_t b) const;
    NodeId node_at(uint64_t i) const;
  };
  Layout layout() const;
  // The last block whose first node id is <= node, searched forward from
  // `from`; `blocks` when there is none.
  static uint64_t block_of(const Layout& l, NodeId node, uint64_t from);
  // Where in `block` the node's entry most likely is.
  static uint64_t guess_in_block(const Layout& l, NodeId node, uint64_t block);
  // The node's entry index, looked for in `block` starting at `guess`.
  static std::optional<uint64_t> locate(const Layout& l, NodeId node, uint64_t block, uint64_t guess);
  static DegreeDeltaCounters counters_at(const Layout& l, uint64_t i);
};

}  // namespace velstrand
