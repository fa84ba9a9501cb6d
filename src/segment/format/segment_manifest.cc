// segment_manifest.dat: the list of a segment's components and the segment's
// identity.
#include "segment/format/segment_manifest.h"

#include <cstring>

#include <fmt/format.h>

#include "segment/format/component_paths.h"
#include "segment/format/segment_manifest_validate.h"
#include "segment/write/component_file_buffer.h"
#include "util/hash.h"

namespace velstrand {

namespace {

// Turns a manifest into the bytes of its file and back, and replaces the file on disk through a
// temporary one. Encoding validates first, maps the manifest to its wire record, then puts a fixed
// header in front of the payload. Decoding runs the other way: header checks, CRC, payload
// decoding, conversion, and validation last. Both directions share the payload cap and the header
// order, so a change to the field order in the encoder must be matched by the fixed offsets in the
// decoder.
constexpr uint8_t kMagic[8] = {'V', 'L', 'S', 'I', 'D', '0', '1', 0};
constexpr uint32_t kEnvelopeVersion = 1;

EngineError envelope_error(std::string message) { return EngineError::manifest(std::move(message)); }

Result<void> check_payload_cap(uint64_t payload_len) {
  // A payload of exactly 16 MiB (16777216 bytes) passes; one byte more fails.
  if (payload_len > kSegmentManifestPayloadCap) {
    return Err(envelope_error("segment component manifest exceeds hard cap"));
  }
  return {};
}

}  // namespace

Result<Bytes> encode_segment_manifest_file(const SegmentComponentManifest& m) {
  VS_TRY(validate_segment_manifest(m));
  SegmentComponentManifestWireV1 wire;
  copy_shared_manifest_fields(wire, m);
  wire.build_kind_tag = build_kind_to_tag(m.build_kind);
  wire.components.reserve(m.components.size() + m.unknown_optional_records.size());
  for (const auto& r : m.components) wire.components.push_back(record_to_wire(r));
  for (const auto& r : m.unknown_optional_records) wire.components.push_back(r);

  Bytes payload = VS_TRY(encode_segment_manifest_payload(wire));
  VS_TRY(check_payload_cap(payload.size()));
  Bytes file;
  file.reserve(kSegmentManifestEnvelopeLen + payload.size());
  put_bytes(file, std::span<const uint8_t>(kMagic));
  put_le<uint32_t>(file, kEnvelopeVersion);
  put_le<uint32_t>(file, m.segment_format_version);
  put_le<uint64_t>(file, payload.size());
  // The CRC covers the payload only, not the header fields before it.
  put_le<uint32_t>(file, crc32_ieee(payload));
  put_bytes(file, payload);
  return file;
}

Result<void> write_segment_manifest(Env& env, const std::string& segment_dir,
                                    const SegmentComponentManifest& manifest) {
  const Bytes file = VS_TRY(encode_segment_manifest_file(manifest));
  const std::string temp = join_path(segment_dir, std::string(kSegmentManifestTempFileName));
  const std::string final_path = join_path(segment_dir, std::string(kSegmentManifestFileName));
  {
    // Truncating discards what an earlier failed write left under the fixed temporary name.
    auto out = VS_TRY(env.open_writable(temp, WriteMode::Truncate));
    VS_TRY(out->append(file));
    // Must precede the rename, or a crash could leave the final name on a file whose data never
    // reached the disk.
    VS_TRY(sync_retrying(*out));
    VS_TRY(out->close());
  }
  VS_TRY(env.rename(temp, final_path));
  // Makes the rename itself durable. An error here is returned although the new manifest already
  // has the final name.
  return fsync_directory(env, segment_dir);
}

Result<SegmentComponentManifest> read_segment_manifest(Env& env, const std::string& segment_dir) {
  const Bytes file =
      VS_TRY(read_whole_file(env, join_path(segment_dir, std::string(kSegmentManifestFileName))));
  return decode_segment_manifest(file);
}

Result<SegmentComponentManifest> decode_segment_manifest(std::span<const uint8_t> file) {
  // Guards the fixed-offset reads below and keeps the subtraction for the actual length from
  // wrapping.
  if (file.size() < kSegmentManifestEnvelopeLen) {
    return Err(envelope_error("segment component manifest is shorter than envelope"));
  }
  if (std::memcmp(file.data(), kMagic, 8) != 0) {
    return Err(envelope_error("segment component manifest has bad magic"));
  }
  const auto version = get_le<uint32_t>(file.data() + 8);
  if (version != kEnvelopeVersion) {
    return Err(envelope_error(
        fmt::format("unsupported segment component manifest envelope version {}", version)));
  }
  const auto segment_format_version = get_le<uint32_t>(file.data() + 12);
  const auto payload_len = get_le<uint64_t>(file.data() + 16);
  VS_TRY(check_payload_cap(payload_len));
  const uint64_t actual = file.size() - kSegmentManifestEnvelopeLen;
  // The match is exact: a 128-byte file must declare 100, so both a cut file and appended bytes
  // are refused.
  if (payload_len != actual) {
    return Err(envelope_error(fmt::format(
        "segment component manifest payload length mismatch: header={}, actual={}", payload_len,
        actual)));
  }
  const auto payload = file.subspan(kSegmentManifestEnvelopeLen);
  if (crc32_ieee(payload) != get_le<uint32_t>(file.data() + 24)) {
    return Err(envelope_error("segment component manifest payload crc mismatch"));
  }
  const SegmentComponentManifestWireV1 wire = VS_TRY(decode_segment_manifest_payload(payload));
  SegmentComponentManifest m = VS_TRY(segment_manifest_from_wire(wire));
  // Set before validation, so that the envelope's value is the one validated.
  m.segment_format_version = segment_format_version;
  VS_TRY(validate_segment_manifest(m));
  return m;
}

}  // namespace velstrand
