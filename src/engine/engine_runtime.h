// EngineRuntime: the mutable state of one open database. It lives behind
// the engine's runtime mutex (reached through a RuntimeLock) and is changed
// only by the commit coordinator, by open before the coordinator exists,
// and by close after the coordinator has stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "degree/degree_cache.h"
#include "engine/db_options.h"
#include "engine/lifecycle/payload_digest_check.h"
#include "engine/lifecycle/pending_dir_removal.h"
#include "engine/labels/label_registry.h"
#include "engine/runtime/background_work.h"
#include "engine/runtime/id_counters.h"
#include "engine/runtime/memtable_set.h"
#include "engine/runtime/schema_state.h"
#include "engine/runtime/segment_set.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "segment/read/segment_source.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable.h"
#include "util/env.h"
#include "wal/wal_sync.h"
#include "wal/wal_writer.h"

namespace velstrand {

class DatabaseEngine;
struct PublishedReadSources;

// The WAL writer of the mode in force: in Immediate mode the writer itself;
// in GroupCommit mode the state shared with the WAL sync thread, and that
// thread's handle (joined by close).
struct WalRuntime {
  WalSyncMode mode;
  std::optional<WalWriter> immediate;
  std::shared_ptr<GroupCommitState> group;
  std::optional<std::thread> sync_thread;
};

// The runtime's copy of the settings the open took from its DbOptions, and
// the one change made to them afterwards: ingest mode turns the automatic
// compaction off until end_ingest gives back the trigger it saved.
class RuntimeSettings {
 public:
  RuntimeSettings() = default;
  explicit RuntimeSettings(const DbOptions& options)
      : memtable_flush_threshold_(options.memtable_flush_threshold),
        memtable_hard_cap_bytes_(options.memtable_hard_cap_bytes),
        max_immutable_memtables_(options.max_immutable_memtables),
        compact_after_n_flushes_(options.compact_after_n_flushes),
        edge_uniqueness_(options.edge_uniqueness) {}

  uint64_t memtable_flush_threshold() const { return memtable_flush_threshold_; }
  uint64_t memtable_hard_cap_bytes() const { return memtable_hard_cap_bytes_; }
  uint64_t max_immutable_memtables() const { return max_immutable_memtables_; }
  // 0: no automatic compaction.
  uint32_t compact_after_n_flushes() const { return compact_after_n_flushes_; }
  bool edge_uniqueness() const { return edge_uniqueness_; }
  bool ingest_mode() const { return ingest_mode_; }
  // The trigger end_ingest restores; meaningful in ingest mode.
  uint32_t saved_compact_after_n_flushes() const { return saved_compact_after_n_flushes_; }

  // Turns the automatic compaction off; the first call of an ingest saves
  // the trigger in force, later ones keep what the first saved.
  void enter_ingest_mode() {
    if (!ingest_mode_) {
      saved_compact_after_n_flushes_ = compact_after_n_flushes_;
      ingest_mode_ = true;
    }
    compact_after_n_flushes_ = 0;
  }
  // Gives back the saved trigger; nothing outside ingest mode.
  void end_ingest_mode() {
    if (!ingest_mode_) return;
    ingest_mode_ = false;
    compact_after_n_flushes_ = saved_compact_after_n_flushes_;
  }

  // For the test seam and the coordinator-less test harness only.
  void set_compact_after_n_flushes(uint32_t n) { compact_after_n_flushes_ = n; }
  void set_memtable_flush_threshold(uint64_t bytes) { memtable_flush_threshold_ = bytes; }
  void set_edge_uniqueness(bool on) { edge_uniqueness_ = on; }

 private:
  uint64_t memtable_flush_threshold_ = kDefaultMemtableFlushThreshold;
  uint64_t memtable_hard_cap_bytes_ = kDefaultMemtableHardCapBytes;
  uint64_t max_immutable_memtables_ = kDefaultMaxImmutableMemtables;
  uint32_t compact_after_n_flushes_ = kDefaultCompactAfterNFlushes;
  uint32_t saved_compact_after_n_flushes_ = 0;
  bool ingest_mode_ = false;
  bool edge_uniqueness_ = false;
};

struct EngineRuntime {
  Env* env = nullptr;
  std::string path;
  // Exclusive lock of the database directory, held for the engine's life.
  std::unique_ptr<DirLock> dir_lock;
  // Set by open, right after the engine is built.
  std::weak_ptr<DatabaseEngine> engine;

  WalRuntime wal;
  uint64_t active_wal_generation_id = 0;
  uint64_t next_wal_generation_id = 0;

  // The active memtable with its degree cache, the frozen ones, their
  // bytes, and the flushed ones waiting to be freed.
  MemtableSet memtables;
  SegmentSet segments;  // newest first

  // What the next ReadView exposes of frozen memtables, segments and index
  // data; rebuilt by publication mode 3. Absent until first built at open.
  std::shared_ptr<const PublishedReadSources> published_sources;
  uint64_t published_generation = 0;

  // Ids and sequences handed out, with their shared copies.
  IdCounters ids;
  // Raised by the index statements before they take a declaration out of
  // the memtables in place (a drop, the reset of a failed index); every
  // view carries the value it was built at (memtable_postings_intact).
  SharedCounter declaration_removals = std::make_shared<std::atomic<uint64_t>>(0);

  std::shared_ptr<LabelTokenRegistry> labels = std::make_shared<LabelTokenRegistry>();
  // The compiled schemas and the entries views share, built from `manifest`.
  SchemaState schema;
  // The manifest as last loaded or written.
  ManifestState manifest;
  // Shared with the flush worker and publisher threads.
  std::shared_ptr<SecondaryIndexRuntime> indexes = std::make_shared<SecondaryIndexRuntime>();
  std::optional<DenseVectorConfig> dense_vector;

  RuntimeSettings settings;

  // The flush worker, the compaction trigger and the running background
  // compaction, the index build worker, the retired segments' directories
  // to delete; in this order, so that they stop in the reverse one.
  FlushWork flush_work;
  CompactionWork compaction_work;
  IndexWork index_work;
  PendingRemovals removals;

  // Serialises every read-modify-write of the manifest.
  // Lock order: ARCHITECTURE.md, 3 (manifest mutex).
  std::shared_ptr<std::mutex> manifest_mutex = std::make_shared<std::mutex>();

  // What the check of the payload digests found, shared with the published
  // sources; and the check (payload_digest_check.h), set by open_engine.
  // Last, so that it stops first when the runtime goes; close stops it
  // before anything else.
  std::shared_ptr<SegmentDamageRecord> segment_damage = std::make_shared<SegmentDamageRecord>();
  std::unique_ptr<PayloadDigestCheck> payload_check;

  EngineRuntime() = default;
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;
  // Runs the pending directory removals one last time.
  ~EngineRuntime();
};

}  // namespace velstrand
