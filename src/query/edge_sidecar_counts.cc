// Kept apart from the probes: the sidecar cache's header and the memtable
// property reads each declare their own range key bound.
#include "query/edge_property_probes.h"
#include "segment/property_sidecar_cache.h"
#include "segment/segment_reader.h"
#include "segment/segment_source.h"

namespace velstrand::query {

Result<std::optional<uint64_t>> edge_equality_sidecar_count(const SegmentReaderHandle& segment, uint64_t index_id,
                                                            uint64_t value_hash) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  if (seg == nullptr) return std::optional<uint64_t>();
  return equality_sidecar_estimate(*seg, index_id, value_hash);
}

bool segment_without_tombstones(const SegmentReaderHandle& segment) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  return seg != nullptr && seg->node_tombstones().empty() && seg->edge_tombstones().empty();
}

}  // namespace velstrand::query
