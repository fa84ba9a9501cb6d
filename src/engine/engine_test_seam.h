// The engine's test seam: the few runtime facts and states that no request,
// read, statistic or fault-injecting Env can produce or observe in a test of
// reasonable size (an id counter near its end, a background worker that
// vanished mid-flush, the compaction trigger ingest mode saved), and the
// reads and steps of a runtime that a test recovered without a coordinator
// to drive the planners and the executor directly. Tests call these
// instead of reaching into the fields of DatabaseEngine or EngineRuntime;
// nothing else calls them.
//
// Each function of an engine takes the runtime mutex (or, for the queue,
// the queue mutex) for its one step, so it sees and leaves the state
// between two coordinator requests; never call one from a request handler.
// Those that need the runtime fail with DatabaseClosed once it is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "degree/degree_cache.h"
#include "engine/engine.h"
#include "engine/runtime/background_work.h"
#include "engine/runtime/id_counters.h"
#include "engine/write/write_plan.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {
struct BgCompactionShared;
class WalRuntime;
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

// Stops the flush worker and adds an empty frozen memtable marked in flight
// whose flush no worker holds: what a worker that died mid-flush leaves
// behind.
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

// --- a runtime without a coordinator ---
//
// A runtime from recover_runtime, which a test holds alone: nothing else
// runs on it, so these take no lock. Each takes the runtime or the one
// owner it uses (the WAL's steps take its WalRuntime). Tests pass the
// runtime itself otherwise only to the entry points they drive (planners,
// executor, handlers, sources).

// The id counters and the shared copies that readers and manifest writes
// see.
struct IdCounterState {
  EngineSeq last_applied_seq = 0;
  NodeId next_node_id = 0;
  EdgeId next_edge_id = 0;
  EngineSeq shared_applied_seq = 0;
  NodeId shared_next_node_id = 0;
  EdgeId shared_next_edge_id = 0;
  bool operator==(const IdCounterState&) const = default;
};
IdCounterState id_counters(const EngineRuntime& rt);

// The counters as a plan made now records them (WritePlan::counters_at_plan).
PlanCounters counters_for_plan(const EngineRuntime& rt);

// Where the next node or edge id is taken from.
void set_next_node_id(EngineRuntime& rt, NodeId next);
void set_next_edge_id(EngineRuntime& rt, EdgeId next);

// The id of a node label, or of the label the next new name gets.
std::optional<LabelId> node_label_id(const EngineRuntime& rt, std::string_view name);
LabelId next_node_label_id(const EngineRuntime& rt);

// The manifest as the runtime last loaded or wrote it.
ManifestState manifest(const EngineRuntime& rt);

// The WAL runtime's steps and facts take the runtime's WalRuntime.
//
// The id of the WAL generation the writes go to.
uint64_t active_wal_generation_id(const WalRuntime& wal);

// In group-commit mode, syncs what the WAL holds unsynced, as the sync
// thread would; nothing in Immediate mode.
Result<void> sync_group_commit_wal(WalRuntime& wal);

// Latches `error` as the WAL sync thread latches a failure that went on
// too long: the next write fails before appending. An error in Immediate
// mode, which has no sync thread.
Result<void> latch_wal_sync_failure(WalRuntime& wal, std::string error);

// The bytes the active memtable and its degree cache hold, and the bytes
// the memtable charges for its records alone.
uint64_t active_generation_bytes(const EngineRuntime& rt);
uint64_t active_memtable_charged_bytes(const EngineRuntime& rt);

// The ids of the nodes the active memtable holds a live version of.
std::vector<NodeId> active_memtable_node_ids(const EngineRuntime& rt);
bool active_memtable_empty(const EngineRuntime& rt);

// The frozen memtables: how many, the bytes the runtime counts for them,
// and those bytes counted again from each one.
struct FrozenGenerations {
  size_t count = 0;
  uint64_t counted_bytes = 0;
  uint64_t recounted_bytes = 0;
};
FrozenGenerations frozen_generations(const EngineRuntime& rt);

// The node's entry in the active degree cache; empty when it has none.
std::optional<NodeDegreeDelta> active_degree(const EngineRuntime& rt, NodeId id);
// The node's degree summed over the active and the frozen degree caches.
NodeDegreeDelta degree_over_generations(const EngineRuntime& rt, NodeId id);

// Moves the active memtable and its degree cache to the front of the frozen
// list (marked in flight, so no flush is asked for) and starts an empty
// one, without touching the WAL or the manifest.
void freeze_active_in_memory(EngineRuntime& rt);

// The write-time settings a test changes between writes.
void set_memtable_flush_threshold(EngineRuntime& rt, uint64_t bytes);
void set_edge_uniqueness(EngineRuntime& rt, bool on);

}  // namespace velstrand::test_seam
