// The single-property sidecar reads of one segment as the candidate
// readers and merged streams use them, behind types of their own (the
// sidecar and memtable headers cannot meet in one file). Every read goes
// through the segment's sidecar cache: a sidecar is mapped and checked
// once per reader; damage evicts it, records it failed on the segment (so
// later reads return that record's reason) and is returned as the error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "segment/read/segment_source.h"
#include "util/result.h"

namespace velstrand {

// Whether the segment has a usable range sidecar for the node index: false
// when it is missing or recorded damaged. The header is checked here, the
// whole file on its first read.
Result<bool> segment_node_range_sidecar_usable(const SegmentReaderHandle& segment,
                                               uint64_t index_id);

// One page of the value group of `value_hash` in the segment's node
// equality sidecar of the index, without the segment's tombstoned ids
// (which still count towards `end`); nothing when the sidecar is
// unavailable.
struct SidecarPostingsPage {
  std::vector<uint64_t> ids;
  uint64_t end = 0;
  bool exhausted = true;
};
Result<std::optional<SidecarPostingsPage>> segment_equality_page(const SegmentReaderHandle& segment,
                                                                 uint64_t index_id, bool edge,
                                                                 uint64_t value_hash, uint64_t start,
                                                                 uint64_t page_size);

// The value group of a hash: unavailable, no group, or the group's first
// posting offset and count.
struct SidecarGroup {
  bool available = false;
  std::optional<std::pair<uint64_t, uint64_t>> group;
};
Result<SidecarGroup> segment_equality_group(const SegmentReaderHandle& segment, uint64_t index_id,
                                            bool edge, uint64_t value_hash);

// The first (position, id) of the group at or after `start` whose id is at
// least `min_id`; nothing past the group's end.
Result<std::optional<std::pair<uint64_t, uint64_t>>> segment_equality_seek(
    const SegmentReaderHandle& segment, uint64_t index_id, bool edge, uint64_t group_offset,
    uint64_t group_count, uint64_t start, uint64_t min_id);

// --- the segment's node ids and node labels ---

// The NodeRecords index ids, kept on the reader once read (the first list
// stored wins); empty without the component.
Result<std::shared_ptr<const std::vector<NodeId>>> read_segment_node_ids(
    const SegmentReaderHandle& segment);
// The label id of every NodeLabelIndex row; none without the component.
Result<std::vector<LabelId>> segment_node_label_ids(const SegmentReaderHandle& segment);

}  // namespace velstrand
