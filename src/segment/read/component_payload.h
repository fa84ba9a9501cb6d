// Opening a component's bytes for reading: an external file mapped whole and
// checked against its record through its identity header, or a range of the
// mapped segment.core. Mappings are shared, read-only and reference-counted:
// every reader of a segment holds the same mapping, released when the last
// holder drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "segment/format/component_record.h"
#include "segment/format/segment_core_ranges.h"
#include "util/env.h"

namespace velstrand {

struct ComponentPayload {
  std::shared_ptr<MappedRegion> mapping;
  uint64_t offset = 0;
  uint64_t len = 0;

  std::span<const uint8_t> bytes() const {
    return mapping->bytes().subspan(static_cast<size_t>(offset), static_cast<size_t>(len));
  }
};

// What resolves PackedRange handles, built when a segment is opened.
struct PackedContainerView {
  PackedRangeIndex range_index;
  std::shared_ptr<MappedRegion> mapping;  // null when segment.core is not mapped
  Digest32 container_id{};
  uint64_t payload_offset = 0;
  uint64_t payload_len = 0;
};

// Maps the file of an External record and compares its identity header with
// the record. CorruptRecord when the length or header disagrees with the
// record, the header's ManifestError when it cannot be parsed, IoError for
// file-system failures. The payload bytes themselves are not read.
Result<ComponentPayload> map_external_component(Env& env, const std::string& segment_dir,
                                                uint64_t expected_segment_id,
                                                const ComponentRecord& record);

// External handles go to map_external_component; PackedRange handles are
// resolved through `view` with their range checks (CorruptRecord).
Result<ComponentPayload> open_component_payload(Env& env, const std::string& segment_dir,
                                                uint64_t expected_segment_id,
                                                const ComponentRecord& record,
                                                const PackedContainerView* view);

// The text of a payload that does not hash to its record's digest, for the
// checks of whole payloads and for those hashed in pieces.
std::string payload_digest_mismatch_text(uint64_t segment_id, const ComponentKind& kind);

// The payload's SHA-256 against the digest its record stores: CorruptRecord
// "segment {id} component {kind} payload SHA-256 does not match its
// record" when they differ. A record without a stored digest passes.
// `payload` is the component's bytes as its reader holds them.
Result<void> check_component_payload_digest(uint64_t segment_id, const ComponentRecord& record,
                                            std::span<const uint8_t> payload);

// Releases the view's mapping reference and its range index.
void drop_packed_range_index(PackedContainerView& view);

}  // namespace velstrand
