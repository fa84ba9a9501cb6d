// The 192-byte identity header at the start of every component file
// (segment.core included). It repeats the component's identity fields from
// the segment component manifest so that a file can be matched against its
// record without trusting its name.
//
// Layout, little-endian:
//   0   8  magic "VLCID01\0"
//   8   2  header_version (1)          10  2  reserved0 (0)
//   12  4  segment_format_version (10) 16  8  segment_id
//   24  4  kind_tag                    28  4  logical_format_version
//   32  8  created_generation          40  8  payload_offset (192)
//   48  8  payload_len                 56 32  component_id
//   88 32  dependency_digest          120  8  build_fingerprint
//   128 1  has_payload_digest (0/1)   129  1  has_index_id (0/1)
//   130 6  reserved1 (0)              136 32  payload_digest (0 when absent)
//   168 8  index_id (0 when absent)   176 16  reserved2 (0)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "segment/format/component_record.h"

namespace velstrand {

inline constexpr size_t kComponentHeaderLen = 192;
inline constexpr uint16_t kComponentHeaderVersion = 1;

struct ComponentIdentityHeader {
  uint32_t segment_format_version = 0;
  uint64_t segment_id = 0;
  ComponentKind kind{ComponentKindCode::NodeRecords};
  uint32_t logical_format_version = 0;
  uint64_t created_generation = 0;
  uint64_t payload_offset = 0;
  uint64_t payload_len = 0;
  Digest32 component_id{};
  Digest32 dependency_digest{};
  uint64_t build_fingerprint = 0;
  std::optional<Digest32> payload_digest;
  bool operator==(const ComponentIdentityHeader&) const = default;
};

using ComponentHeaderBytes = std::array<uint8_t, kComponentHeaderLen>;

// The index flag and id come from the kind.
ComponentHeaderBytes encode_component_identity_header(const ComponentIdentityHeader& header);

// From the first 192 bytes of `bytes`. ManifestError for a short input, a
// bad magic or version, nonzero reserved bytes, inconsistent flags or an
// unknown kind tag; the remaining fields are returned unchecked.
Result<ComponentIdentityHeader> parse_component_identity_header(std::span<const uint8_t> bytes);

}  // namespace velstrand
