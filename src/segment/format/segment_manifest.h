// segment_manifest.dat: the list of a segment's components and the segment's
// identity. Written once, last, into a new segment's build directory, and
// replaced as a whole (never changed in place) when the secondary-index
// build worker adds or removes optional components.
//
// File layout, little-endian:
//   0   8  magic "VLSID01\0"
//   8   4  envelope version (1)
//   12  4  segment format version (10)
//   16  8  payload length (at most 16 MiB)
//   24  4  CRC-32 (IEEE) of the payload
//   28  n  MessagePack SegmentComponentManifestWireV1, positional form
// Nothing follows the payload.
//
// The functions keep no state and take no lock; a segment directory has at
// most one manifest writer at a time, which the fixed temporary name
// "segment_manifest.tmp" relies on.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/msgpack.h"
#include "segment/format/component_record.h"
#include "segment/format/segment_manifest_wire.h"
#include "util/env.h"

namespace velstrand {

inline constexpr std::string_view kSegmentManifestFileName = "segment_manifest.dat";
inline constexpr std::string_view kSegmentManifestTempFileName = "segment_manifest.tmp";
inline constexpr size_t kSegmentManifestEnvelopeLen = 28;
inline constexpr uint64_t kSegmentManifestPayloadCap = 16u << 20;
inline constexpr uint32_t kSegmentManifestPayloadVersion = 1;
inline constexpr uint32_t kSegmentManifestMaxDepth = 1024;

struct SegmentComponentManifest {
  // Records of known kinds, in file order.
  std::vector<ComponentRecord> components;
  // Optional records whose kind tag names no kind, kept as decoded so that a
  // rewrite preserves them; written after the known records.
  std::vector<SegmentComponentRecordWireV1> unknown_optional_records;
  uint64_t segment_id = 0;
  uint64_t generation = 1;
  int64_t built_at_ms = 0;
  Digest32 segment_data_id{};
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  uint32_t format_version = kSegmentManifestPayloadVersion;
  uint32_t segment_format_version = 10;
  SegmentBuildKind build_kind = SegmentBuildKind::Flush;
  bool operator==(const SegmentComponentManifest&) const = default;
};

// Validates (nothing is written when that fails), encodes, writes
// "segment_manifest.tmp", fsyncs it, renames it over "segment_manifest.dat"
// and fsyncs the directory. A previous manifest stays intact until the
// rename; a failed write leaves the temporary file behind.
Result<void> write_segment_manifest(Env& env, const std::string& segment_dir,
                                    const SegmentComponentManifest& manifest);

// Reads, decodes and validates "segment_manifest.dat".
Result<SegmentComponentManifest> read_segment_manifest(Env& env, const std::string& segment_dir);

// The whole file, envelope first (ManifestError for envelope problems,
// SerializationError for an undecodable payload, then the conversion and
// validation errors). The envelope's segment format version replaces the
// payload's.
Result<SegmentComponentManifest> decode_segment_manifest(std::span<const uint8_t> file);

// The envelope and payload bytes of a manifest, after validation.
Result<Bytes> encode_segment_manifest_file(const SegmentComponentManifest& manifest);

// Positional MessagePack. SerializationError when a list or text does not
// fit its 32-bit length.
Result<Bytes> encode_segment_manifest_payload(const SegmentComponentManifestWireV1& wire);

// One MessagePack value from the start of `payload` (bytes after it are not
// examined), in positional or keyed form per record; SerializationError with
// the decoder's message.
Result<SegmentComponentManifestWireV1> decode_segment_manifest_payload(
    std::span<const uint8_t> payload, uint32_t depth_budget = kSegmentManifestMaxDepth);

EngineError serialization_error_from_msgpack(const MsgpackError& error);

}  // namespace velstrand
