// Writes one external component file.
#include "segment/write/component_writer.h"

#include "segment/format/component_identity.h"
#include "segment/format/component_paths.h"

namespace velstrand {

// Turns a stream of payload bytes into a finished component file and the record that describes it.
// Opening stores the identity in the writer, each write feeds the buffer, the digest and the
// length, and finishing consumes the writer. The record is derived from those totals and the
// header from the record, so the two agree. The calls run in that order because the component id
// covers the payload's length and digest, which are known only at the end.
Result<ComponentWriter> open_component_writer(Env& env, const std::string& full_path,
                                              const std::string& relative_path,
                                              uint64_t segment_id, ComponentKind kind,
                                              uint64_t created_generation,
                                              ComponentRequirement requirement,
                                              TrustClass trust_class, uint64_t build_fingerprint) {
  // Checked before the file is opened, so a refused path neither creates nor truncates anything.
  VS_TRY(validate_component_relative_path(relative_path));
  auto file = VS_TRY(env.open_writable(full_path, WriteMode::Truncate));
  ComponentWriter w(std::move(file), relative_path);
  w.identity_ = {segment_id, kind, created_generation, requirement, trust_class, build_fingerprint};
  return w;
}

Result<void> write_component_bytes(ComponentWriter& w, std::span<const uint8_t> bytes) {
  VS_TRY(w.out_.write(bytes));
  // Digest and length advance together, and only once the buffer has taken the bytes, so
  // payload_len_ is the count of bytes hashed.
  w.payload_hash_.update(bytes);
  w.payload_len_ += bytes.size();
  return {};
}

Result<ComponentRecord> finish_component_file(ComponentWriter w,
                                              std::vector<ComponentDependency> deps) {
  // A failed append of the buffered tail returns here, before any record is computed. The flush
  // inside finish() then finds an empty buffer and does nothing.
  VS_TRY(w.out_.flush());
  ComponentRecord r = whole_file_component_record(w.identity_, std::move(w.relative_path_),
                                                  w.payload_len_, w.payload_hash_.finish(),
                                                  std::move(deps));
  VS_TRY(w.out_.finish(
      encode_component_identity_header(whole_file_identity_header(r, w.identity_.segment_id))));
  return r;
}

ComponentRecord whole_file_component_record(const ComponentFileIdentity& identity,
                                            std::string relative_path, uint64_t payload_len,
                                            const Digest32& payload_digest,
                                            std::vector<ComponentDependency> deps) {
  const ComponentKind kind = identity.kind;
  ComponentRecord r;
  r.kind = kind;
  // Computed first because the component id below takes this digest as input, and while `deps`
  // still holds its elements, which are moved into the record further down.
  r.dependency_digest = compute_dependency_digest(deps);
  r.component_id = compute_component_id(identity.segment_id, kind, kind.index_id(),
                                        kLogicalFormatVersion, payload_len, payload_digest,
                                        r.dependency_digest, identity.build_fingerprint);
  r.logical_format_version = kLogicalFormatVersion;
  r.created_generation = identity.created_generation;
  r.requirement = identity.requirement;
  r.trust_class = identity.trust_class;
  // The payload starts right behind the 192-byte header, so one of 1000 bytes fills file offsets
  // 192 to 1191.
  r.handle = ExternalHandle{std::move(relative_path), kComponentHeaderLen, payload_len};
  r.payload_len = payload_len;
  r.payload_digest = payload_digest;
  r.dependencies = std::move(deps);
  r.build_fingerprint = identity.build_fingerprint;
  return r;
}

ComponentIdentityHeader whole_file_identity_header(const ComponentRecord& record,
                                                   uint64_t segment_id) {
  ComponentIdentityHeader header;
  header.segment_format_version = kSegmentFormatVersion;
  header.segment_id = segment_id;
  header.kind = record.kind;
  header.logical_format_version = record.logical_format_version;
  header.created_generation = record.created_generation;
  header.payload_offset = kComponentHeaderLen;
  header.payload_len = record.payload_len;
  header.component_id = record.component_id;
  header.dependency_digest = record.dependency_digest;
  header.build_fingerprint = record.build_fingerprint;
  header.payload_digest = record.payload_digest;
  return header;
}

}  // namespace velstrand
