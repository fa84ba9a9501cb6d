// The flush trigger that follows an applied write. It never waits for a
// flush: handing a frozen memtable to the worker is a message on a channel.
#include "engine/coordinator/background.h"
#include "engine/coordinator/engine_control.h"
#include "engine/engine_runtime.h"
#include "engine/write/write_path.h"

namespace velstrand {

FlushTriggerOutcome run_flush_trigger(EngineRuntime& rt) {
  // Runs before the threshold test, so a write below the threshold also
  // restarts the hand-over after a reported flush failure.
  if (Result<void> r = report_or_retry_bg_flush_failure(rt); !r) {
    return {Err(r.error()), PublishMode::RemovalsOnly};
  }
  const uint64_t threshold = rt.settings.memtable_flush_threshold();
  if (threshold == 0) return {{}, PublishMode::RemovalsOnly};
  if (const uint64_t active = rt.memtables.active_bytes(); active < threshold) {
    rt.memtables.ask_for_spare(active, threshold);
    return {{}, PublishMode::RemovalsOnly};
  }
  if (!rt.memtables.active_is_empty()) {
    // A failed freeze leaves the memtable active; the next write that finds
    // it at the threshold tries again.
    if (Result<void> r = freeze_active_memtable_for_engine(rt); !r) {
      return {Err(r.error()), PublishMode::RemovalsOnly};
    }
  }
  if (Result<void> r = ensure_bg_flush_worker(rt); !r) {
    return {Err(r.error()), PublishMode::RebuildSources};
  }
  for (;;) {
    bool waiting = false;
    for (const ImmutableMemtable& m : rt.memtables.frozen()) waiting = waiting || !m.in_flight;
    if (!waiting) return {{}, PublishMode::RebuildSources};
    if (Result<void> r = enqueue_flush(rt); !r) return {Err(r.error()), PublishMode::RebuildSources};
  }
}

}  // namespace velstrand
