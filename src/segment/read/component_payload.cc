// Opening a component's bytes for reading.
#include "segment/read/component_payload.h"

#include <cstddef>
#include <limits>

#include <fmt/format.h>

#include "segment/format/component_header.h"
#include "segment/format/component_identity.h"
#include "segment/format/segment_core_ranges.h"

namespace velstrand {

namespace {

// Turns a component record into a byte range over a shared read-only mapping, or into an error
// naming the check that failed. The record's handle picks the path: a file of its own is measured,
// mapped and compared with its identity header, while a packed range is resolved against a
// container view the caller passes in. Both paths finish their bounds arithmetic before they build
// the payload, because its accessor slices the mapping without checking again. Neither path hashes
// the payload; that is a separate call.
EngineError corrupt(std::string message) { return EngineError::corrupt_record(std::move(message)); }

// Compares stored fields only: the digest in the header is held against the digest in the record,
// and no payload byte is hashed.
bool header_matches(const ComponentIdentityHeader& h, uint64_t expected_segment_id,
                    const ComponentRecord& r, const ExternalHandle& handle) {
  // ComponentKind equality covers the index id of the index-carrying kinds.
  return h.segment_format_version == kSegmentFormatVersion && h.segment_id == expected_segment_id &&
         h.kind == r.kind && h.logical_format_version == r.logical_format_version &&
         h.created_generation == r.created_generation && h.component_id == r.component_id &&
         h.dependency_digest == r.dependency_digest &&
         h.build_fingerprint == r.build_fingerprint &&
         h.payload_offset == handle.payload_offset && h.payload_len == handle.payload_len &&
         h.payload_digest == r.payload_digest;
}

}  // namespace

Result<ComponentPayload> map_external_component(Env& env, const std::string& segment_dir,
                                                uint64_t expected_segment_id,
                                                const ComponentRecord& record) {
  const auto* handle = std::get_if<ExternalHandle>(&record.handle);
  if (handle == nullptr) {
    return Err(corrupt("external component opener received a packed range handle"));
  }
  const std::string path = join_path(segment_dir, handle->relative_path);
  const FileStat st = VS_TRY(env.stat(path));
  uint64_t end = 0;
  // A wrapped sum could equal the file size by accident, so the overflow test has to come before
  // the comparison.
  if (__builtin_add_overflow(handle->payload_offset, handle->payload_len, &end)) {
    return Err(corrupt(fmt::format("component payload range overflows for {}", path)));
  }
  // The payload must end exactly at the end of the file. With offset 4096 and length 1000 only a
  // 5096-byte file passes, so both a truncated file and one with trailing bytes are refused.
  if (end != st.size) {
    return Err(corrupt(fmt::format("component payload range [{}, {}) does not match file length {} for {}",
                                   handle->payload_offset, end, st.size, path)));
  }
  if (st.size == 0) return Err(corrupt(fmt::format("manifest component file is empty for {}", path)));
  if (st.size > static_cast<uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return Err(EngineError::io_message(IoOp::Map, path, "memory map length overflows isize"));
  }
  auto mapping = VS_TRY(env.map_readonly(path));
  // The file may have changed between the stat and the mapping.
  if (mapping->bytes().size() != st.size) {
    return Err(corrupt(fmt::format("component payload range [{}, {}) does not match file length {} for {}",
                                   handle->payload_offset, end, mapping->bytes().size(), path)));
  }
  const ComponentIdentityHeader header = VS_TRY(parse_component_identity_header(mapping->bytes()));
  if (!header_matches(header, expected_segment_id, record, *handle)) {
    return Err(corrupt(fmt::format("component identity header does not match manifest for {}",
                                   record.kind.to_string())));
  }
  return ComponentPayload{std::move(mapping), handle->payload_offset, handle->payload_len};
}

std::string payload_digest_mismatch_text(uint64_t segment_id, const ComponentKind& kind) {
  return fmt::format("segment {} component {} payload SHA-256 does not match its record", segment_id,
                     kind.to_string());
}

Result<void> check_component_payload_digest(uint64_t segment_id, const ComponentRecord& record,
                                            std::span<const uint8_t> payload) {
  // A missing digest short-circuits before sha256, which would otherwise read the whole payload.
  if (!record.payload_digest || sha256(payload) == *record.payload_digest) return {};
  return Err(EngineError::corrupt_record(payload_digest_mismatch_text(segment_id, record.kind)));
}

Result<ComponentPayload> open_component_payload(Env& env, const std::string& segment_dir,
                                                uint64_t expected_segment_id,
                                                const ComponentRecord& record,
                                                const PackedContainerView* view) {
  const auto* range = std::get_if<PackedRangeHandle>(&record.handle);
  if (range == nullptr) return map_external_component(env, segment_dir, expected_segment_id, record);
  const std::string kind = record.kind.to_string();
  // Only packed records need the view; external ones have already returned, so a caller may pass
  // null for them.
  if (view == nullptr) {
    return Err(corrupt(fmt::format("packed component {} cannot be opened without {}", kind,
                                   kSegmentCoreFileName)));
  }
  if (!view->mapping) {
    return Err(corrupt(fmt::format("packed component {} has no {} mapping", kind,
                                   kSegmentCoreFileName)));
  }
  // The index maps a kind to the text of a problem, so finding an entry means refusal.
  if (auto it = view->range_index.find(record.kind); it != view->range_index.end()) {
    return Err(corrupt(it->second));
  }
  if (auto problem = packed_range_problem(record, *range, view->container_id, view->payload_len,
                                          /*reader_texts=*/true)) {
    return Err(corrupt(std::move(*problem)));
  }
  const uint64_t end = range->offset + range->len;  // checked above
  // Range offsets count from the start of the container's payload, not of the file: payload offset
  // 4096 and range offset 512 give physical 4608.
  uint64_t physical = 0;
  if (__builtin_add_overflow(view->payload_offset, range->offset, &physical)) {
    return Err(corrupt(fmt::format("packed component {} physical offset overflows", kind)));
  }
  // The view's payload bounds come from the container record, which was
  // checked against the mapped file; guard the span anyway.
  const uint64_t mapped = view->mapping->bytes().size();
  // Testing the length first keeps the subtraction from wrapping. With 10000 bytes mapped and a
  // length of 600, the last physical offset accepted is 9400.
  if (range->len > mapped || physical > mapped - range->len) {
    return Err(corrupt(packed_range_exceeds_message(kind, range->offset, end, view->payload_len)));
  }
  // The payload takes its own reference to the mapping, so it stays readable after the view is
  // dropped.
  return ComponentPayload{view->mapping, physical, range->len};
}

// The mapping and the index go together: a later packed open stops at the null mapping before it
// could take the emptied index to mean that no problem was recorded.
void drop_packed_range_index(PackedContainerView& view) {
  view.mapping.reset();
  view.range_index.clear();
}

}  // namespace velstrand
