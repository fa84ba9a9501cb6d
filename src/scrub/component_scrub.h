// The audit of a segment's components: the identity checks every record
// gets (its header against it, its stored ids against recomputed ones), the
// payload range of a file, the full audit of a component stored in a file of
// its own, and that of the packed container segment.core with every range
// packed into it. Only reads; every problem is a finding under the debug
// text of the record's kind.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "scrub/scrub_report.h"
#include "segment/format/component_header.h"
#include "segment/format/segment_manifest.h"
#include "util/env.h"

namespace velstrand {

// Chunk size of the digest pass of a component in a file of its own.
inline constexpr size_t kScrubReadChunk = 65536;
// The container is read in pieces of this size; the packed ranges a piece
// covers are hashed in tasks of about kScrubRangeTask bytes.
inline constexpr size_t kScrubPiece = size_t{4} << 20;
inline constexpr uint64_t kScrubRangeTask = uint64_t{1} << 20;

std::vector<ComponentScrubFinding> check_component_header_against_record(
    const ComponentIdentityHeader& header, const ComponentRecord& record,
    const SegmentComponentManifest& manifest, const std::string& kind_text);

// Up to two findings: the dependency digest, then the component id.
std::vector<ComponentScrubFinding> check_recomputed_component_ids(const ComponentRecord& record,
                                                                  uint64_t segment_id,
                                                                  const std::string& kind_text);

// Nothing when offset + len equals the file length.
std::optional<ComponentScrubFinding> check_payload_range(const std::string& kind_text,
                                                         uint64_t offset, uint64_t len,
                                                         uint64_t file_len);

// The 192-byte header at offset 0, or the error's text.
std::expected<ComponentIdentityHeader, std::string> read_identity_header_for_scrub(
    const ReadableFile& file);

// A component of a file of its own, which scrub_external_component audits
// (the container, external too, is audited with the packed ranges).
bool is_external_component_file(const ComponentRecord& record);

// A record whose handle is external. Adds the digested payload bytes to
// `bytes_digested`.
std::vector<ComponentScrubFinding> scrub_external_component(Env& env, const std::string& segment_dir,
                                                            const ComponentRecord& record,
                                                            const SegmentComponentManifest& manifest,
                                                            uint64_t& bytes_digested);

struct PackedScrubOutcome {
  std::vector<ComponentScrubFinding> findings;
  // Records of the container and the packed components without a finding.
  uint64_t components_ok = 0;
};

// segment.core and every packed range: one sequential pass over the
// container payload, and a second that hashes the ranges only when the
// container's digest fails (a sound container vouches for the bytes its
// ranges were hashed from). Adds the container payload length to
// `bytes_digested` when it was read in full.
PackedScrubOutcome scrub_component_payloads(Env& env, const std::string& segment_dir,
                                            const SegmentComponentManifest& manifest,
                                            uint64_t& bytes_digested);

// The I/O text of an error: an IoError's own message, else the display text.
std::string scrub_error_text(const EngineError& e);

}  // namespace velstrand
