// Checks of the packed ranges of segment.core against a segment's component
// list. The publishing segment writer refuses any bad range of a required
// component and any overlap of non-empty ranges; the segment reader refuses
// bad required ranges and records the problems of optional ones in a
// PackedRangeIndex, so that only opening such a component fails later.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <absl/container/flat_hash_map.h>

#include "segment/format/component_record.h"

namespace velstrand {

inline constexpr std::string_view kSegmentCoreFileName = "segment.core";

// Component key -> message of the range problem found for that optional
// packed component.
using PackedRangeIndex = absl::flat_hash_map<ComponentKind, std::string>;

// ManifestError at the first problem. With `required_overlap_only` set,
// only required ranges take part in the overlap check (the reader's mode);
// otherwise every non-empty range that passes the checks does (the
// publisher's mode).
Result<void> validate_packed_container_ranges(std::span<const ComponentRecord> records,
                                              bool required_overlap_only);

// Records the problems of optional packed components; problems of required
// ones are dropped here (validate_packed_container_ranges refuses them).
PackedRangeIndex index_packed_container_ranges(std::span<const ComponentRecord> records,
                                               const Digest32& container_id,
                                               uint64_t container_payload_len);

std::string packed_range_exceeds_message(std::string_view kind, uint64_t offset, uint64_t end,
                                         uint64_t container_payload_len);

// The problem of one packed record's range against its container, or
// nothing: the reader's check order and texts with `reader_texts`, the
// publisher's otherwise.
std::optional<std::string> packed_range_problem(const ComponentRecord& r,
                                                const PackedRangeHandle& h,
                                                const Digest32& container_id,
                                                uint64_t container_payload_len,
                                                bool reader_texts);

}  // namespace velstrand
