// Writes segment.core: the packable components of a segment, one after the
// other, each starting at an 8-byte-aligned offset of the container payload,
// behind the container's own 192-byte identity header.
//
// File layout:
//   0    192  identity header of kind PackedSegmentContainer (written last)
//   192  n    container payload: components in write order, 0..7 zero bytes
//             before each one whose start would not be a multiple of 8. The
//             padding belongs to no component but counts in the container's
//             payload length and digest.
//
// The container is written as "segment.core.tmp" inside the build directory
// and renamed to "segment.core" when complete. One thread owns the writer and
// writes one packed component at a time; the file writes and the digests
// run behind it on a PayloadPipeline, so a failed write may surface at a
// later call, at the latest when the container is completed.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "segment/format/component_record.h"
#include "segment/write/component_file_buffer.h"
#include "segment/write/payload_pipeline.h"
#include "util/env.h"
#include "util/hash.h"

namespace velstrand {

inline constexpr std::string_view kSegmentCoreTempFileName = "segment.core.tmp";

class PackedComponentWriter;

class PackedSegmentWriter {
 public:
  PackedSegmentWriter(PackedSegmentWriter&&) noexcept = default;
  PackedSegmentWriter& operator=(PackedSegmentWriter&&) noexcept = default;

  uint64_t payload_len() const { return payload_len_; }
  // Every component finished so far, with its digest and id; waits for the
  // digests of those ended without them (end_packed_component).
  const std::vector<ComponentRecord>& records();

 private:
  friend Result<PackedSegmentWriter> open_segment_core_writer(Env& env,
                                                              const std::string& build_dir,
                                                              uint64_t segment_id);
  friend Result<void> align_packed_payload(PackedSegmentWriter& writer);
  friend Result<void> drain_segment_core_writes(PackedSegmentWriter& writer);
  friend Result<PackedComponentWriter> start_packed_component(PackedSegmentWriter& writer);
  friend Result<void> write_packed_component_bytes(PackedComponentWriter& writer,
                                                   std::span<const uint8_t> bytes);
  friend ComponentRecord finish_packed_component(PackedComponentWriter writer, ComponentKind kind,
                                                 std::vector<ComponentDependency> deps,
                                                 uint64_t build_fingerprint,
                                                 ComponentRequirement requirement,
                                                 TrustClass trust_class);
  friend void end_packed_component(PackedComponentWriter writer, ComponentKind kind,
                                   std::vector<ComponentDependency> deps, uint64_t build_fingerprint,
                                   ComponentRequirement requirement, TrustClass trust_class);
  friend Result<std::vector<ComponentRecord>> write_packed_segment_container(
      PackedSegmentWriter writer);

  // A finished component whose digest the pipeline has not been asked for.
  struct PendingDigest {
    size_t record;     // in records_
    size_t component;  // the pipeline's handle
  };

  PackedSegmentWriter(Env& env, std::string build_dir, std::unique_ptr<WritableFile> file,
                      uint64_t segment_id);
  Result<void> write_payload(std::span<const uint8_t> bytes);
  PackedComponentWriter begin_component();
  static PackedSegmentWriter& container_of(const PackedComponentWriter& c);
  static Result<void> append_component_bytes(PackedComponentWriter& c, std::span<const uint8_t> bytes);
  // Appends the record of a component just ended, without its digest and
  // id (set_digest).
  ComponentRecord& add_record(const PackedComponentWriter& c, ComponentKind kind,
                              std::vector<ComponentDependency> deps, uint64_t build_fingerprint,
                              ComponentRequirement requirement, TrustClass trust_class);
  void set_digest(ComponentRecord& r, const Digest32& payload_digest) const;
  void resolve_pending();

  Env* env_;
  std::string build_dir_;
  std::string temp_path_;
  std::string final_path_;
  // Heap-held so the pipeline's workers keep their target across moves;
  // the pipeline goes first (its destructor joins the workers using out_).
  std::unique_ptr<ComponentFileBuffer> out_;
  std::unique_ptr<PayloadPipeline> pipeline_;
  std::vector<ComponentRecord> records_;
  std::vector<PendingDigest> pending_;
  uint64_t segment_id_;
  uint64_t created_generation_ = 1;
  uint64_t payload_len_ = 0;
};

// One packed component being written into a PackedSegmentWriter, which must
// outlive it.
class PackedComponentWriter {
 public:
  PackedComponentWriter(PackedComponentWriter&&) noexcept = default;
  uint64_t offset() const { return offset_; }
  uint64_t len() const { return len_; }

 private:
  // The component functions reach a component only through its container.
  friend class PackedSegmentWriter;

  PackedComponentWriter(PackedSegmentWriter& container, uint64_t offset)
      : container_(&container), offset_(offset) {}

  PackedSegmentWriter* container_;
  uint64_t offset_;
  uint64_t len_ = 0;
};

// Creates the build directory (with parents) and "segment.core.tmp" in it.
// The container's file writes are finished (or failed) when
// drain_segment_core_writes() or write_packed_segment_container() returns.
Result<PackedSegmentWriter> open_segment_core_writer(Env& env, const std::string& build_dir,
                                                     uint64_t segment_id);

// Waits until every payload byte written so far is in the file; the first
// failed write, if any. Lets a caller order other file-system calls after
// the container's.
Result<void> drain_segment_core_writes(PackedSegmentWriter& writer);

// Pads the container payload with zeros to the next multiple of 8.
Result<void> align_packed_payload(PackedSegmentWriter& writer);

// Aligns, then starts a component at the aligned offset.
Result<PackedComponentWriter> start_packed_component(PackedSegmentWriter& writer);

Result<void> write_packed_component_bytes(PackedComponentWriter& writer,
                                          std::span<const uint8_t> bytes);

// The component's record, with a PackedRange handle whose container id is
// still zero (filled in by write_packed_segment_container); a copy is kept
// by the container writer.
ComponentRecord finish_packed_component(PackedComponentWriter writer, ComponentKind kind,
                                        std::vector<ComponentDependency> deps,
                                        uint64_t build_fingerprint,
                                        ComponentRequirement requirement, TrustClass trust_class);

// The same record without waiting for the component's digest: records()
// and write_packed_segment_container() fill it in. For a component whose
// record nothing reads before then; the bytes, digests and records are
// those finish_packed_component gives.
void end_packed_component(PackedComponentWriter writer, ComponentKind kind,
                          std::vector<ComponentDependency> deps, uint64_t build_fingerprint,
                          ComponentRequirement requirement, TrustClass trust_class);

// Completes the container: header, fsync, rename to "segment.core", fsync of
// the build directory. Returns every packed record with its container id,
// then the container's own record.
Result<std::vector<ComponentRecord>> write_packed_segment_container(PackedSegmentWriter writer);

}  // namespace velstrand
