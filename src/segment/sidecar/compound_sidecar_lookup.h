// Lookups and estimates over one segment's compound sidecar, for the query
// executor and planner. A request selects the keys in [lower, upper) as
// unsigned byte strings (compound_sidecar_read.h); the caller encodes the
// bounds (an equality request is a range whose lower is its key,
// inclusive). The ids come key by key, each key's ascending; they are not
// re-sorted across keys nor checked against newer sources: a sidecar
// describes its own segment only.
//
// Trust: a sidecar answers only once it has passed its full validation
// (CRC included) on this reader; the first lookup runs it, and every
// lookup re-checks the header and layout of the mapping the segment keeps.
// Damage found by either is recorded on the segment (CorruptIdentity with
// the error's text) and returned; from then on the sidecar reads as
// unavailable (absent), and the caller answers from the records.
//
// Thread-safety: any thread; the only state touched is the segment's
// availability table and its compound validation set (leaf mutexes).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "index/compound_sidecar_read.h"
#include "index/secondary_index.h"
#include "segment/read/segment_reader.h"

namespace velstrand {

struct CompoundEqualityRequest {
  Bytes key;
  Bytes upper;  // exclusive end of the walk
};

struct CompoundRangeRequest {
  Bytes upper;  // exclusive end
  std::optional<Bytes> lower;
  bool lower_exclusive = false;
};

// Segments in scope: every one without a selection, else those whose id is
// in either list.
struct SegmentSelection {
  std::vector<uint64_t> first;
  std::vector<uint64_t> second;
};
bool segment_in_scope(const std::optional<SegmentSelection>& selection, uint64_t segment_id);

// At most `limit` ids; nothing when the declaration is single-property or
// the segment has no usable sidecar for it.
Result<std::optional<std::vector<uint64_t>>> compound_equality_sidecar_ids(
    const LoadedSegment& segment, const SecondaryIndexManifestEntry& declaration,
    const CompoundEqualityRequest& request, uint64_t limit);
Result<std::optional<std::vector<uint64_t>>> compound_range_sidecar_ids(
    const LoadedSegment& segment, const SecondaryIndexManifestEntry& declaration,
    const CompoundRangeRequest& request, uint64_t limit);
Result<std::optional<std::vector<uint64_t>>> compound_sidecar_ids(const LoadedSegment& segment,
                                                                 const SecondaryIndexManifestEntry& declaration,
                                                                 const CompoundKeyRange& range, uint64_t limit);

// Capped candidate counts over the segments in scope: 0 without requests;
// a segment without a usable sidecar (or a single-property declaration)
// counts `fallback`; probing stops once the total passes 65536, so a
// result above 65536 means "more than 65536". Never fails.
inline constexpr uint64_t kCompoundEstimateCap = 65536;
uint64_t compound_equality_sidecar_estimate(std::span<const LoadedSegment* const> segments,
                                            const SecondaryIndexManifestEntry& declaration,
                                            std::span<const CompoundEqualityRequest> requests,
                                            const std::optional<SegmentSelection>& selection, uint64_t fallback);
uint64_t compound_range_sidecar_estimate(std::span<const LoadedSegment* const> segments,
                                         const SecondaryIndexManifestEntry& declaration,
                                         std::span<const CompoundRangeRequest> requests,
                                         const std::optional<SegmentSelection>& selection, uint64_t fallback);

}  // namespace velstrand
