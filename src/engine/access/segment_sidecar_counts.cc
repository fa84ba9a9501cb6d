// Counts read from one segment's single-property sidecars for the node and
// edge planners, for segments the planner statistics do not cover.
#include "engine/access/segment_sidecar_counts.h"

#include "engine/access/range_bounds.h"
#include "segment/sidecar/property_sidecar_cache.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"

namespace velstrand {

// Answers planner counts by unwrapping a segment reader to its LoadedSegment and asking that
// segment's sidecar. A reader without one gives nothing instead of 0, so a caller can tell an
// unknown count from no matches. Equality counts come from a single sidecar call, while the range
// count fetches the entries and takes the size of the list.
Result<std::optional<uint64_t>> segment_equality_value_count(const SegmentReaderHandle& segment,
                                                             uint64_t index_id, uint64_t value_hash) {
  const LoadedSegment* loaded = loaded_segment_of(*segment);
  if (loaded == nullptr) return std::nullopt;
  return equality_sidecar_value_count(*loaded, index_id, value_hash);
}

Result<std::optional<uint64_t>> edge_equality_sidecar_count(const SegmentReaderHandle& segment, uint64_t index_id,
                                                            uint64_t value_hash) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  if (seg == nullptr) return std::optional<uint64_t>();
  return equality_sidecar_estimate(*seg, index_id, value_hash);
}

Result<std::optional<uint64_t>> edge_range_sidecar_count(const SegmentReaderHandle& segment, uint64_t index_id,
                                                         const std::optional<ValueBound>& lower,
                                                         const std::optional<ValueBound>& upper, uint64_t limit) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  if (seg == nullptr) return std::optional<uint64_t>();
  auto bound = [](const std::optional<EncodedRangeBound>& b) {
    if (!b) return RangeKeyBound::unbounded();
    return RangeKeyBound{b->key, b->inclusive ? RangeBoundKind::Inclusive : RangeBoundKind::Exclusive};
  };
  // Both bounds are encoded before the sidecar is touched, the lower first, so a bound that is not
  // a finite number returns its own error and no sidecar read happens.
  const RangeKeyBound lo = bound(VS_TRY(encode_range_bounds(lower)));
  const RangeKeyBound hi = bound(VS_TRY(encode_range_bounds(upper)));
  // `true` picks the edge sidecar, and the absent resume entry starts the read at the lower bound.
  // With `limit` 100 and 250 matching edges the result is 100.
  auto entries = VS_TRY(range_sidecar_ids(*seg, index_id, true, lo, hi, std::nullopt, limit));
  if (!entries) return std::optional<uint64_t>();
  return std::optional<uint64_t>(entries->size());
}

bool segment_without_tombstones(const SegmentReaderHandle& segment) {
  const LoadedSegment* seg = loaded_segment_of(*segment);
  // A reader that is not loaded answers false: its tombstones are unknown here, so callers must
  // not treat it as having none.
  return seg != nullptr && seg->node_tombstones().empty() && seg->edge_tombstones().empty();
}

std::vector<const LoadedSegment*> loaded_segments(const SourceList& s) {
  std::vector<const LoadedSegment*> out;
  for (const SegmentReaderHandle& h : segment_readers(s)) {
    // Readers that are not loaded are skipped, so an index into this list is not a position in
    // segment_readers. The pointers are borrowed from the view's readers.
    if (const LoadedSegment* seg = loaded_segment_of(*h)) out.push_back(seg);
  }
  return out;
}

}  // namespace velstrand
