// Counts read from one segment's single-property sidecars for the node and
// edge planners, for segments the planner statistics do not cover. Kept
// apart from the memtable counts: the sidecar and memtable headers cannot
// meet in one file (each declares its own range key bound).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/value_keys.h"
#include "engine/access/source_list.h"
#include "util/result.h"

namespace velstrand {

// The number of postings under the value hash in the segment's equality
// sidecar of the node index; nothing when the sidecar is unavailable, the
// error of a damaged one (then evicted and recorded failed).
Result<std::optional<uint64_t>> segment_equality_value_count(const SegmentReaderHandle& segment,
                                                             uint64_t index_id, uint64_t value_hash);

// One segment's equality sidecar count of a value hash (tombstoned edges
// left out): nothing when the sidecar is unavailable.
Result<std::optional<uint64_t>> edge_equality_sidecar_count(const SegmentReaderHandle& segment, uint64_t index_id,
                                                            uint64_t value_hash);

// One segment's range sidecar count between validated bounds (tombstoned
// edges left out), read up to `limit` entries: a count of `limit` means at
// least that many. Nothing when the sidecar is unavailable; damage found is
// recorded on the segment and returned.
Result<std::optional<uint64_t>> edge_range_sidecar_count(const SegmentReaderHandle& segment, uint64_t index_id,
                                                         const std::optional<ValueBound>& lower,
                                                         const std::optional<ValueBound>& upper, uint64_t limit);

// The segment's node and edge tombstone sets are both empty.
bool segment_without_tombstones(const SegmentReaderHandle& segment);

// The view's segments that are loaded (those whose sidecars can be
// probed), newest first.
std::vector<const LoadedSegment*> loaded_segments(const SourceList& s);

}  // namespace velstrand
