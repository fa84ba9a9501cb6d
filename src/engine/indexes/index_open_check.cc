// The open-time check of the promise a Ready declaration makes: every segment
// carries a sidecar for it.
#include "engine/indexes/index_open_check.h"

#include <mutex>

#include "engine/lifecycle/manifest_update.h"
#include "index/compound_key.h"
#include "segment/sidecar/compound_sidecar_build.h"
#include "segment/sidecar/compound_sidecar_components.h"
#include "segment/sidecar/property_sidecar_build.h"
#include "segment/sidecar/property_sidecar_cache.h"
#include "segment/sidecar/property_sidecar_components.h"

namespace velstrand {

void sweep_unlisted_index_sidecars(Env& env, const std::string& db_path, const SegmentSet& segments) {
  for (const SegmentReaderHandle& seg : segments) {
    // Cleanup only: a file that cannot be removed now is tried at the next open.
    (void)sweep_unlisted_sidecar_files(env, segment_dir_path(db_path, seg->segment_id()));
  }
}

Result<void> check_index_sidecars_at_open(RuntimeManifest& runtime_manifest, const SegmentSet& segments) {
  bool changed = false;
  for (SecondaryIndexManifestEntry& d : runtime_manifest.current_mut().secondary_indexes) {
    if (d.state != SecondaryIndexState::Ready) continue;
    const bool compound = d.target.is_field_list();
    const ComponentKind kind(compound ? *compound_sidecar_kind(d) : *property_sidecar_kind(d), d.index_id);
    for (const SegmentReaderHandle& seg : segments) {
      const LoadedSegment* loaded = loaded_segment_of(*seg);
      if (loaded == nullptr) continue;
      // The header only: the whole payload is checked before its first
      // use, so an open costs nothing in proportion to sidecar sizes.
      Result<bool> present =
          compound ? check_compound_sidecar(*loaded, d)
                   : check_sidecar_header(*loaded, d.index_id, d.target.is_edge(), d.kind == SecondaryIndexKind::Equality);
      if (present && *present) continue;
      if (present) {
        const ComponentAvailability recorded = loaded->components().get_state(kind);
        if (recorded.state == ComponentAvailability::State::CorruptIdentity) {
          d.state = SecondaryIndexState::Failed;
          d.last_error = compound ? compound_index_unavailable_message(recorded.reason) : recorded.reason;
        } else {
          d.state = SecondaryIndexState::Building;
          d.last_error.reset();
        }
      } else {
        d.state = SecondaryIndexState::Failed;
        d.last_error = compound ? compound_index_unavailable_message(present.error().to_string())
                                : present.error().to_string();
      }
      changed = true;
      break;
    }
  }
  if (!changed) return {};
  std::lock_guard manifest_lock(runtime_manifest.mutex());
  ManifestState m = VS_TRY(runtime_manifest.load_for_update());
  m.secondary_indexes = runtime_manifest.current().secondary_indexes;
  runtime_manifest.refresh(m);
  return runtime_manifest.write(std::move(m));
}

}  // namespace velstrand
