// The engine's test seam: the few runtime facts and states that no request,
// read, statistic or fault-injecting Env can produce or observe in a test of
// reasonable size (an id counter near its end, a background worker that
// vanished mid-flush, the compaction trigger ingest mode saved). Tests call
// these instead of reaching into the fields of DatabaseEngine or
// EngineRuntime; nothing else calls them.
//
// Each function takes the runtime mutex (or, for the queue, the queue
// mutex) for its one step, so it sees and leaves the state between two
// coordinator requests; never call one from a request handler. Those that
// need the runtime fail with DatabaseClosed once it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/engine.h"
#include "engine/write/write_plan.h"
#include "util/result.h"

namespace velstrand {
struct BgCompactionShared;
}

namespace velstrand::test_seam {

// What ingest mode changes: whether it is on, the compaction trigger in
// force and the one it saved to restore at the end of ingest.
struct IngestSettings {
  bool ingest_mode = false;
  uint32_t compact_after_n_flushes = 0;
  uint32_t saved_compact_after_n_flushes = 0;
  bool operator==(const IngestSettings&) const = default;
};
Result<IngestSettings> ingest_settings(DatabaseEngine& engine);

// Makes `next` the next node id the coordinator hands out.
Result<void> set_next_node_id(DatabaseEngine& engine, NodeId next);

// Plans a transaction commit as the coordinator would, without writing it;
// on success the id counters advance as for a real commit.
Result<WritePlan> plan_txn_commit(DatabaseEngine& engine, const req::TxnCommit& request);

// Latches `failure` as a failing background flush reports it: the next
// checked data write and close report it.
Result<void> latch_bg_flush_failure(DatabaseEngine& engine, BgFlushFailure failure);

// Adds an empty frozen memtable marked in flight whose flush no worker
// holds: what a worker that died mid-flush leaves behind.
Result<void> add_orphaned_in_flight_frozen(DatabaseEngine& engine, uint64_t epoch_id);

// True when the write queue holds no pending index-health key and no active
// operation.
bool write_queue_drained(DatabaseEngine& engine);

// The ids of the segments the runtime lists, newest first.
Result<std::vector<uint64_t>> segment_ids(DatabaseEngine& engine);

// The id of the WAL generation the writes go to.
Result<uint64_t> active_wal_generation_id(DatabaseEngine& engine);

// What the compaction trigger and its bookkeeping stand at.
struct CompactionState {
  uint32_t compact_after_n_flushes = 0;
  uint64_t flushes_since_compaction = 0;
  // A background compaction is running or finished but not yet installed.
  bool background_running = false;
  bool manual_compaction = false;
  std::optional<int64_t> last_compaction_ms;
  size_t segments = 0;
  uint64_t next_segment_id = 0;
};
Result<CompactionState> compaction_state(DatabaseEngine& engine);

// Sets the count of flushes applied since the last compaction.
Result<void> set_flushes_since_compaction(DatabaseEngine& engine, uint64_t flushes);

// Starts a background compaction now, whatever the trigger says, and
// leaves the trigger off (0) afterwards so that no second one follows. An
// error when none could start.
Result<void> start_background_compaction_now(DatabaseEngine& engine);

// The thread state of the running background compaction; empty when none
// runs.
Result<std::weak_ptr<BgCompactionShared>> background_compaction_thread_state(DatabaseEngine& engine);

// True when the index build worker has nothing left to do (or the runtime
// is gone).
bool index_build_worker_idle(DatabaseEngine& engine);

// The ids of the Ready indexes whose statistics an open would ask the index
// worker to refresh.
Result<std::vector<uint64_t>> ready_indexes_with_stale_statistics(DatabaseEngine& engine);

// The manifest as the runtime last loaded or wrote it, and the declaration
// states the secondary-index runtime holds.
struct IndexDeclarations {
  ManifestState manifest;
  std::vector<SecondaryIndexState> runtime_states;
};
Result<IndexDeclarations> index_declarations(DatabaseEngine& engine);

}  // namespace velstrand::test_seam
