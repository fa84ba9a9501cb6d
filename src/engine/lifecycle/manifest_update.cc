// The engine side of every manifest read-modify-write: loading the manifest on
// disk merged with what the runtime knows, and publishing it.
#include "engine/lifecycle/manifest_update.h"

#include <algorithm>

#include "engine/labels/label_manifest.h"
#include "manifest/manifest_publish.h"

namespace velstrand {

namespace {

ManifestEngineCounters engine_counters(const EngineRuntime& rt) {
  ManifestEngineCounters c;
  c.next_wal_generation_id =
      std::max(rt.next_wal_generation_id, rt.manifest.next_wal_generation_id);
  c.active_wal_generation_id =
      std::max(rt.active_wal_generation_id, rt.manifest.active_wal_generation_id);
  // Ids taken by writes that failed are never handed out again, so the
  // planners' counters count as well as the applied ones.
  c.next_node_id = rt.ids.recorded_next_node_id();
  c.next_edge_id = rt.ids.recorded_next_edge_id();
  EngineSeq applied = rt.ids.recorded_applied_seq();
  c.next_engine_seq = applied == UINT64_MAX ? applied : applied + 1;
  return c;
}

LabelTokenMerge merge_from(const EngineRuntime& rt) {
  auto registry = rt.labels;
  return [registry](ManifestState& m, std::optional<uint64_t> limit) {
    merge_label_tokens_into_manifest(m, *registry, limit);
  };
}

}  // namespace

Result<ManifestState> load_manifest_for_update(EngineRuntime& rt) {
  return velstrand::load_manifest_for_update(*rt.env, rt.path, engine_counters(rt), merge_from(rt));
}

Result<ManifestState> load_manifest_for_freeze(EngineRuntime& rt) {
  auto registry = rt.labels;
  return velstrand::load_manifest_for_freeze(
      *rt.env, rt.path, engine_counters(rt),
      [registry](ManifestState& m) { sync_label_tokens_into_manifest(*registry, m); });
}

void refresh_manifest_from_engine(const EngineRuntime& rt, ManifestState& manifest) {
  velstrand::refresh_manifest_from_engine(manifest, engine_counters(rt), merge_from(rt));
}

Result<void> write_runtime_manifest(EngineRuntime& rt, ManifestState manifest) {
  VS_TRY(write_manifest(*rt.env, rt.path, manifest));
  rt.manifest = std::move(manifest);
  return {};
}

}  // namespace velstrand
