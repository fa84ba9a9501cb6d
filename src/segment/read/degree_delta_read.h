// Reading degree_delta.dat: per-node degree deltas of the segment's writes.
//
// Payload (after the identity header, little-endian): magic "VLDDLT01",
// version u32 (1), block size u32 (256), entry count N u64, block count B
// u64 (ceil(N / 256)), B block index entries (first node id u64, entry index
// u64), N 64-byte entries ascending by node id (node id u64, out i64, in
// i64, out weight f64, in weight f64, self loops i64, self-loop weight f64,
// walk-only edge count i64), CRC-32 u32: 36 + 16B + 64N bytes.
//
// Batched degree reads answer from a compact copy of the counts kept in
// memory (DegreeCountIndex), built from the file on first use: one 16-byte
// slot per node instead of a search of the file and a 64-byte entry.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "degree/node_degree_delta.h"
#include "segment/format/segment_layout.h"
#include "segment/read/component_payload.h"
#include "segment/read/segment_read_primitives.h"
#include "util/huge_pages.h"

namespace velstrand {

// The counters of the sidecar entry at `entry` (kDegreeDeltaEntryLen
// bytes, the node id first).
NodeDegreeDelta decode_degree_delta_entry(const uint8_t* entry);

struct DegreeSidecarShape {
  uint64_t entries = 0;
  uint64_t blocks = 0;
};

// Header and length checks only; the CRC and the entry order stay unchecked.
Result<DegreeSidecarShape> validate_degree_sidecar(PayloadBytes payload);

// The edge counts of one sidecar entry (the weights are not kept).
struct DegreeCounts {
  int32_t out_degree = 0;
  int32_t in_degree = 0;
  int32_t self_loop_count = 0;
  int32_t walk_only_edges = 0;
};

struct DegreeSidecarHandle;

// The counts of every entry of one sidecar, in memory. Dense (one slot per id
// from the first entry's to the last's, absent ids all zero) when the ids
// fill at least half of that range, else the entry ids and their counts side
// by side, found through a table of every 64th id. Either way at most 32
// bytes per entry, half of what the file holds.
//
// Every index alive is counted in one process-wide figure
// (degree_count_index_bytes), and none is built that would take it past
// kDegreeCountIndexBudget: those sidecars keep answering from the file.
class DegreeCountIndex {
 public:
  enum class Outcome : uint8_t {
    Built,
    // The checksum or the entry order is wrong: the file must not be used.
    Damaged,
    // A count does not fit 32 bits, or the budget is spent.
    NotBuilt,
  };

  DegreeCountIndex(const DegreeCountIndex&) = delete;
  DegreeCountIndex& operator=(const DegreeCountIndex&) = delete;
  ~DegreeCountIndex();

  // Checks the sidecar's checksum and entry order while reading it.
  static std::pair<Outcome, std::unique_ptr<DegreeCountIndex>> build(const DegreeSidecarHandle& sidecar);

  // The node's counts; all zero when it has no entry.
  DegreeCounts find(NodeId node) const {
    if (ids_.empty()) {
      const uint64_t at = node - base_;  // wraps for ids below base
      return at < counts_.size() ? counts_[at] : DegreeCounts{};
    }
    return find_sparse(node);
  }
  // Starts loading the node's slot (dense) or its block of ids (sparse).
  void prefetch(NodeId node) const {
    if (ids_.empty()) {
      const uint64_t at = node - base_;
      if (at < counts_.size()) __builtin_prefetch(&counts_[at]);
    }
  }
  bool dense() const { return ids_.empty(); }
  uint64_t memory_bytes() const { return bytes_; }

 private:
  DegreeCountIndex() = default;
  DegreeCounts find_sparse(NodeId node) const;

  NodeId base_ = 0;                  // dense: the id of slot 0
  std::vector<NodeId> ids_;          // sparse: entry ids ascending
  std::vector<NodeId> every_64th_;   // sparse: ids_[64 k]
  std::vector<DegreeCounts, HugePageAllocator<DegreeCounts>> counts_;
  uint64_t bytes_ = 0;               // counted in degree_count_index_bytes
};

// The bytes every live DegreeCountIndex of the process holds.
uint64_t degree_count_index_bytes();
inline constexpr uint64_t kDegreeCountIndexBudget = uint64_t{1} << 30;

// A loaded sidecar (header and length checked); the mapping lives as long
// as the handle. Copies share one count index.
struct DegreeSidecarHandle {
  DegreeSidecarHandle(ComponentPayload p, DegreeSidecarShape s)
      : payload(std::move(p)), shape(s), counts_(std::make_shared<CountSlot>()) {}

  ComponentPayload payload;
  DegreeSidecarShape shape;

  // The count index, built by the first caller (others wait for it); null
  // when it was not built (see DegreeCountIndex::Outcome).
  const DegreeCountIndex* count_index() const;
  // Whether building the count index found the file damaged; builds it
  // first. A damaged sidecar must not answer at all.
  bool damaged() const;

  // Entry `i` (< entries): its node id and counters.
  std::pair<NodeId, NodeDegreeDelta> entry(uint64_t i) const;
  // The node id of entry `i` (< entries).
  NodeId node_at(uint64_t i) const;
  // The node's counters, or nothing when it has no entry.
  std::optional<NodeDegreeDelta> find(NodeId node) const;

  // Calls `fn(i, counters)` for every ids[i] that has an entry, in order.
  // `ids` must be ascending. One forward pass over the block index; the
  // entries a few lookups ahead are prefetched, so the cache misses of a
  // large batch overlap instead of adding up.
  void find_sorted(std::span<const NodeId> ids,
                   absl::FunctionRef<void(size_t, const NodeDegreeDelta&)> fn) const;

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
  static NodeDegreeDelta counters_at(const Layout& l, uint64_t i);

  friend void build_count_indexes(std::span<const DegreeSidecarHandle* const> sidecars);
  struct CountSlot {
    std::once_flag once;
    std::atomic<bool> ready{false};  // set once the build ran
    DegreeCountIndex::Outcome outcome = DegreeCountIndex::Outcome::NotBuilt;
    std::unique_ptr<DegreeCountIndex> index;
  };
  void build_counts() const;
  std::shared_ptr<CountSlot> counts_;
};

// Builds the count indexes of the sidecars that have none yet, side by side
// on the shared CPU pool when there are several: a read that needs them all
// waits for the slowest instead of their sum.
void build_count_indexes(std::span<const DegreeSidecarHandle* const> sidecars);

}  // namespace velstrand
