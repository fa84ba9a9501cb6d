// Probes of one segment's single-property equality sidecar for the node
// planner, for segments the planner statistics do not cover. Kept apart
// from the memtable reads: the sidecar and memtable headers cannot meet in
// one file.
#pragma once

#include <cstdint>
#include <optional>

#include "engine/engine_runtime.h"
#include "util/result.h"

namespace velstrand::query {

// The number of postings under the value hash in the segment's equality
// sidecar of the node index; nothing when the sidecar is unavailable, the
// error of a damaged one (then evicted and recorded failed).
Result<std::optional<uint64_t>> segment_equality_value_count(const SegmentReaderHandle& segment,
                                                             uint64_t index_id, uint64_t value_hash);

}  // namespace velstrand::query
