// The engine's test seam.
#include "engine/engine_test_seam.h"

#include <mutex>

#include "engine/txn/txn_commit_plan.h"

namespace velstrand::test_seam {

namespace {

// Runs `fn(EngineRuntime&)` under the runtime mutex.
template <typename Fn>
auto with_runtime(DatabaseEngine& engine, Fn&& fn) -> decltype(fn(std::declval<EngineRuntime&>())) {
  std::lock_guard lock(engine.runtime_mu);
  if (!engine.runtime) return Err(EngineError::database_closed());
  return fn(*engine.runtime);
}

}  // namespace

Result<IngestSettings> ingest_settings(DatabaseEngine& engine) {
  return with_runtime(engine, [](EngineRuntime& rt) -> Result<IngestSettings> {
    return IngestSettings{rt.ingest_mode, rt.compact_after_n_flushes,
                          rt.saved_compact_after_n_flushes};
  });
}

Result<void> set_next_node_id(DatabaseEngine& engine, NodeId next) {
  return with_runtime(engine, [next](EngineRuntime& rt) -> Result<void> {
    rt.next_node_id = next;
    return {};
  });
}

Result<WritePlan> plan_txn_commit(DatabaseEngine& engine, const req::TxnCommit& request) {
  return with_runtime(engine,
                      [&request](EngineRuntime& rt) { return velstrand::plan_txn_commit(rt, request); });
}

Result<void> latch_bg_flush_failure(DatabaseEngine& engine, BgFlushFailure failure) {
  return with_runtime(engine, [&failure](EngineRuntime& rt) -> Result<void> {
    rt.bg_flush_failure = std::move(failure);
    return {};
  });
}

Result<void> add_orphaned_in_flight_frozen(DatabaseEngine& engine, uint64_t epoch_id) {
  return with_runtime(engine, [epoch_id](EngineRuntime& rt) -> Result<void> {
    rt.frozen.push_back(ImmutableMemtable{empty_memtable(), {}, epoch_id, epoch_id, true});
    return {};
  });
}

bool write_queue_drained(DatabaseEngine& engine) {
  std::lock_guard lock(engine.queue.mu);
  return engine.queue.health_keys.empty() && engine.queue.active_operations == 0;
}

}  // namespace velstrand::test_seam
