// The stored records of segment_manifest.dat's MessagePack payload, exactly
// as decoded: tag values are not judged here (the conversion into the
// in-memory manifest does that), so records of kinds this system does not
// know can be kept and written back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "segment/format/component_record.h"
#include "util/field_list.h"

namespace velstrand {

// External handles fill fields 1..3 (4..6 are nil, 0, 0); packed ranges fill
// 4..6 (1..3 are nil, 0, 0).
struct ComponentHandleWireV1 {
  uint8_t handle_tag = 0;
  std::optional<std::string> relative_path;
  uint64_t payload_offset = 0;
  uint64_t payload_len = 0;
  std::optional<Digest32> container_component_id;
  uint64_t offset = 0;
  uint64_t len = 0;
  bool operator==(const ComponentHandleWireV1&) const = default;
};

struct SegmentComponentRecordWireV1 {
  Digest32 component_id{};
  uint32_t kind_tag = 0;
  std::optional<uint64_t> index_id;
  uint32_t logical_format_version = 0;
  uint64_t created_generation = 0;
  uint8_t requirement_tag = 0;
  uint8_t fallback_tag = 0;
  uint8_t trust_class_tag = 0;
  ComponentHandleWireV1 handle;
  uint64_t payload_len = 0;
  std::optional<Digest32> payload_digest;
  Digest32 dependency_digest{};
  std::vector<ComponentDependencyWireV1> dependencies;
  uint64_t build_fingerprint = 0;
  bool operator==(const SegmentComponentRecordWireV1&) const = default;
};

struct SegmentComponentManifestWireV1 {
  uint32_t format_version = 0;
  uint32_t segment_format_version = 0;
  uint64_t segment_id = 0;
  uint64_t generation = 0;
  int64_t built_at_ms = 0;
  uint8_t build_kind_tag = 0;
  Digest32 segment_data_id{};
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  std::vector<SegmentComponentRecordWireV1> components;
  bool operator==(const SegmentComponentManifestWireV1&) const = default;
};

// The stored fields of each record in stored order: the encoder writes a
// record as the array of these, the decoder also takes them by name from a
// map. Optional fields may be left out of a map; the others are required.
constexpr auto stored_fields(const ComponentDependencyWireV1*) {
  using T = ComponentDependencyWireV1;
  return stored_record("struct ComponentDependencyWireV1", stored_field("dependency_tag", &T::dependency_tag),
                       stored_field("component_kind_tag", &T::component_kind_tag),
                       stored_field("component_index_id", &T::component_index_id),
                       stored_field("component_id", &T::component_id), stored_field("group_tag", &T::group_tag),
                       stored_field("group_id", &T::group_id), stored_field("index_id", &T::index_id),
                       stored_field("target_kind_tag", &T::target_kind_tag),
                       stored_field("secondary_index_kind_tag", &T::secondary_index_kind_tag),
                       stored_field("fingerprint", &T::fingerprint));
}
constexpr auto stored_fields(const ComponentHandleWireV1*) {
  using T = ComponentHandleWireV1;
  return stored_record("struct ComponentHandleWireV1", stored_field("handle_tag", &T::handle_tag),
                       stored_field("relative_path", &T::relative_path),
                       stored_field("payload_offset", &T::payload_offset),
                       stored_field("payload_len", &T::payload_len),
                       stored_field("container_component_id", &T::container_component_id),
                       stored_field("offset", &T::offset), stored_field("len", &T::len));
}
constexpr auto stored_fields(const SegmentComponentRecordWireV1*) {
  using T = SegmentComponentRecordWireV1;
  return stored_record("struct SegmentComponentRecordWireV1", stored_field("component_id", &T::component_id),
                       stored_field("kind_tag", &T::kind_tag), stored_field("index_id", &T::index_id),
                       stored_field("logical_format_version", &T::logical_format_version),
                       stored_field("created_generation", &T::created_generation),
                       stored_field("requirement_tag", &T::requirement_tag),
                       stored_field("fallback_tag", &T::fallback_tag),
                       stored_field("trust_class_tag", &T::trust_class_tag), stored_field("handle", &T::handle),
                       stored_field("payload_len", &T::payload_len),
                       stored_field("payload_digest", &T::payload_digest),
                       stored_field("dependency_digest", &T::dependency_digest),
                       stored_field("dependencies", &T::dependencies),
                       stored_field("build_fingerprint", &T::build_fingerprint));
}
constexpr auto stored_fields(const SegmentComponentManifestWireV1*) {
  using T = SegmentComponentManifestWireV1;
  return stored_record("struct SegmentComponentManifestWireV1", stored_field("format_version", &T::format_version),
                       stored_field("segment_format_version", &T::segment_format_version),
                       stored_field("segment_id", &T::segment_id), stored_field("generation", &T::generation),
                       stored_field("built_at_ms", &T::built_at_ms),
                       stored_field("build_kind_tag", &T::build_kind_tag),
                       stored_field("segment_data_id", &T::segment_data_id),
                       stored_field("node_count", &T::node_count), stored_field("edge_count", &T::edge_count),
                       stored_field("components", &T::components));
}

template <typename T>
concept WireRecord = requires(const T* p) { stored_fields(p); };

// The fields a stored record and an in-memory one hold alike, copied either
// way; kind, tags, handle and dependencies are converted apart, with their
// checks.
template <typename To, typename From>
void copy_shared_record_fields(To& to, const From& from) {
  to.component_id = from.component_id;
  to.logical_format_version = from.logical_format_version;
  to.created_generation = from.created_generation;
  to.payload_len = from.payload_len;
  to.payload_digest = from.payload_digest;
  to.dependency_digest = from.dependency_digest;
  to.build_fingerprint = from.build_fingerprint;
}

// Likewise for the manifest's own fields (all but the build kind and the
// records).
template <typename To, typename From>
void copy_shared_manifest_fields(To& to, const From& from) {
  to.format_version = from.format_version;
  to.segment_format_version = from.segment_format_version;
  to.segment_id = from.segment_id;
  to.generation = from.generation;
  to.built_at_ms = from.built_at_ms;
  to.segment_data_id = from.segment_data_id;
  to.node_count = from.node_count;
  to.edge_count = from.edge_count;
}

ComponentHandleWireV1 handle_to_wire(const ComponentHandle& handle);
SegmentComponentRecordWireV1 record_to_wire(const ComponentRecord& record);

// Handle tag 1 needs a relative path that passes the path rule, tag 2 a
// container id; ManifestError otherwise.
Result<ComponentHandle> handle_from_wire(const ComponentHandleWireV1& wire);

}  // namespace velstrand
