// Close and handle drop.
#include "engine/lifecycle/engine_close.h"

#include <algorithm>

#include "engine/compaction/bg_compaction.h"
#include "engine/compaction/foreground_compaction.h"
#include "engine/coordinator/background.h"
#include "engine/engine.h"
#include "engine/engine_runtime.h"
#include "engine/lifecycle/pending_dir_removal.h"
#include "engine/lifecycle/manifest_update.h"

namespace velstrand {

namespace {

// Steps common to close and drop, from the wait for reads to taking the
// runtime out of its slot.
std::unique_ptr<EngineRuntime> quiesce_and_take_runtime(DatabaseEngine& engine) {
  engine.read_gate.wait_for_reads_to_finish();
  engine.query_cache.store(nullptr);
  engine.statement_cache.store(nullptr);
  engine.queue.wait_until_idle();
  engine.queue.begin_shutdown();
  {
    std::optional<std::thread> coordinator;
    {
      std::lock_guard slot(engine.coordinator_mu);
      coordinator.swap(engine.coordinator);
    }
    if (coordinator && coordinator->joinable()) coordinator->join();
    engine.queue.coordinator_exited();
  }
  RuntimeLock lock(engine);
  // A close does not wait for the digest check: it stops within one piece.
  if (lock) lock->payload_checks.stop();
  return lock.take();
}

// Marks the engine closing; false when a close has already begun.
bool begin_closing(DatabaseEngine& engine) {
  return engine.queue.begin_closing([&] { engine.read_gate.set_state(ReadGateState::Closing); });
}

void finish_closing(DatabaseEngine& engine) {
  engine.read_gate.set_state(ReadGateState::Closed);
  engine.queue.finish_closing();
}

}  // namespace

Result<void> shutdown_wal(EngineRuntime& rt) {
  rt.removals.finish_here(rt.home.env());
  VS_TRY(rt.wal.shut_down());
  RuntimeManifest runtime_manifest(rt);
  std::lock_guard manifest_lock(runtime_manifest.mutex());
  ManifestState manifest = VS_TRY(runtime_manifest.load_for_freeze());
  // Never lowered. After a freeze whose new generation file could not be
  // opened, the manifest names the new generation active and lists the old
  // one as a pending epoch while the runtime still appends to the old one;
  // setting the old id back would have the next open replay that generation
  // twice, as a frozen epoch and as the active one.
  manifest.active_wal_generation_id =
      std::max(manifest.active_wal_generation_id, rt.wal.active_generation());
  runtime_manifest.refresh(manifest);
  return runtime_manifest.write(std::move(manifest));
}

Result<void> shutdown_runtime_without_flush(EngineRuntime& rt) {
  rt.compaction_work.begin_closing();
  cancel_bg_compaction(rt.compaction_work, *rt.memtables.backlog(), rt.home.env(), rt.home.path());
  wait_for_pending_flushes(rt);
  stop_bg_flush_worker_and_apply(rt);
  stop_secondary_index_worker(rt);
  VS_TRY(shutdown_wal(rt));
  return bg_flush_failure_error(rt.flush_work);
}

Result<void> shutdown_runtime_orderly(EngineRuntime& rt) {
  rt.compaction_work.begin_closing();
  // The close waits for the compaction, which gives way to flushes no more.
  hurry_bg_compaction(rt);
  wait_for_pending_flushes(rt);
  Result<void> flushed;
  if (rt.memtables.all_empty()) {
    drain_bg_flush(rt);
  } else {
    flushed = flush_active_for_close(rt);
  }
  if (rt.compaction_work.running()) install_bg_compaction_result(rt);
  stop_bg_flush_worker_and_apply(rt);
  stop_secondary_index_worker(rt);
  Result<void> wal = shutdown_wal(rt);
  if (!flushed) return flushed;
  if (!wal) return wal;
  return bg_flush_failure_error(rt.flush_work);
}

Result<void> close_database(DatabaseEngine& engine, bool force) {
  if (!engine.in_owner_process()) return Err(used_after_fork_error(engine.owner_pid));
  VS_TRY(check_not_in_compaction_callback(engine));
  if (!begin_closing(engine)) return Err(EngineError::database_closed());
  std::unique_ptr<EngineRuntime> runtime = quiesce_and_take_runtime(engine);
  // An empty slot: someone else took the runtime; the engine stays closing.
  if (!runtime) return Err(EngineError::database_closed());
  // A memtable that a write which ran out of memory left half-applied is
  // not written out: the log holds every acknowledged write, and the next
  // open replays them.
  Result<void> result = force || runtime->memtables.any_poisoned() ? shutdown_runtime_without_flush(*runtime)
                                                                   : shutdown_runtime_orderly(*runtime);
  runtime.reset();
  finish_closing(engine);
  return result;
}

void drop_last_engine_handle(DatabaseEngine& engine) {
  if (!engine.in_owner_process()) return;
  if (!begin_closing(engine)) return;
  std::unique_ptr<EngineRuntime> runtime = quiesce_and_take_runtime(engine);
  if (runtime) (void)shutdown_runtime_without_flush(*runtime);
  runtime.reset();
  finish_closing(engine);
}

}  // namespace velstrand
