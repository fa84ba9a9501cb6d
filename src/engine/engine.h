// DatabaseEngine: one open database directory. Created by open_engine,
// ended by close_database or by the release of the last user handle.
//
// Threads: every change runs on the commit coordinator thread, which takes
// CoreWriteRequests from the core write queue in arrival order; reads run
// on the callers' threads against the published ReadView and take no lock.
//
// The lock order of every engine mutex is written down once, in
// ARCHITECTURE.md ("Lock order").
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "engine/coordinator/core_write_request.h"
#include "engine/db_options.h"
#include "engine/lifecycle/pending_dir_removal.h"
#include "engine/api/query_cache_slot.h"
#include "engine/write/edge_pre_encode.h"
#include "engine/write/encoded_props.h"
#include "engine/write/node_pre_encode.h"
#include "util/fork_safety.h"
#include "util/invariant.h"
#include "engine/view/read_gate.h"
#include "engine/view/read_view.h"
#include "engine/coordinator/write_queue.h"
#include "util/env.h"
#include "util/result.h"

namespace velstrand {

class RuntimeLock;
struct EngineRuntime;

class DatabaseEngine {
 public:
  DatabaseEngine(std::string path, std::unique_ptr<EngineRuntime> runtime, ReadViewHandle first_view);
  ~DatabaseEngine();
  DatabaseEngine(const DatabaseEngine&) = delete;
  DatabaseEngine& operator=(const DatabaseEngine&) = delete;

  const std::string& path() const { return path_; }

  // The process that opened the engine. In any other process (a child made
  // by fork) every entry point fails with used_after_fork_error and the
  // engine is never shut down or freed (fork_safety.h).
  const pid_t owner_pid = current_process_id();
  bool in_owner_process() const { return owner_pid == current_process_id(); }

  CoreWriteQueue queue;
  ReadGate read_gate;

  // The commit coordinator's join handle; filled by open, emptied by close.
  // Lock order: ARCHITECTURE.md (coordinator slot mutex, before the queue's).
  std::mutex coordinator_mu;
  std::optional<std::thread> coordinator;

  // Published view: replaced, never changed in place.
  ReadViewHandle load_view() const { return view_.load(std::memory_order_acquire); }
  void store_view(ReadViewHandle view) { view_.store(std::move(view), std::memory_order_release); }

  // The query layer's prepared requests; empty until a read fills it and
  // again once close has waited for the reads. Replaced, never changed in
  // place; the cache guards its own entries.
  QueryCacheSlotCell query_cache;
  // The GQL front end's lowered statements (gql/session/gql_statement_cache.h),
  // kept and dropped as query_cache is.
  QueryCacheSlotCell statement_cache;

  // Counted user handles (EngineHandle); the coordinator's reference is not
  // counted. The release that takes it to zero runs the forced close.
  std::atomic<uint64_t> user_handles{0};
  std::weak_ptr<DatabaseEngine> self;

 private:
  friend class RuntimeLock;

  // The mutable state; empty after close. Reached only through a
  // RuntimeLock: by the coordinator for each request, by the background
  // machinery and the live-state reads between requests, and by close to
  // take the runtime out.
  // Lock order: ARCHITECTURE.md, 2 (runtime mutex, RuntimeLock).
  std::mutex runtime_mu_;
  std::unique_ptr<EngineRuntime> runtime_;

  std::string path_;
  std::atomic<ReadViewHandle> view_;
};

// The runtime mutex of one engine, held: the one way to reach the engine's
// runtime. A function that takes a `RuntimeLock&` runs with the mutex held
// and may use the runtime while the lock holds it. Like std::unique_lock it
// can be let go early and moved; a default one holds nothing.
// Lock order: ARCHITECTURE.md, 2 (runtime mutex).
class RuntimeLock {
 public:
  RuntimeLock() = default;
  explicit RuntimeLock(DatabaseEngine& engine) : engine_(&engine), lock_(engine.runtime_mu_) {}

  // True while the mutex is held and the engine still has its runtime
  // (close takes it out).
  explicit operator bool() const { return lock_.owns_lock() && engine_->runtime_ != nullptr; }
  EngineRuntime& operator*() const { return *engine_->runtime_; }
  EngineRuntime* operator->() const { return engine_->runtime_.get(); }

  void unlock() { lock_.unlock(); }
  // Takes the runtime out of the engine (close): later locks find none.
  std::unique_ptr<EngineRuntime> take();

 private:
  DatabaseEngine* engine_ = nullptr;
  std::unique_lock<std::mutex> lock_;
};

// One counted user reference to an engine (what the binding holds: the
// handle slot of a database object and the clone each method call takes).
// Releasing the last one while the database was never closed performs the
// forced close, silently; the decrement tells exactly one releaser it was
// the last, so two threads dropping handles at once close the engine once.
// Released in a process other than the engine's owner, a handle lets go of
// nothing: the engine stays as the fork left it.
class EngineHandle {
 public:
  EngineHandle() = default;
  explicit EngineHandle(std::shared_ptr<DatabaseEngine> engine);
  EngineHandle(const EngineHandle& other);
  EngineHandle(EngineHandle&& other) noexcept;
  EngineHandle& operator=(EngineHandle other) noexcept;
  ~EngineHandle();

  // Releases this handle now, as its destructor would; the handle becomes
  // empty.
  void reset();

  DatabaseEngine* get() const { return engine_.get(); }
  DatabaseEngine* operator->() const { return engine_.get(); }
  DatabaseEngine& operator*() const { return *engine_; }
  explicit operator bool() const { return engine_ != nullptr; }

 private:
  std::shared_ptr<DatabaseEngine> engine_;
};

// Opens (creating when allowed) the database directory and returns the
// first user handle, with the coordinator running. `env` must outlive the
// engine.
Result<EngineHandle> open_engine(const std::string& path, const DbOptions& options,
                                 Env& env = default_env());

// Recovers the directory into a runtime (no view published, no coordinator).
Result<std::unique_ptr<EngineRuntime>> recover_runtime(const std::string& path,
                                                     const DbOptions& options, Env& env);

// Shuts the engine down: orderly (everything flushed) or, with `force`,
// leaving unflushed data in the WAL for the next open. The engine is closed
// afterwards even when an error is returned. DatabaseClosed when a close
// has already begun; in a process other than the owner the close fails
// with used_after_fork_error and changes nothing.
Result<void> close_database(DatabaseEngine& engine, bool force);

// --- writes ---

// Queues the request and waits for the coordinator's reply; outside the
// owner process it fails at once (used_after_fork_error).
Result<CoreWriteReply> submit_core_write(DatabaseEngine& engine, CoreWriteRequest request);

// Fire-and-forget report of an index problem met by a read; never fails.
void report_index_health(DatabaseEngine& engine, IndexHealthReport report);

// Submits and unpacks a reply of shape `Reply`; another shape is a broken
// invariant named by `invariant_text` (e.g. "sync must return unit").
template <typename Reply>
Result<Reply> submit_expecting(DatabaseEngine& engine, CoreWriteRequest request,
                               const char* invariant_text);

Result<LabelId> ensure_node_label(DatabaseEngine& engine, std::string name);
Result<LabelId> ensure_edge_label(DatabaseEngine& engine, std::string name);
Result<NodeId> upsert_node(DatabaseEngine& engine, NodeInput node);
Result<EdgeId> upsert_edge(DatabaseEngine& engine, EdgeInput edge);
Result<std::vector<NodeId>> batch_upsert_nodes(DatabaseEngine& engine, std::vector<NodeInput> nodes);
Result<std::vector<EdgeId>> batch_upsert_edges(DatabaseEngine& engine, std::vector<EdgeInput> edges);
// The same for inputs whose props the caller has put into their MessagePack
// form already (see EncodedPropsBatch): inputs[i]'s are props.spans[i], and
// the inputs' own props are empty except where a span keeps them. The
// result, errors included, is that of the call with the decoded maps.
Result<std::vector<NodeId>> batch_upsert_nodes(DatabaseEngine& engine, std::vector<NodeInput> nodes,
                                               const EncodedPropsBatch& props);
Result<std::vector<EdgeId>> batch_upsert_edges(DatabaseEngine& engine, std::vector<EdgeInput> edges,
                                               const EncodedPropsBatch& props);
// The same for a batch the caller encoded itself, entry by entry (see
// append_pre_encoded_node and append_pre_encoded_edge), in `batch.encoded`
// for `batch.inputs`, which keep what an input keeps once
// pre_encode_node_batch or pre_encode_edge_batch encoded it. Both are sent;
// they come back holding the buffers the write is done with where it hands
// them back, for the caller's next batch, and empty otherwise.
Result<std::vector<NodeId>> batch_upsert_pre_encoded_nodes(DatabaseEngine& engine,
                                                           NodeBatchBuffers& batch);
Result<std::vector<EdgeId>> batch_upsert_pre_encoded_edges(DatabaseEngine& engine,
                                                           EdgeBatchBuffers& batch);
Result<void> delete_node(DatabaseEngine& engine, NodeId id);
Result<void> delete_edge(DatabaseEngine& engine, EdgeId id);
Result<void> sync_database(DatabaseEngine& engine);
Result<void> ingest_mode(DatabaseEngine& engine);
// The segment of the flushed active memtable; nothing when there was
// nothing to flush.
Result<std::optional<SegmentInfo>> flush_database(DatabaseEngine& engine);

// --- reads ---

// Holds one admitted read and the view it loaded; leaving the scope ends
// the read. The engine must outlive the guard (callers hold a handle).
class ReadGuard {
 public:
  ReadGuard(DatabaseEngine* engine, ReadViewHandle view) : engine_(engine), view_(std::move(view)) {}
  ReadGuard(ReadGuard&& o) noexcept : engine_(std::exchange(o.engine_, nullptr)), view_(std::move(o.view_)) {}
  ReadGuard& operator=(ReadGuard&&) = delete;
  ReadGuard(const ReadGuard&) = delete;
  ~ReadGuard() { end(); }

  const ReadView& view() const { return *view_; }
  const ReadViewHandle& view_handle() const { return view_; }
  // Drops the view first, then leaves the gate.
  void end();

 private:
  DatabaseEngine* engine_;
  ReadViewHandle view_;
};

// DatabaseClosed once close has begun; used_after_fork_error outside the
// owner process; memtable_poisoned_error (below); CorruptRecord naming the segment and the component when
// the view lists a segment whose payload damage was found after the open.
Result<ReadGuard> begin_read(DatabaseEngine& engine);
// CorruptRecord naming the segment and the component when `sources` lists a
// segment whose payload damage was found after the open (its published
// SegmentDamageRecord): what a read that keeps a snapshot (a transaction's)
// asks before each read of it.
Result<void> refuse_damaged_segments(const SourceList& sources);
// begin_read without the damage check: for the audits and counters that
// must still answer on a damaged database (scrub, stats).
Result<ReadGuard> begin_read_despite_damage(DatabaseEngine& engine);

// Every read and write refuses a database one of whose memtables a write
// that ran out of memory left half-applied (memtable_poisoned_error): both
// begin_read forms ask, and a read of a kept snapshot asks
// refuse_poisoned_memtables before each read of it.
EngineError memtable_poisoned_error();
inline bool holds_poisoned_memtable(const SourceList& sources) {
  bool poisoned = sources.active_memtable && sources.active_memtable->poisoned();
  if (sources.published) {
    for (const ImmutableMemtable& f : sources.published->frozen) poisoned = poisoned || f.memtable->poisoned();
  }
  return poisoned;
}
inline Result<void> refuse_poisoned_memtables(const SourceList& sources) {
  if (holds_poisoned_memtable(sources)) return Err(memtable_poisoned_error());
  return {};
}

// --- publication (coordinator, runtime mutex held) ---

// A write's publication leaves the retired segments that no reader holds
// any more to the runtime's removal thread; every other one waits for that
// thread and then deletes them here, so that what a compact, flush or close
// leaves on disk is settled when it returns.
Result<void> publish_read_view(DatabaseEngine& engine, EngineRuntime& runtime, PublishMode mode,
                               DirRemovals removals = DirRemovals::Here);

// --- the handlers' outcome ---

// What the handler of a request run under the runtime mutex produced: its
// reply and the publication mode it needs.
struct HandlerOutcome {
  Result<CoreWriteReply> reply;
  PublishMode mode = PublishMode::RemovalsOnly;
};

// --- template body ---

template <typename Reply>
Result<Reply> submit_expecting(DatabaseEngine& engine, CoreWriteRequest request,
                               const char* invariant_text) {
  CoreWriteReply r = VS_TRY(submit_core_write(engine, std::move(request)));
  Reply* typed = std::get_if<Reply>(&r);
  if (typed == nullptr) engine_invariant_failed(invariant_text);
  return std::move(*typed);
}

}  // namespace velstrand
