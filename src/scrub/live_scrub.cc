// The audit of an open database's segments.
#include "scrub/live_scrub.h"

#include "engine/engine_runtime.h"
#include "engine/labels/label_manifest.h"
#include "engine/view/runtime_read.h"
#include "scrub/segment_scrub.h"

namespace velstrand {

namespace {

struct LiveSnapshot {
  ManifestState manifest;
  // Held for the whole audit: a segment that compaction retires meanwhile
  // keeps its directory until the last holder of its reader lets go, so the
  // audit never finds it half deleted.
  std::vector<SegmentReaderHandle> pinned;
  Env* env = nullptr;
};

}  // namespace

Result<ScrubReport> scrub_open_database(DatabaseEngine& engine) {
  LiveSnapshot snap = VS_TRY(with_runtime_read(engine, [](const EngineRuntime& rt) -> Result<LiveSnapshot> {
    LiveSnapshot s;
    s.manifest = rt.manifest.current();
    sync_label_tokens_into_manifest(rt.catalog.labels(), s.manifest);
    s.pinned = rt.segments.list();
    s.env = &rt.home.env();
    return s;
  }));
  Env& env = snap.env != nullptr ? *snap.env : default_env();
  return scrub_segments(env, engine.path(), snap.manifest);
}

}  // namespace velstrand
