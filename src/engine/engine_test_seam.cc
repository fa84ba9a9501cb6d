// The engine's test seam.
#include "engine/engine_test_seam.h"

#include <mutex>
#include <shared_mutex>

#include "engine/compaction/bg_compaction.h"
#include "engine/coordinator/background.h"
#include "engine/engine_runtime.h"
#include "engine/indexes/index_build_worker.h"
#include "engine/txn/txn_commit_plan.h"
#include "engine/write/write_path.h"
#include "memtable/memtable_listings.h"
#include "wal/wal_sync.h"

namespace velstrand::test_seam {

namespace {

// Runs `fn(EngineRuntime&)` under the runtime mutex.
template <typename Fn>
auto with_runtime(DatabaseEngine& engine, Fn&& fn) -> decltype(fn(std::declval<EngineRuntime&>())) {
  // The mutex stays held until fn has returned. A callback must therefore not take a RuntimeLock
  // on the same engine, since std::mutex is not recursive, and should return values rather than
  // pointers into the runtime.
  RuntimeLock lock(engine);
  // After close the mutex can still be taken, but the lock tests false because the runtime is
  // gone; dereferencing it then would use a null pointer.
  if (!lock) return Err(EngineError::database_closed());
  return fn(*lock);
}

}  // namespace

Result<IngestSettings> ingest_settings(DatabaseEngine& engine) {
  return with_runtime(engine, [](EngineRuntime& rt) -> Result<IngestSettings> {
    return IngestSettings{rt.settings.ingest_mode(), rt.settings.compact_after_n_flushes(),
                          rt.settings.saved_compact_after_n_flushes()};
  });
}

Result<void> set_next_node_id(DatabaseEngine& engine, NodeId next) {
  return with_runtime(engine, [next](EngineRuntime& rt) -> Result<void> {
    rt.ids.set_next_node_id(next);
    return {};
  });
}

Result<WritePlan> plan_txn_commit(DatabaseEngine& engine, const req::TxnCommit& request) {
  // Capturing the request by reference is enough, as the callback runs before this call returns.
  return with_runtime(engine,
                      [&request](EngineRuntime& rt) {
                        PlanningRuntime planning = planning_runtime(rt);
                        return velstrand::plan_txn_commit(planning, request);
                      });
}

Result<void> latch_bg_flush_failure(DatabaseEngine& engine, BgFlushFailure failure) {
  return with_runtime(engine, [&failure](EngineRuntime& rt) -> Result<void> {
    // Moves out of the by-value parameter through the reference capture, so the callback may run
    // only once.
    rt.flush_work.replace_failure(std::move(failure));
    return {};
  });
}

Result<void> add_orphaned_in_flight_frozen(DatabaseEngine& engine, uint64_t epoch_id) {
  return with_runtime(engine, [epoch_id](EngineRuntime& rt) -> Result<void> {
    // The worker an open starts goes, as one that died would.
    stop_bg_flush_worker_and_apply(rt);
    // Added after the worker has stopped, so that no running worker is there to pick the entry up.
    rt.memtables.add_orphaned_in_flight(epoch_id);
    return {};
  });
}

bool write_queue_drained(DatabaseEngine& engine) {
  // Asks the queue directly and takes no RuntimeLock, so this answers after close too instead of
  // returning database_closed.
  return engine.queue.drained();
}

Result<std::vector<uint64_t>> segment_ids(DatabaseEngine& engine) {
  return with_runtime(engine, [](EngineRuntime& rt) -> Result<std::vector<uint64_t>> {
    std::vector<uint64_t> ids;
    // The ids keep the order of the segment set, newest first; they are not sorted by value.
    for (const SegmentReaderHandle& s : rt.segments) ids.push_back(s->segment_id());
    return ids;
  });
}

Result<uint64_t> active_wal_generation_id(DatabaseEngine& engine) {
  return with_runtime(engine,
                      [](EngineRuntime& rt) -> Result<uint64_t> { return rt.wal.active_generation(); });
}

Result<CompactionState> compaction_state(DatabaseEngine& engine) {
  return with_runtime(engine, [](EngineRuntime& rt) -> Result<CompactionState> {
    return CompactionState{rt.settings.compact_after_n_flushes(),
                           rt.compaction_work.flushes_since_compaction(),
                           rt.compaction_work.running() != nullptr,
                           rt.compaction_work.manual(),
                           rt.compaction_work.last_installed_ms(),
                           rt.segments.size(),
                           rt.ids.next_segment_id()};
  });
}

Result<void> set_flushes_since_compaction(DatabaseEngine& engine, uint64_t flushes) {
  return with_runtime(engine, [flushes](EngineRuntime& rt) -> Result<void> {
    rt.compaction_work.set_flushes_since_compaction(flushes);
    return {};
  });
}

Result<void> start_background_compaction_now(DatabaseEngine& engine) {
  return with_runtime(engine, [](EngineRuntime& rt) -> Result<void> {
    // One counted flush against a threshold of one makes the trigger due at once, whatever was
    // counted before.
    rt.settings.set_compact_after_n_flushes(1);
    rt.compaction_work.set_flushes_since_compaction(1);
    Result<void> started = start_bg_compaction(rt);
    // Reset before the result is looked at, so that the failing path leaves the threshold at 0 as
    // well and later flushes do not meet the temporary value of 1. The earlier threshold is not
    // kept.
    rt.settings.set_compact_after_n_flushes(0);
    if (!started) return started;
    // A successful start call does not prove that a compaction is running, so a caller that relies
    // on one gets an error here.
    if (!rt.compaction_work.running()) {
      return Err(EngineError::invalid_operation("no background compaction started"));
    }
    return {};
  });
}

Result<std::weak_ptr<BgCompactionShared>> background_compaction_thread_state(DatabaseEngine& engine) {
  return with_runtime(engine, [](EngineRuntime& rt) -> Result<std::weak_ptr<BgCompactionShared>> {
    // With no compaction running the result is an empty weak_ptr, not an error. Otherwise the
    // weak_ptr lets the caller see when the shared state is freed without keeping it alive itself.
    if (!rt.compaction_work.running()) return std::weak_ptr<BgCompactionShared>();
    return std::weak_ptr<BgCompactionShared>(rt.compaction_work.running()->shared);
  });
}

bool index_build_worker_idle(DatabaseEngine& engine) {
  // On a closed engine with_runtime returns an error, which value_or turns into true: a caller
  // polling for idleness stops waiting once the database is closed.
  return with_runtime(engine, [](EngineRuntime& rt) -> Result<bool> {
           return velstrand::index_build_worker_idle(rt.index_work);
         }).value_or(true);
}

Result<std::vector<uint64_t>> ready_indexes_with_stale_statistics(DatabaseEngine& engine) {
  return with_runtime(engine, [](EngineRuntime& rt) -> Result<std::vector<uint64_t>> {
    return velstrand::ready_indexes_with_stale_statistics(rt);
  });
}

Result<IndexDeclarations> index_declarations(DatabaseEngine& engine) {
  return with_runtime(engine, [](EngineRuntime& rt) -> Result<IndexDeclarations> {
    // The manifest copy and the runtime states are taken under one hold of the runtime mutex, so
    // no coordinator request can change one between the two reads. The states follow the order of
    // snapshot_declarations.
    IndexDeclarations out{rt.manifest.current(), {}};
    for (const auto& d : rt.catalog.indexes().snapshot_declarations()) out.runtime_states.push_back(d.state);
    return out;
  });
}

// This and the functions below take the runtime, or its WAL part, directly and do not lock the
// runtime mutex; a caller working on an open engine must hold it already. The first three figures
// are the runtime's own counters and the last three their shared copies, so a test can compare the
// two sets.
IdCounterState id_counters(const EngineRuntime& rt) {
  const SharedIdCounters shared = rt.ids.shared();
  return IdCounterState{rt.ids.last_applied_seq(),   rt.ids.next_node_id(),
                        rt.ids.next_edge_id(),       shared.applied_seq->load(),
                        shared.next_node_id->load(), shared.next_edge_id->load()};
}

PlanCounters counters_for_plan(const EngineRuntime& rt) { return rt.ids.mark(); }

void set_next_node_id(EngineRuntime& rt, NodeId next) { rt.ids.set_next_node_id(next); }

void set_next_edge_id(EngineRuntime& rt, EdgeId next) { rt.ids.set_next_edge_id(next); }

std::optional<LabelId> node_label_id(const EngineRuntime& rt, std::string_view name) {
  // The registry has its own mutex. It must stay held through the lookup, because by_name is a
  // reference into the guarded tokens; the id is copied out before the lock goes.
  std::shared_lock lock(rt.catalog.labels().mutex());
  const auto& by_name = rt.catalog.labels().tokens_locked().node.by_name;
  auto it = by_name.find(name);
  if (it == by_name.end()) return std::nullopt;
  return it->second;
}

LabelId next_node_label_id(const EngineRuntime& rt) {
  std::shared_lock lock(rt.catalog.labels().mutex());
  return rt.catalog.labels().tokens_locked().next_node_label_id;
}

ManifestState manifest(const EngineRuntime& rt) { return rt.manifest.current(); }

uint64_t active_wal_generation_id(const WalRuntime& wal) { return wal.active_generation(); }

Result<void> sync_group_commit_wal(WalRuntime& wal) { return wal.sync_group_commit(); }

Result<void> latch_wal_sync_failure(WalRuntime& wal, std::string error) {
  GroupCommitState* group = wal.group_state();
  if (group == nullptr) {
    return Err(EngineError::invalid_operation("no WAL sync thread in Immediate mode"));
  }
  // The group state is shared with the WAL sync thread, so last_error is written under the group's
  // own mutex. Only the error is stored: no sync is attempted and no thread is woken.
  std::lock_guard lock(group->mu);
  group->last_error = std::move(error);
  return {};
}

uint64_t active_generation_bytes(const EngineRuntime& rt) { return rt.memtables.active_bytes(); }

uint64_t active_memtable_charged_bytes(const EngineRuntime& rt) {
  // Dereferences the active memtable unchecked, so the runtime must have one.
  return memtable_charged_bytes(*rt.memtables.active());
}

std::vector<NodeId> active_memtable_node_ids(const EngineRuntime& rt) {
  // The largest possible bound keeps any node from being left out as too new.
  return memtable_visible_node_ids(*rt.memtables.active(), UINT64_MAX);
}

bool active_memtable_empty(const EngineRuntime& rt) { return rt.memtables.active_is_empty(); }

FrozenGenerations frozen_generations(const EngineRuntime& rt) {
  return FrozenGenerations{rt.memtables.frozen().size(), rt.memtables.frozen_bytes(),
                           frozen_generation_bytes(rt.memtables.frozen())};
}

std::optional<NodeDegreeDelta> active_degree(const EngineRuntime& rt, NodeId id) {
  // An empty optional means that the active generation has no entry for the node, which differs
  // from an entry whose delta is zero.
  return rt.memtables.active_degrees().find(id);
}

NodeDegreeDelta degree_over_generations(const EngineRuntime& rt, NodeId id) {
  // Starts from a zero delta when the active generation lacks the node, then adds each frozen
  // generation that has it. With no active entry and two frozen ones, the result is the sum of
  // those two. Segments are not included, so this is a change in degree rather than the node's
  // full degree.
  NodeDegreeDelta sum = active_degree(rt, id).value_or(NodeDegreeDelta{});
  for (const ImmutableMemtable& f : rt.memtables.frozen()) {
    if (std::optional<NodeDegreeDelta> d = f.degree_deltas.find(id)) sum.add(*d);
  }
  return sum;
}

void freeze_active_in_memory(EngineRuntime& rt) {
  MemtableSet& m = rt.memtables;
  // The frozen entry must be built before start_active runs, since afterwards active() and
  // active_degrees() would give the new empty pair. Nothing here touches the WAL or the manifest:
  // the generation is frozen in memory only.
  m.add_frozen(ImmutableMemtable{m.active(), m.active_degrees(), 0, 0, true});
  m.start_active(empty_memtable(), new_degree_cache());
}

void set_memtable_flush_threshold(EngineRuntime& rt, uint64_t bytes) {
  rt.settings.set_memtable_flush_threshold(bytes);
}

void set_edge_uniqueness(EngineRuntime& rt, bool on) { rt.settings.set_edge_uniqueness(on); }

}  // namespace velstrand::test_seam
