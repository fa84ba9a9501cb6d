// Writes segment.core.
#include "segment/write/segment_core_writer.h"

#include <array>

#include <fmt/format.h>

#include "segment/format/component_header.h"
#include "segment/format/component_identity.h"
#include "segment/format/component_paths.h"
#include "segment/format/segment_core_ranges.h"
#include "segment/write/component_writer.h"

namespace velstrand {

// Streams packed components through one PayloadPipeline into a temporary file and turns them into
// a container plus one record per component. A component is started at an aligned offset, fed
// bytes, then finished with its digest at once or ended with the digest left pending. payload_len_
// is the shared cursor: it supplies each start offset and finally the container's length.
// Completion settles pending digests, closes the pipeline, writes the header, renames the file and
// only then gives the records their container id.
PackedSegmentWriter::PackedSegmentWriter(Env& env, std::string build_dir,
                                         std::unique_ptr<WritableFile> file, uint64_t segment_id)
    : env_(&env),
      build_dir_(std::move(build_dir)),
      temp_path_(join_path(build_dir_, std::string(kSegmentCoreTempFileName))),
      final_path_(join_path(build_dir_, std::string(kSegmentCoreFileName))),
      out_(std::make_unique<ComponentFileBuffer>(std::move(file))),
      pipeline_(std::make_unique<PayloadPipeline>(*out_)),
      segment_id_(segment_id) {}

Result<void> PackedSegmentWriter::write_payload(std::span<const uint8_t> bytes) {
  VS_TRY(pipeline_->write(bytes));
  // Advances only when the pipeline accepted the bytes. Padding and component bytes both pass
  // through here, so the count is also the payload offset of the next byte, without the identity
  // header.
  payload_len_ += bytes.size();
  return {};
}

Result<void> drain_segment_core_writes(PackedSegmentWriter& w) { return w.pipeline_->drain(); }

Result<PackedSegmentWriter> open_segment_core_writer(Env& env, const std::string& build_dir,
                                                     uint64_t segment_id) {
  VS_TRY(create_dir_all(env, build_dir));
  const std::string temp = join_path(build_dir, std::string(kSegmentCoreTempFileName));
  // Truncate discards the content of a temporary file left under the same name, so offsets start
  // from an empty file.
  auto file = VS_TRY(env.open_writable(temp, WriteMode::Truncate));
  return PackedSegmentWriter(env, build_dir, std::move(file), segment_id);
}

Result<void> align_packed_payload(PackedSegmentWriter& w) {
  static constexpr std::array<uint8_t, 8> kZeros{};
  const uint64_t rem = w.payload_len_ % 8;
  if (rem == 0) return {};
  // With 21 payload bytes, rem is 5 and 3 zeros follow, so the next component starts at 24. At 24
  // rem is 0 and nothing is written.
  return w.write_payload(std::span<const uint8_t>(kZeros.data(), 8 - rem));
}

// Takes the current payload length as the offset without aligning it; start_packed_component pads
// first. The returned object keeps this writer's address, so the writer must not be moved while a
// component is open.
PackedComponentWriter PackedSegmentWriter::begin_component() {
  pipeline_->begin_component();
  return PackedComponentWriter(*this, payload_len_);
}

PackedSegmentWriter& PackedSegmentWriter::container_of(const PackedComponentWriter& c) {
  return *c.container_;
}

Result<void> PackedSegmentWriter::append_component_bytes(PackedComponentWriter& c,
                                                         std::span<const uint8_t> bytes) {
  VS_TRY(c.container_->write_payload(bytes));
  // Padding calls write_payload directly and never reaches this line, so a component's length
  // covers its own bytes only.
  c.len_ += bytes.size();
  return {};
}

Result<PackedComponentWriter> start_packed_component(PackedSegmentWriter& w) {
  VS_TRY(align_packed_payload(w));
  return w.begin_component();
}

Result<void> write_packed_component_bytes(PackedComponentWriter& c,
                                          std::span<const uint8_t> bytes) {
  return PackedSegmentWriter::append_component_bytes(c, bytes);
}

const std::vector<ComponentRecord>& PackedSegmentWriter::records() {
  resolve_pending();
  return records_;
}

ComponentRecord& PackedSegmentWriter::add_record(const PackedComponentWriter& c, ComponentKind kind,
                                                 std::vector<ComponentDependency> deps,
                                                 uint64_t build_fingerprint,
                                                 ComponentRequirement requirement,
                                                 TrustClass trust_class) {
  // The reference returned from here is valid only until the next record is appended, because
  // growth may move the vector's elements.
  ComponentRecord& r = records_.emplace_back();
  r.kind = kind;
  // Computed before deps is moved into the record below.
  r.dependency_digest = compute_dependency_digest(deps);
  r.logical_format_version = kLogicalFormatVersion;
  r.created_generation = created_generation_;
  r.requirement = requirement;
  r.trust_class = trust_class;
  // The container id depends on the digest of the whole payload, so it stays zero until the
  // container is complete.
  r.handle = PackedRangeHandle{kZeroDigest, c.offset(), c.len()};
  r.payload_len = c.len();
  r.dependencies = std::move(deps);
  r.build_fingerprint = build_fingerprint;
  return r;
}

// Needs a record already filled by add_record, since the id covers its kind, length, dependency
// digest and build fingerprint. The handle is not an input, so filling in the container id later
// leaves component ids unchanged.
void PackedSegmentWriter::set_digest(ComponentRecord& r, const Digest32& payload_digest) const {
  r.payload_digest = payload_digest;
  r.component_id = compute_component_id(segment_id_, r.kind, r.kind.index_id(), kLogicalFormatVersion,
                                        r.payload_len, r.payload_digest, r.dependency_digest,
                                        r.build_fingerprint);
}

// Pending entries hold an index into records_ rather than a pointer, so they survive growth of the
// vector. Clearing the list makes a repeated call do nothing.
void PackedSegmentWriter::resolve_pending() {
  for (const PendingDigest& p : pending_) {
    set_digest(records_[p.record], pipeline_->component_digest(p.component));
  }
  pending_.clear();
}

ComponentRecord finish_packed_component(PackedComponentWriter c, ComponentKind kind,
                                        std::vector<ComponentDependency> deps,
                                        uint64_t build_fingerprint,
                                        ComponentRequirement requirement, TrustClass trust_class) {
  PackedSegmentWriter& w = PackedSegmentWriter::container_of(c);
  const Digest32 digest = w.pipeline_->finish_component();
  ComponentRecord& r = w.add_record(c, kind, std::move(deps), build_fingerprint, requirement, trust_class);
  w.set_digest(r, digest);
  return r;
}

void end_packed_component(PackedComponentWriter c, ComponentKind kind,
                          std::vector<ComponentDependency> deps, uint64_t build_fingerprint,
                          ComponentRequirement requirement, TrustClass trust_class) {
  PackedSegmentWriter& w = PackedSegmentWriter::container_of(c);
  const size_t component = w.pipeline_->end_component();
  w.add_record(c, kind, std::move(deps), build_fingerprint, requirement, trust_class);
  // add_record has just appended, so the last index is this component's record.
  w.pending_.push_back({w.records_.size() - 1, component});
}

Result<std::vector<ComponentRecord>> write_packed_segment_container(PackedSegmentWriter w) {
  // Must precede the reset of the pipeline, which is the source of the pending digests.
  w.resolve_pending();
  const Digest32 payload_digest = VS_TRY(w.pipeline_->finish());
  // Destroying the pipeline joins its workers, so nothing else writes to out_ during the flush and
  // the header write.
  w.pipeline_.reset();
  VS_TRY(w.out_->flush());
  const uint64_t build_fingerprint =
      semantic_fingerprint(kind_contract(ComponentKindCode::PackedSegmentContainer).semantic_name);
  const ComponentFileIdentity identity{w.segment_id_,
                                       ComponentKind(ComponentKindCode::PackedSegmentContainer),
                                       w.created_generation_,
                                       ComponentRequirement::required(),
                                       TrustClass::AuxiliaryBlob,
                                       build_fingerprint};
  ComponentRecord c = whole_file_component_record(identity, std::string(kSegmentCoreFileName),
                                                  w.payload_len_, payload_digest, {});
  // The header carries the container's identity, which includes the payload digest, so it can be
  // encoded only after the last payload byte.
  VS_TRY(w.out_->finish(encode_component_identity_header(whole_file_identity_header(c, w.segment_id_))));
  VS_TRY(w.env_->rename(w.temp_path_, w.final_path_));
  // The rename becomes durable only once the directory holding the name is synced.
  VS_TRY(fsync_directory(*w.env_, w.build_dir_));

  std::vector<ComponentRecord> records = std::move(w.records_);
  // std::get throws on another handle type, but add_record gave each of these records a
  // PackedRangeHandle. The container's own record is appended after the loop and is not touched by
  // it.
  for (auto& r : records) std::get<PackedRangeHandle>(r.handle).container_component_id = c.component_id;
  records.push_back(std::move(c));
  return records;
}

}  // namespace velstrand
