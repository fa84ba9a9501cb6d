// The secondary-index catalogue: the declared property indexes of a
// database, found by canonical identity or by target, and the runtime's
// installed copy of the declaration list.
//
// Canonical identity: (edge flag, label id, canonical field list, kind). A
// single-property declaration and a one-field field-list declaration over
// the same property and kind are therefore the same index, and a catalogue
// refuses to hold both.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "index/secondary_index.h"
#include "util/result.h"

namespace velstrand {

struct SecondaryIndexCatalog {
  using PropertyMap =
      absl::flat_hash_map<LabelId, absl::flat_hash_map<std::string, SecondaryIndexManifestEntry>>;
  using FieldListMap = absl::flat_hash_map<LabelId, std::vector<SecondaryIndexManifestEntry>>;

  absl::flat_hash_map<std::string, SecondaryIndexManifestEntry> by_identity;
  PropertyMap node_property_equality;
  PropertyMap node_property_range;
  PropertyMap edge_property_equality;
  PropertyMap edge_property_range;
  // Buckets ascending by index id.
  FieldListMap node_field_equality;
  FieldListMap node_field_range;
  FieldListMap edge_field_equality;
  FieldListMap edge_field_range;
};

// The canonical identity of a declaration, as an opaque comparable key.
std::string index_identity_key(const SecondaryIndexManifestEntry& entry);

// Pure: builds a catalogue, failing on an invalid target or a repeated
// canonical identity (ManifestError "duplicate secondary index declaration
// loaded from manifest: {}").
Result<SecondaryIndexCatalog> load_index_declarations(
    std::span<const SecondaryIndexManifestEntry> entries);

// Looks a single-property declaration up by label id and property key in
// the node (edge = false) or edge maps of `catalog`.
std::optional<SecondaryIndexManifestEntry> find_property_index_declaration(
    const SecondaryIndexCatalog& catalog, bool edge, LabelId label_id, std::string_view prop_key,
    SecondaryIndexKind kind);

std::vector<SecondaryIndexManifestEntry> clone_index_declarations(
    std::span<const SecondaryIndexManifestEntry> entries);

// The runtime's installed catalogue and declaration list, each behind its
// own readers-writer lock; users take one of the two at a time, and nothing
// else while holding it (leaves in ARCHITECTURE.md's lock order).
class SecondaryIndexRuntime {
 public:
  SecondaryIndexRuntime() : catalog_(std::make_shared<SecondaryIndexCatalog>()) {}

  // Replaces catalogue and list; on error nothing is replaced.
  Result<void> install(std::span<const SecondaryIndexManifestEntry> entries);
  std::vector<SecondaryIndexManifestEntry> snapshot_declarations() const;
  std::shared_ptr<const SecondaryIndexCatalog> catalog() const;

 private:
  // Guards catalog_. Lock order: ARCHITECTURE.md (a leaf).
  mutable std::shared_mutex catalog_mu_;
  std::shared_ptr<const SecondaryIndexCatalog> catalog_;
  // Guards declarations_. Lock order: ARCHITECTURE.md (a leaf).
  mutable std::shared_mutex list_mu_;
  std::vector<SecondaryIndexManifestEntry> declarations_;
};

}  // namespace velstrand
