// Domain-separated SHA-256 identities of segment components: build
// fingerprints, dependency digests, component ids, source-group digests and
// the segment data id, plus the conversion of dependencies to and from their
// stored form. Writers compute these when a component is finished; readers
// recompute them and refuse components whose stored values differ, so a
// component left over from another segment, other source data, other index
// declarations or other vector settings is never used.
//
// Every value is a pure function of its inputs; the domain tags are fixed
// constants shared by every writer and reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/records.h"
#include "manifest/manifest_state.h"  // kSegmentFormatVersion
#include "segment/format/component_record.h"

namespace velstrand {

// The first 8 bytes (little-endian) of SHA-256 over the fingerprint domain
// tag, the name's bytes, the u64 segment format version and each parameter
// as a u64. Never 0 (a 0 result becomes 1).
uint64_t semantic_fingerprint(std::string_view semantic_name,
                              std::span<const uint64_t> parameters = {});

ComponentDependencyWireV1 dependency_to_wire(const ComponentDependency& dep);
std::vector<ComponentDependencyWireV1> dependency_to_wire(
    std::span<const ComponentDependency> deps);
// ManifestError naming the first missing or invalid field.
Result<ComponentDependency> dependency_from_wire(const ComponentDependencyWireV1& wire);

// Validates every entry with dependency_from_wire (first error returned),
// then hashes the sorted 96-byte rows of the wire entries behind the
// dependencies domain tag. The list order does not matter; fields that an
// entry's form does not use still enter its row.
Result<Digest32> hash_wire_dependencies(std::span<const ComponentDependencyWireV1> deps);
// dependency_to_wire + hash_wire_dependencies. In-memory dependencies always
// convert; a failure is a broken invariant and stops the process.
Digest32 compute_dependency_digest(std::span<const ComponentDependency> deps);

// SHA-256 over the identity domain tag and the 104 bytes of identity fields.
// The index id is taken only for index-carrying kinds (0 otherwise). The
// created generation, handle, requirement and trust class are deliberately
// not part of the id, so a component keeps it when moved or repacked.
Digest32 compute_component_id(uint64_t segment_id, ComponentKind kind, uint64_t index_id,
                              uint32_t logical_format_version, uint64_t payload_len,
                              const std::optional<Digest32>& payload_digest,
                              const Digest32& dependency_digest, uint64_t build_fingerprint);

Digest32 source_group_digest(uint8_t group, std::span<const Digest32> digests);

Digest32 segment_data_digest(uint64_t segment_id, uint64_t node_count, uint64_t edge_count,
                             const Digest32& group0, const Digest32& group1,
                             const Digest32& group6, const Digest32& group7);

// The digests of source groups 0..7 and, as entry 8, the segment_data_id.
struct SegmentSourceDigests {
  std::array<Digest32, kSourceGroupCount> groups{};
  const Digest32& group(uint8_t g) const { return groups[g]; }
  const Digest32& segment_data_id() const { return groups[8]; }
  SourceGroupDependency dependency(uint8_t g) const { return {g, groups[g]}; }
  bool operator==(const SegmentSourceDigests&) const = default;
};

// From a segment's full component list. The five root kinds must be present
// ("missing source component {}"); the optional inputs count as zeros when
// absent. The first record of each kind counts.
Result<SegmentSourceDigests> compute_segment_data_id(uint64_t segment_id, uint64_t node_count,
                                                     uint64_t edge_count,
                                                     std::span<const ComponentRecord> records);

// ManifestError "missing component {}" when no record has that key.
Result<Digest32> find_component_id(std::span<const ComponentRecord> records, ComponentKind key);

Result<SecondaryIndexKind> secondary_index_kind_from_tag(uint8_t tag);
constexpr uint8_t secondary_index_kind_to_tag(SecondaryIndexKind k) {
  return static_cast<uint8_t>(k) + 1;
}

// Same kind and, for index-carrying kinds only, the same index id.
constexpr bool component_key_matches(ComponentKind a, ComponentKind b) { return a == b; }

// The settings fingerprints carried by vector-derived components.
uint64_t dense_vector_settings_fingerprint(const std::optional<DenseVectorConfig>& config);
uint64_t sparse_vector_settings_fingerprint();

}  // namespace velstrand
