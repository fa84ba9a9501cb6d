/*
 * Answers sync, flush and compaction requests under the runtime mutex, failing with
 * database_closed once the runtime is gone. Only a sync reaches the WAL; the other handler ends in
 * an invalid_operation error, though an EndIngest request restores its settings first.
 */
#include "engine/engine_control.h"

#include "engine/engine.h"

namespace velstrand {

Result<CoreWriteReply> handle_sync(DatabaseEngine& engine) {
  std::lock_guard lock(engine.runtime_mu);
  if (!engine.runtime) return Err(EngineError::database_closed());
  EngineRuntime& rt = *engine.runtime;
  // Without a group there is nothing to sync here, and the reply is an immediate success.
  if (rt.wal.group) VS_TRY(group_commit_sync(*rt.wal.group));
  return CoreWriteReply(reply::Unit{});
}

Result<CoreWriteReply> handle_flush_or_compact(DatabaseEngine& engine,
                                               const CoreWriteRequest& request) {
  {
    std::lock_guard lock(engine.runtime_mu);
    if (!engine.runtime) return Err(EngineError::database_closed());
    EngineRuntime& rt = *engine.runtime;
    if (std::holds_alternative<req::EndIngest>(request)) {
      // A repeated EndIngest must not write the saved threshold back again.
      if (rt.ingest_mode) {
        rt.ingest_mode = false;
        rt.compact_after_n_flushes = rt.saved_compact_after_n_flushes;
      }
    }
  }
  const char* what = std::holds_alternative<req::Flush>(request) ? "flush" : "compaction";
  return Err(EngineError::invalid_operation(
      std::string(what) + " is not available in this build: segments cannot be written yet"));
}

Result<void> freeze_active_memtable_for_engine(EngineRuntime&) {
  return Err(EngineError::invalid_operation("bg flush worker died"));
}

}  // namespace velstrand
