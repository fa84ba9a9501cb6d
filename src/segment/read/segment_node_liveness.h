// Which node ids a segment holds live, one bit per id of its id range, with
// each live id's NodeMetadata row beside it: the answer a node metadata
// batch read of the segment gives (a row not in the tombstone set), without
// searching the fixed table or touching the row's cache lines.
//
// Built by one walk over every NodeMetadata row with the decoder a batch
// read uses (read_node_metadata_row, the in-place form of
// decode_node_metadata_row), so a map exists only for a segment all of
// whose rows decode; a walk that meets a fault, ids out of order or
// ids spread far wider than their count builds nothing, and readers keep
// reading rows, which report the fault where they always have. The map says
// nothing of labels, updated_at or weight: a reader that needs them reads
// the row.
//
// Immutable once built; any number of threads read it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "memtable/memtable_listings.h"
#include "segment/read/segment_read_primitives.h"

namespace velstrand {

class NodeLivenessMap {
 public:
  static constexpr uint64_t kOutside = UINT64_MAX;
  // The ids the map covers: [first id, first id + span); every id outside
  // is not held live.
  uint64_t span() const { return span_; }
  // The place of `id` in that range, or kOutside.
  uint64_t offset(NodeId id) const {
    const uint64_t at = id - first_id_;
    return id < first_id_ || at >= span_ ? kOutside : at;
  }
  // Whether the id at offset `at` (below span()) is held live.
  bool live_at(uint64_t at) const { return (blocks_[at >> 6].live >> (at & 63) & 1) != 0; }
  // The row of `id` when the segment holds it live, else kNoSegmentRow.
  uint64_t live_row(NodeId id) const {
    const uint64_t at = offset(id);
    if (at == kOutside) return kNoSegmentRow;
    const Block& b = blocks_[at >> 6];
    const uint64_t bit = uint64_t{1} << (at & 63);
    if ((b.live & bit) == 0) return kNoSegmentRow;
    const uint64_t row = b.rows_before + static_cast<uint64_t>(__builtin_popcountll(b.live & (bit - 1)));
    return tombstoned_rows_.empty() ? row : row + tombstoned_rows_before(id);
  }

  // The map of `meta`'s rows less the ids of `tombstones`; nothing when the
  // rows do not all decode, their ids do not ascend, there are none, or
  // the id range passes kMaxSpanPerRow ids per row.
  static std::unique_ptr<const NodeLivenessMap> build(PayloadBytes meta, const TombstoneMarks& tombstones);

  static constexpr uint64_t kMaxSpanPerRow = 8;

 private:
  // 64 ids: the live ones' bits and the rows of the live ids below them.
  struct Block {
    uint64_t live = 0;
    uint64_t rows_before = 0;
  };
  uint64_t tombstoned_rows_before(NodeId id) const;

  NodeId first_id_ = 0;
  uint64_t span_ = 0;
  std::vector<Block> blocks_;
  // Ids that have a row but are tombstoned, ascending (mostly none): their
  // rows count in the row of every later id.
  std::vector<NodeId> tombstoned_rows_;
};

}  // namespace velstrand
