// SchemaState: the schemas in force as the runtime holds them: the compiled
// catalogue the write checks use, and the schema entries that published
// views share. Coordinator only (runtime mutex held, or open before the
// coordinator exists).
#pragma once

#include "util/non_copyable.h"

#include <memory>
#include <utility>

namespace velstrand {

struct ManifestState;
struct SchemaCatalog;
struct SchemaSnapshot;

class SchemaState : NonCopyable {
 public:
  // The compiled catalogue; null until open has built it.
  const SchemaCatalog* catalog() const { return catalog_.get(); }
  // True when a catalogue exists and declares at least one schema.
  bool any_declared() const;

  // Open: the catalogue built from the manifest it loaded.
  void install(std::shared_ptr<const SchemaCatalog> catalog) { catalog_ = std::move(catalog); }
  // After a manifest write that changed the schemas: the catalogue is built
  // again from `manifest`; when that fails it becomes `fallback` if one is
  // given and stays as it was otherwise. The shared entries are built again
  // for the next view either way.
  void rebuild(const ManifestState& manifest, std::shared_ptr<const SchemaCatalog> fallback = nullptr);

  // The schema entries of `manifest` for the next view: built once per
  // catalogue and shared by every view until a schema change.
  std::shared_ptr<const SchemaSnapshot> snapshot(const ManifestState& manifest) const;

 private:
  std::shared_ptr<const SchemaCatalog> catalog_;
  // The entries last built, and the catalogue they were built for. A cache:
  // building it changes no observable state, so a const read may fill it.
  mutable std::shared_ptr<const SchemaSnapshot> snapshot_;
  mutable const SchemaCatalog* snapshot_catalog_ = nullptr;
};

}  // namespace velstrand
