// Writes one external component file: payload bytes go sequentially behind
// 192 reserved bytes, through an 8 KiB buffer and a running SHA-256, and the
// identity header is written at offset 0 last, just before the fsync, so a
// component's size never needs to be known in advance.
//
// A writer belongs to the thread building its component; several writers may
// run in parallel, each with its own file. On any failure the file is closed
// and left in place: the segment writer discards the whole build directory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "segment/format/component_header.h"
#include "segment/format/component_record.h"
#include "segment/write/component_file_buffer.h"
#include "util/env.h"
#include "util/hash.h"

namespace velstrand {

// What the record and the header of a component file take from its writer,
// apart from its bytes.
struct ComponentFileIdentity {
  uint64_t segment_id = 0;
  ComponentKind kind{ComponentKindCode::NodeRecords};
  uint64_t created_generation = 1;
  ComponentRequirement requirement = ComponentRequirement::required();
  TrustClass trust_class = TrustClass::Records;
  uint64_t build_fingerprint = 0;
};

class ComponentWriter {
 public:
  ComponentWriter(ComponentWriter&&) noexcept = default;
  ComponentWriter& operator=(ComponentWriter&&) noexcept = default;

  const std::string& relative_path() const { return relative_path_; }
  uint64_t payload_len() const { return payload_len_; }

 private:
  friend Result<ComponentWriter> open_component_writer(
      Env& env, const std::string& full_path, const std::string& relative_path,
      uint64_t segment_id, ComponentKind kind, uint64_t created_generation,
      ComponentRequirement requirement, TrustClass trust_class, uint64_t build_fingerprint);
  friend Result<void> write_component_bytes(ComponentWriter& writer,
                                            std::span<const uint8_t> bytes);
  friend Result<ComponentRecord> finish_component_file(ComponentWriter writer,
                                                       std::vector<ComponentDependency> deps);

  ComponentWriter(std::unique_ptr<WritableFile> file, std::string relative_path)
      : out_(std::move(file)), relative_path_(std::move(relative_path)) {}

  ComponentFileBuffer out_;
  std::string relative_path_;
  ComponentFileIdentity identity_;
  Sha256 payload_hash_;
  uint64_t payload_len_ = 0;
};

// Checks the relative path (its ManifestError), then creates or truncates
// `full_path` (IoError). Does not create directories.
Result<ComponentWriter> open_component_writer(Env& env, const std::string& full_path,
                                              const std::string& relative_path,
                                              uint64_t segment_id, ComponentKind kind,
                                              uint64_t created_generation,
                                              ComponentRequirement requirement,
                                              TrustClass trust_class, uint64_t build_fingerprint);

// Appends payload bytes; a payload may be written in any number of pieces.
// On failure the running digest is unchanged.
Result<void> write_component_bytes(ComponentWriter& writer, std::span<const uint8_t> bytes);

// Writes out the rest, computes the payload digest, dependency digest and
// component id, writes the header, fsyncs and closes. Returns the record
// with an External handle (payload offset 192).
Result<ComponentRecord> finish_component_file(ComponentWriter writer,
                                              std::vector<ComponentDependency> deps);

// The record of a component file written whole, its payload right after its
// header at `relative_path`: the dependency digest and the component id are
// computed from the rest.
ComponentRecord whole_file_component_record(const ComponentFileIdentity& identity,
                                            std::string relative_path, uint64_t payload_len,
                                            const Digest32& payload_digest,
                                            std::vector<ComponentDependency> deps);

// The identity header such a file starts with.
ComponentIdentityHeader whole_file_identity_header(const ComponentRecord& record,
                                                   uint64_t segment_id);

}  // namespace velstrand
