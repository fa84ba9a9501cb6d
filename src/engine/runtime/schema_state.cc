// The runtime's schema state.
#include "engine/runtime/schema_state.h"

#include "engine/schema/schema_catalog.h"
#include "engine/view/read_view.h"
#include "manifest/manifest_state.h"

namespace velstrand {

// Keeps the compiled catalogue and a lazily filled copy of the manifest's schema entries, which
// snapshot() reuses for as long as the catalogue pointer stays the same.
bool SchemaState::any_declared() const { return catalog_ != nullptr && !catalog_->empty; }

void SchemaState::rebuild(const ManifestState& manifest, std::shared_ptr<const SchemaCatalog> fallback) {
  // Dropped before the build, because a failed build without a fallback leaves the catalogue
  // pointer unchanged and snapshot() would then go on returning the old entries.
  snapshot_.reset();
  if (auto rebuilt = build_schema_catalog(manifest)) {
    catalog_ = std::make_shared<const SchemaCatalog>(std::move(*rebuilt));
  } else if (fallback) {
    catalog_ = std::move(fallback);
  }
}

std::shared_ptr<const SchemaSnapshot> SchemaState::snapshot(const ManifestState& manifest) const {
  if (!snapshot_ || snapshot_catalog_ != catalog_.get()) {
    auto schemas = std::make_shared<SchemaSnapshot>();
    schemas->node_schemas = manifest.node_schemas;
    schemas->edge_schemas = manifest.edge_schemas;
    schemas->next_schema_id = manifest.next_schema_id;
    snapshot_ = std::move(schemas);
    snapshot_catalog_ = catalog_.get();
  }
  return snapshot_;
}

}  // namespace velstrand
