// The in-memory description of one segment component: where its bytes are
// (the handle), what they were derived from (the dependencies) and the
// identity values that bind them to their segment.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "index/secondary_index.h"
#include "segment/format/component_kind.h"
#include "util/hash.h"

namespace velstrand {

using Digest32 = Sha256Digest;

inline constexpr Digest32 kZeroDigest{};

// --- handle ---

// A file of its own. `payload_offset` is 192: the payload follows the file's
// identity header.
struct ExternalHandle {
  std::string relative_path;
  uint64_t payload_offset = 0;
  uint64_t payload_len = 0;
  bool operator==(const ExternalHandle&) const = default;
};

// A byte range of the container payload of segment.core (file offset is
// 192 + offset).
struct PackedRangeHandle {
  Digest32 container_component_id{};
  uint64_t offset = 0;
  uint64_t len = 0;
  bool operator==(const PackedRangeHandle&) const = default;
};

using ComponentHandle = std::variant<ExternalHandle, PackedRangeHandle>;

inline constexpr uint8_t kHandleTagExternal = 1;
inline constexpr uint8_t kHandleTagPackedRange = 2;

// Length of the bytes the handle designates.
inline uint64_t handle_len(const ComponentHandle& h) {
  if (const auto* e = std::get_if<ExternalHandle>(&h)) return e->payload_len;
  return std::get<PackedRangeHandle>(h).len;
}
inline bool is_external(const ComponentHandle& h) {
  return std::holds_alternative<ExternalHandle>(h);
}

// --- dependencies ---

// Stored as the target kind tag.
enum class SecondaryIndexTargetKind : uint8_t { Node = 1, Edge = 2 };

// Another component of the same segment.
struct ComponentRefDependency {
  ComponentKind kind{ComponentKindCode::NodeRecords};
  Digest32 component_id{};
  bool operator==(const ComponentRefDependency&) const = default;
};

// One of the segment's source groups 0..8 and its digest.
struct SourceGroupDependency {
  uint8_t group = 0;
  Digest32 group_digest{};
  bool operator==(const SourceGroupDependency&) const = default;
};

struct IndexDeclarationDependency {
  uint64_t index_id = 0;
  uint64_t declaration_fingerprint = 0;
  SecondaryIndexTargetKind target = SecondaryIndexTargetKind::Node;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  bool operator==(const IndexDeclarationDependency&) const = default;
};

struct DenseVectorSettingsDependency {
  uint64_t fingerprint = 0;
  bool operator==(const DenseVectorSettingsDependency&) const = default;
};

struct SparseVectorSettingsDependency {
  uint64_t fingerprint = 0;
  bool operator==(const SparseVectorSettingsDependency&) const = default;
};

// Valid on disk and carried through unchanged; no writer produces it.
struct UnassignedFingerprintDependency {
  uint64_t fingerprint = 0;
  bool operator==(const UnassignedFingerprintDependency&) const = default;
};

// Alternative index + 1 is the stored dependency tag.
using ComponentDependency =
    std::variant<ComponentRefDependency, SourceGroupDependency, IndexDeclarationDependency,
                 DenseVectorSettingsDependency, SparseVectorSettingsDependency,
                 UnassignedFingerprintDependency>;

inline constexpr uint8_t kSourceGroupCount = 9;  // groups 0..8; 8 is the segment_data_id

// The stored form of a dependency: every form fills only its own fields.
struct ComponentDependencyWireV1 {
  uint8_t dependency_tag = 0;
  std::optional<uint32_t> component_kind_tag;
  std::optional<uint64_t> component_index_id;
  std::optional<Digest32> component_id;
  std::optional<uint8_t> group_tag;
  std::optional<Digest32> group_id;
  std::optional<uint64_t> index_id;
  std::optional<uint8_t> target_kind_tag;
  std::optional<uint8_t> secondary_index_kind_tag;
  std::optional<uint64_t> fingerprint;
  bool operator==(const ComponentDependencyWireV1&) const = default;
};

// --- record ---

struct ComponentRecord {
  ComponentKind kind{ComponentKindCode::NodeRecords};
  Digest32 component_id{};
  uint32_t logical_format_version = kLogicalFormatVersion;
  uint64_t created_generation = 1;
  ComponentRequirement requirement = ComponentRequirement::required();
  TrustClass trust_class = TrustClass::Records;
  ComponentHandle handle;
  uint64_t payload_len = 0;
  std::optional<Digest32> payload_digest;
  Digest32 dependency_digest{};
  std::vector<ComponentDependency> dependencies;
  uint64_t build_fingerprint = 0;
  bool operator==(const ComponentRecord&) const = default;
};

}  // namespace velstrand
