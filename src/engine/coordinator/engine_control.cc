// The engine control requests that do not go through the data write path: sync,
// flush, end of ingest mode and manual compaction.
#include "engine/coordinator/engine_control.h"

#include <algorithm>

#include "engine/compaction/foreground_compaction.h"
#include "engine/coordinator/background.h"
#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/labels/label_manifest.h"
#include "memtable/memtable_declared_index.h"
#include "engine/lifecycle/pending_dir_removal.h"
#include "engine/lifecycle/wal_freeze.h"
#include "util/env.h"

namespace velstrand {

Result<CoreWriteReply> handle_sync(DatabaseEngine& engine) {
  RuntimeLock lock(engine);
  if (!lock) return Err(EngineError::database_closed());
  EngineRuntime& rt = *lock;
  VS_TRY(rt.wal.sync_group_commit());
  return CoreWriteReply(reply::Unit{});
}

Result<CoreWriteReply> handle_flush_or_compact(DatabaseEngine& engine,
                                               const CoreWriteRequest& request) {
  if (std::holds_alternative<req::EndIngest>(request)) {
    RuntimeLock lock(engine);
    if (!lock) return Err(EngineError::database_closed());
    EngineRuntime& rt = *lock;
    rt.settings.end_ingest_mode();
    rt.removals.finish_here(rt.home.env());
  }
  if (std::holds_alternative<req::Flush>(request)) {
    std::optional<SegmentInfo> info = VS_TRY(flush_and_wait(engine));
    reply::OptionalSegment out;
    if (info) out.segment = std::make_shared<const SegmentInfo>(std::move(*info));
    return CoreWriteReply(std::move(out));
  }
  std::optional<CompactionStats> stats = VS_TRY(run_foreground_compaction(engine, nullptr));
  reply::OptionalCompaction out;
  if (stats) out.stats = std::make_shared<const CompactionStats>(*stats);
  return CoreWriteReply(std::move(out));
}

Result<void> freeze_active_memtable_for_engine(EngineRuntime& rt) {
  std::vector<SecondaryIndexManifestEntry> declarations = rt.catalog.indexes().snapshot_declarations();
  std::shared_ptr<LabelTokenRegistry> registry = rt.catalog.shared_labels();
  WalFreezeState state{
      rt.home.env(),
      rt.home.path(),
      rt.wal,
      rt.memtables,
      rt.ids.last_applied_seq(),
      *rt.ids.shared().applied_seq,
      rt.ids.recorded_next_node_id(),
      rt.ids.recorded_next_edge_id(),
      rt.manifest,
      [registry](ManifestState& m) { sync_label_tokens_into_manifest(*registry, m); },
      // The fresh memtable indexes what every declared index covers, in any
      // state, as the replayed ones do.
      [&declarations](Memtable& fresh) {
        for (const SecondaryIndexManifestEntry& d : declarations) {
          memtable_add_index_declaration(fresh, d);
        }
      }};
  std::optional<ImmutableMemtable> frozen;
  {
    // The WAL and manifest fsyncs below hold up every write behind this one.
    ForegroundSyncScope foreground;
    frozen = VS_TRY(freeze_active_memtable(state));
  }
  if (!frozen) return {};
  rt.memtables.add_frozen(std::move(*frozen));
  return {};
}

}  // namespace velstrand
