#include "engine/coordinator/background.h"

#include <fmt/format.h>

namespace velstrand {

namespace {

EngineError flush_failure_text(const BgFlushFailure& f) {
  return EngineError::invalid_operation(fmt::format("bg flush {} failed for epoch {} wal {}: {}",
                                                    f.stage, f.epoch_id, f.wal_generation_id,
                                                    f.message));
}

}  // namespace

Result<void> report_or_retry_bg_flush_failure(EngineRuntime& runtime) {
  if (!runtime.bg_flush_failure) return {};
  if (!runtime.bg_flush_failure->reported) {
    runtime.bg_flush_failure->reported = true;
    return Err(flush_failure_text(*runtime.bg_flush_failure));
  }
  for (const ImmutableMemtable& m : runtime.frozen) {
    if (!m.in_flight) {
      VS_TRY(ensure_bg_flush_worker(runtime));
      VS_TRY(enqueue_flush(runtime));
      break;
    }
  }
  return {};
}

Result<void> bg_flush_failure_error(EngineRuntime& runtime) {
  if (!runtime.bg_flush_failure) return {};
  runtime.bg_flush_failure->reported = true;
  return Err(flush_failure_text(*runtime.bg_flush_failure));
}

Result<void> ensure_bg_flush_worker(EngineRuntime&) { return {}; }

bool bg_flush_worker_alive(const EngineRuntime& runtime) { return runtime.flush_worker != nullptr; }

EngineError bg_flush_worker_died() { return EngineError::invalid_operation("bg flush worker died"); }

Result<void> enqueue_flush(EngineRuntime&) { return Err(bg_flush_worker_died()); }

bool drain_ready_bg_flush_events_for_runtime(DatabaseEngine&, EngineRuntime&) { return false; }

void wait_for_pending_flushes(EngineRuntime&) {}

// Without a flush worker the active memtable stays in the WAL, which the
// next open replays.
Result<void> flush_active_for_close(EngineRuntime&) { return {}; }

void drain_bg_flush(EngineRuntime& runtime) {
  for (ImmutableMemtable& m : runtime.frozen) m.in_flight = false;
}

void stop_bg_flush_worker_and_apply(EngineRuntime&) {}

void install_bg_compaction_result(EngineRuntime& runtime) { runtime.compaction.reset(); }

void cancel_bg_compaction(EngineRuntime& runtime) { runtime.compaction.reset(); }

void stop_secondary_index_worker(EngineRuntime& runtime) { runtime.index_worker.reset(); }

void request_secondary_index_builds(EngineRuntime&, const std::vector<uint64_t>&) {}

}  // namespace velstrand
