// The engine side of every manifest read-modify-write: loading the manifest on
// disk merged with what the runtime knows, and publishing it.
#include "engine/lifecycle/manifest_update.h"

#include <algorithm>

#include "engine/engine_runtime.h"
#include "engine/labels/label_manifest.h"
#include "manifest/manifest_publish.h"

namespace velstrand {

namespace {

ManifestEngineCounters engine_counters(const ManifestState& current, const IdCounters& ids,
                                       const WalRuntime& wal) {
  ManifestEngineCounters c;
  c.next_wal_generation_id = std::max(wal.next_generation(), current.next_wal_generation_id);
  c.active_wal_generation_id = std::max(wal.active_generation(), current.active_wal_generation_id);
  // Ids taken by writes that failed are never handed out again, so the
  // planners' counters count as well as the applied ones.
  c.next_node_id = ids.recorded_next_node_id();
  c.next_edge_id = ids.recorded_next_edge_id();
  EngineSeq applied = ids.recorded_applied_seq();
  c.next_engine_seq = applied == UINT64_MAX ? applied : applied + 1;
  return c;
}

LabelTokenMerge merge_from(const std::shared_ptr<LabelTokenRegistry>& labels) {
  auto registry = labels;
  return [registry](ManifestState& m, std::optional<uint64_t> limit) {
    merge_label_tokens_into_manifest(m, *registry, limit);
  };
}

}  // namespace

RuntimeManifest::RuntimeManifest(EngineRuntime& rt)
    : env_(rt.home.env()),
      path_(rt.home.path()),
      manifest_(rt.manifest),
      labels_(rt.catalog.shared_labels()),
      ids_(rt.ids),
      wal_(rt.wal) {}

Result<ManifestState> RuntimeManifest::load_for_update() const {
  return load_manifest_for_update(
      env_, path_,
      engine_counters(manifest_.current(), ids_, wal_),
      merge_from(labels_));
}

Result<ManifestState> RuntimeManifest::load_for_freeze() const {
  auto registry = labels_;
  return load_manifest_for_freeze(
      env_, path_,
      engine_counters(manifest_.current(), ids_, wal_),
      [registry](ManifestState& m) { sync_label_tokens_into_manifest(*registry, m); });
}

void RuntimeManifest::refresh(ManifestState& manifest) const {
  refresh_manifest_from_engine(
      manifest, engine_counters(manifest_.current(), ids_, wal_),
      merge_from(labels_));
}

Result<void> RuntimeManifest::write(ManifestState manifest) {
  VS_TRY(write_manifest(env_, path_, manifest));
  manifest_.install(std::move(manifest));
  return {};
}

}  // namespace velstrand
