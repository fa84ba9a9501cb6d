// Secondary-index declarations: what is indexed (one property, or an ordered
// list of up to eight fields of a node or edge label), the checks of field
// lists, target equality, the declaration fingerprint that ties sidecars,
// component manifests and planner statistics to the exact declaration they
// were built for, and the hashed summary list of ready declarations.
//
// Everything here is pure computation on values: no locks, no I/O.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/labels.h"
#include "util/hash.h"
#include "util/enum_list.h"
#include "util/result.h"

namespace velstrand {

// Value order is stored (manifests, fingerprints); never reorder.
// Numbered from 0 in list order, each with its name.
#define VS_NODE_METADATA_FIELDS(X) \
  X(Id, "id") X(Key, "key") X(Weight, "weight") X(CreatedAt, "created_at") X(UpdatedAt, "updated_at")
#define VS_EDGE_METADATA_FIELDS(X)                                                                   \
  X(Id, "id") X(From, "from") X(To, "to") X(Weight, "weight") X(CreatedAt, "created_at")            \
  X(UpdatedAt, "updated_at") X(ValidFrom, "valid_from") X(ValidTo, "valid_to")
enum class NodeMetadataField : uint8_t { VS_NODE_METADATA_FIELDS(VS_ENUMERATOR) };
enum class EdgeMetadataField : uint8_t { VS_EDGE_METADATA_FIELDS(VS_ENUMERATOR) };

// The name, or "unknown" for a value past the list.
std::string_view node_metadata_field_name(NodeMetadataField field);
std::string_view edge_metadata_field_name(EdgeMetadataField field);

enum class SecondaryIndexFieldKind : uint8_t { Property = 0, NodeMetadata = 1, EdgeMetadata = 2 };

// One field of a field list. Only the member that belongs to `kind` is
// meaningful; build values through the factories so the others stay at
// their defaults. Equality compares the kind and that one member, so a
// property named "id" and the metadata field Id are different fields.
struct SecondaryIndexFieldManifest {
  SecondaryIndexFieldKind kind = SecondaryIndexFieldKind::Property;
  std::string key;                                        // Property
  NodeMetadataField node_field = NodeMetadataField::Id;   // NodeMetadata
  EdgeMetadataField edge_field = EdgeMetadataField::Id;   // EdgeMetadata

  static SecondaryIndexFieldManifest property(std::string key);
  static SecondaryIndexFieldManifest node_metadata(NodeMetadataField field);
  static SecondaryIndexFieldManifest edge_metadata(EdgeMetadataField field);

  bool is_property() const { return kind == SecondaryIndexFieldKind::Property; }
  bool is_metadata() const { return kind != SecondaryIndexFieldKind::Property; }
  // The property key, or the metadata field's name.
  std::string_view name() const;

  bool operator==(const SecondaryIndexFieldManifest& other) const;
};

// Tag values are written into summaries and their hash; odd tags are edge
// targets. Never reorder.
enum class SecondaryIndexTargetTag : uint8_t {
  NodeProperty = 0,
  EdgeProperty = 1,
  NodeFieldIndex = 2,
  EdgeFieldIndex = 3,
};

// What a declaration indexes. Property targets (tags 0, 1) use `prop_key`
// and leave `fields` empty; field-list targets (tags 2, 3) use `fields` and
// leave `prop_key` empty. `label_id` is a node-label id for node targets and
// an edge-label id for edge targets.
struct SecondaryIndexTarget {
  SecondaryIndexTargetTag tag = SecondaryIndexTargetTag::NodeProperty;
  LabelId label_id = 0;
  std::string prop_key;
  std::vector<SecondaryIndexFieldManifest> fields;

  static SecondaryIndexTarget node_property(LabelId label_id, std::string prop_key);
  static SecondaryIndexTarget edge_property(LabelId label_id, std::string prop_key);
  static SecondaryIndexTarget node_field_index(LabelId label_id,
                                               std::vector<SecondaryIndexFieldManifest> fields);
  static SecondaryIndexTarget edge_field_index(LabelId label_id,
                                               std::vector<SecondaryIndexFieldManifest> fields);

  bool is_edge() const { return (static_cast<uint8_t>(tag) & 1) != 0; }
  bool is_field_list() const { return static_cast<uint8_t>(tag) >= 2; }
  bool is_property() const { return !is_field_list(); }

  // Same as index_targets_equal.
  bool operator==(const SecondaryIndexTarget& other) const;
};

enum class SecondaryIndexKind : uint8_t { Equality = 0, Range = 1 };
enum class SecondaryIndexState : uint8_t { Building = 0, Ready = 1, Failed = 2 };

inline constexpr size_t kMaxIndexFields = 8;

// One declared secondary index, as the manifest stores it. A plain value:
// copies are deep.
struct SecondaryIndexManifestEntry {
  uint64_t index_id = 0;
  SecondaryIndexTarget target;
  SecondaryIndexKind kind = SecondaryIndexKind::Equality;
  SecondaryIndexState state = SecondaryIndexState::Building;
  // Display text of the last error recorded for the index.
  std::optional<std::string> last_error;

  bool operator==(const SecondaryIndexManifestEntry&) const = default;
};

// Checks a requested field list (the edge flag tells the side). Fails with
// InvalidOperation "invalid secondary index: {}"; the first failing check
// decides: empty list, more than eight fields, then per field in order the
// wrong side's metadata, an empty property key, a repeat of an earlier field.
Result<void> validate_index_field_list(std::span<const SecondaryIndexFieldManifest> fields,
                                       bool is_edge);
// validate_index_field_list over index_target_fields, edge flag from the tag.
Result<void> validate_index_target(const SecondaryIndexTarget& target);

// A property target yields its one Property field; a field-list target a
// copy of its fields in order.
std::vector<SecondaryIndexFieldManifest> index_target_fields(const SecondaryIndexTarget& target);

bool index_targets_equal(const SecondaryIndexTarget& a, const SecondaryIndexTarget& b);

SecondaryIndexManifestEntry clone_secondary_index_entry(const SecondaryIndexManifestEntry& entry);

// Nonzero u64 from a SHA-256 over the domain-tagged declaration (version 1
// for property targets, version 2 for field-list targets). Reads index_id,
// target and kind only. Stored in sidecar headers and dependency records:
// the bytes it hashes must never change.
uint64_t index_declaration_fingerprint(const SecondaryIndexManifestEntry& entry);
// The first eight digest bytes as a little-endian u64, 0 mapped to 1.
uint64_t declaration_fingerprint_from_digest(const Sha256Digest& digest);

// Comparable form of one Ready declaration. Member order is the sort order
// and the hash order.
struct IndexDeclarationSummary {
  uint64_t index_id = 0;
  uint8_t target = 0;           // target tag, 0..3
  uint8_t kind = 0;             // 0 equality, 1 range
  uint32_t target_label_id = 0;
  uint64_t field_fingerprint = 0;  // field-list targets only, else 0
  uint16_t field_count = 0;        // field-list targets only, else 0
  std::string prop_key;            // property targets only, else empty

  // prop_key compares as unsigned bytes, a prefix first.
  auto operator<=>(const IndexDeclarationSummary&) const = default;
  bool operator==(const IndexDeclarationSummary&) const = default;
};

// Summaries of the Ready entries, sorted ascending (stably).
std::vector<IndexDeclarationSummary> collect_ready_index_declarations(
    std::span<const SecondaryIndexManifestEntry> entries);

// FNV-1a 64 over the summaries in list order; the offset basis for none.
uint64_t hash_index_declarations(std::span<const IndexDeclarationSummary> summaries);

}  // namespace velstrand
