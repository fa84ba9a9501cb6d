// The engine core's calls into the background flush, compaction and index
// build machinery. The flush runs on two threads (bg_flush.h), the
// compaction on one (compaction/bg_compaction.h), index builds on one
// (indexes/index_build_worker.h, which defines the three index calls).
#pragma once

#include <string>
#include <vector>

#include "engine/lifecycle/pending_dir_removal.h"
#include "engine/runtime/background_work.h"
#include "engine/runtime/flush_backlog.h"
#include "manifest/manifest_state.h"
#include "util/env.h"
#include "util/result.h"

namespace velstrand {

class DatabaseEngine;
struct EngineRuntime;

// The calls below that take the whole runtime start or stop the flush
// worker, hand it memtables or apply what it sent back: between them they
// move the memtables, the segments, the manifest, the counters, the index
// runtime and the background work together.

// Writes "{what}: {error}" to standard error, for a background failure no
// caller is told of; nothing when memory ran out, which the background work
// meets again and retries.
void print_background_failure(const char* what, const EngineError& error);

// A latched flush failure not yet reported: marked reported and returned
// ("bg flush {} failed for epoch {} wal {}: {}"). One reported before: the
// flush of every frozen memtable not in flight is restarted instead.
Result<void> report_or_retry_bg_flush_failure(EngineRuntime& runtime);
// The latched failure as an error (marked reported), or success.
Result<void> bg_flush_failure_error(FlushWork& flush_work);

// Starts the flush worker and publisher threads unless they run; the
// IoError "cannot start the background flush threads: ..." when one cannot
// start (the one started is stopped again).
Result<void> ensure_bg_flush_worker(EngineRuntime& runtime);
// True while the flush worker threads run, so that a flush handed to them
// can still be published.
bool bg_flush_worker_alive(const FlushWork& flush_work);
// "bg flush worker died".
EngineError bg_flush_worker_died();
// The error of a flush worker found gone or going: its threads end after a
// failure, whose event the coordinator may not have applied yet. Stops the
// worker, applies the events it left (latching the failure) and returns the
// latched failure as bg_flush_failure_error does (marked reported), so the
// caller meets the flush's own error; "bg flush worker died" only when no
// failure is latched.
EngineError bg_flush_worker_gone(EngineRuntime& runtime);
// Sends one frozen memtable that is not in flight to the flush worker.
Result<void> enqueue_flush(EngineRuntime& runtime);

// Applies finished background events without blocking (flushes, and a
// background compaction whose thread has ended) and republishes the view
// when a flush or a compaction was installed; true when anything was
// applied. The caller holds the runtime mutex.
bool drain_ready_bg_flush_events_for_runtime(DatabaseEngine& engine, EngineRuntime& runtime,
                                             DirRemovals removals = DirRemovals::Here);
// The same on the engine, taking the runtime mutex itself; afterwards, with
// only the queue mutex held, records the applied flushes for their waiters
// and wakes every waiter.
bool drain_bg_flush_events(DatabaseEngine& engine, DirRemovals removals = DirRemovals::Here);

// The flush request: freezes the active memtable (when not empty), hands
// every frozen memtable to the worker and waits until the newest is
// published. Its segment, or nothing when there was nothing to flush; a
// latched failure not yet reported is returned first. Takes the runtime
// mutex itself; runs on the commit coordinator.
Result<std::optional<SegmentInfo>> flush_and_wait(DatabaseEngine& engine);

// Applies every flush event already sent, without publishing; errors are
// printed.
void try_apply_all_bg_flushes(EngineRuntime& runtime);

// Close-time steps.
void wait_for_pending_flushes(EngineRuntime& runtime);
Result<void> flush_active_for_close(EngineRuntime& runtime);
void drain_bg_flush(EngineRuntime& runtime);
// Stops the flush threads; applies the events still waiting, discarding
// their errors.
void stop_bg_flush_worker_and_apply(EngineRuntime& runtime);
// Joins a background compaction (waiting for a running one) and installs
// its output (errors printed); nothing without one.
void install_bg_compaction_result(EngineRuntime& runtime);
// Cancels a running compaction, joins it and drops what it produced (its
// output directory under the database directory `db_path`); `backlog` wakes
// a compaction that is giving way to a waiting flush.
void cancel_bg_compaction(CompactionWork& compaction_work, FlushBacklog& backlog, Env& env,
                          const std::string& db_path);
void stop_secondary_index_worker(EngineRuntime& runtime);
// Starts the index build worker where none runs; IoError "cannot start the
// index build worker thread: ..." when its thread cannot start.
Result<void> start_secondary_index_worker(EngineRuntime& runtime);
// Sends the build worker one Build request per index id, starting it first.
// Where it cannot start, the error is returned and each of those indexes
// that is Building ends Failed with the error's text as its last error.
// The caller holds the runtime mutex.
Result<void> request_secondary_index_builds(EngineRuntime& runtime, const std::vector<uint64_t>& index_ids);
// The Ready indexes whose sidecar some segment carries while that segment's
// planner statistics do not describe the index (their refresh was cut
// short, or the segment was written while the index was Building); a Build
// request for such an index refreshes them. The caller holds the runtime
// mutex.
std::vector<uint64_t> ready_indexes_with_stale_statistics(const EngineRuntime& runtime);
// Appends to `builds` (once each) the Ready indexes that segment
// `segment_id`, just installed, carries without statistics for them.
void append_stale_statistics_builds(const EngineRuntime& runtime, uint64_t segment_id, std::vector<uint64_t>& builds);
// Appends to `builds` (once each) the indexes whose build gave up on an I/O
// error: Building, with that error as their last error. A flush retries
// them; an open does too, as it does every Building index.
void append_gave_up_index_builds(const EngineRuntime& runtime, std::vector<uint64_t>& builds);
// Hands a removed declaration to the index build worker, which deletes its
// sidecars; the error of a worker that cannot start (its sidecars then go at
// the next open, which removes those no declaration lists).
Result<void> request_secondary_index_drop(EngineRuntime& runtime, const SecondaryIndexManifestEntry& removed);

}  // namespace velstrand
