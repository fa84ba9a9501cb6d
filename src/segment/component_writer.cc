// Writes one external component file.
#include "segment/component_writer.h"

#include "segment/component_identity.h"
#include "segment/component_paths.h"

namespace velstrand {

// Opens the file and stores the identity that finish_component_file later writes into both header
// and record. The relative path is what the record will name; full_path is where the bytes go.
Result<ComponentWriter> open_component_writer(Env& env, const std::string& full_path,
                                              const std::string& relative_path,
                                              uint64_t segment_id, ComponentKind kind,
                                              uint64_t created_generation,
                                              ComponentRequirement requirement,
                                              TrustClass trust_class, uint64_t build_fingerprint) {
  // Validated before the open, because opening truncates: a bad relative path must not cost an
  // existing file its contents.
  VS_TRY(validate_component_relative_path(relative_path));
  auto file = VS_TRY(env.open_writable(full_path, WriteMode::Truncate));
  ComponentWriter w(std::move(file), relative_path);
  w.kind_ = kind;
  w.segment_id_ = segment_id;
  w.created_generation_ = created_generation;
  w.requirement_ = requirement;
  w.trust_class_ = trust_class;
  w.build_fingerprint_ = build_fingerprint;
  return w;
}

Result<void> write_component_bytes(ComponentWriter& w, std::span<const uint8_t> bytes) {
  VS_TRY(w.out_.write(bytes));
  // Hash and length advance only after the write succeeded, so they describe accepted bytes.
  // Splitting a payload over several calls gives the same digest as one call.
  w.payload_hash_.update(bytes);
  w.payload_len_ += bytes.size();
  return {};
}

// Consumes the writer, since the digests can be taken only once the payload is complete. Write all
// bytes first; an error on the way returns no record.
Result<ComponentRecord> finish_component_file(ComponentWriter w,
                                              std::vector<ComponentDependency> deps) {
  VS_TRY(w.out_.flush());
  const Digest32 payload_digest = w.payload_hash_.finish();
  const Digest32 dependency_digest = compute_dependency_digest(deps);
  // Generation, path, requirement and trust class are not inputs of the id. Rewriting the same
  // payload with the same dependencies and fingerprint under a new generation therefore keeps the
  // component id.
  const Digest32 component_id = compute_component_id(
      w.segment_id_, w.kind_, w.kind_.index_id(), kLogicalFormatVersion, w.payload_len_,
      payload_digest, dependency_digest, w.build_fingerprint_);

  ComponentIdentityHeader header;
  header.segment_format_version = kSegmentFormatVersion;
  header.segment_id = w.segment_id_;
  header.kind = w.kind_;
  header.logical_format_version = kLogicalFormatVersion;
  header.created_generation = w.created_generation_;
  // The payload starts right after the identity header, and the record's handle repeats this
  // offset, so the two must change together.
  header.payload_offset = kComponentHeaderLen;
  header.payload_len = w.payload_len_;
  header.component_id = component_id;
  header.dependency_digest = dependency_digest;
  header.build_fingerprint = w.build_fingerprint_;
  header.payload_digest = payload_digest;
  // The header goes out last because it holds the payload's length and digest, which are unknown
  // until every byte has been written.
  VS_TRY(w.out_.finish(encode_component_identity_header(header)));

  ComponentRecord r;
  r.kind = w.kind_;
  r.component_id = component_id;
  r.logical_format_version = kLogicalFormatVersion;
  r.created_generation = w.created_generation_;
  r.requirement = w.requirement_;
  r.trust_class = w.trust_class_;
  r.handle = ExternalHandle{std::move(w.relative_path_), kComponentHeaderLen, w.payload_len_};
  r.payload_len = w.payload_len_;
  r.payload_digest = payload_digest;
  r.dependency_digest = dependency_digest;
  // Moved only now, after the dependency digest was computed from the same list.
  r.dependencies = std::move(deps);
  r.build_fingerprint = w.build_fingerprint_;
  return r;
}

}  // namespace velstrand
