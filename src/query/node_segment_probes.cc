// Probes of one segment's single-property equality sidecar for the node
// planner, for segments the planner statistics do not cover.
#include "query/node_segment_probes.h"

#include "segment/property_sidecar_cache.h"
#include "segment/segment_source.h"

namespace velstrand::query {

Result<std::optional<uint64_t>> segment_equality_value_count(const SegmentReaderHandle& segment,
                                                             uint64_t index_id, uint64_t value_hash) {
  const LoadedSegment* loaded = loaded_segment_of(*segment);
  if (loaded == nullptr) return std::nullopt;
  return equality_sidecar_value_count(*loaded, index_id, value_hash);
}

}  // namespace velstrand::query
