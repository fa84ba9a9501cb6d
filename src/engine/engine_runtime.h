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
#include "engine/runtime/id_counters.h"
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
struct SchemaCatalog;
struct SchemaSnapshot;
// Owned by the background flush, compaction and index build machinery.
struct BgFlushWorker;
struct BgCompactionHandle;
struct IndexBuildWorker;

// One entry of the frozen-memtable list (newest first).
struct ImmutableMemtable {
  MemtableHandle memtable;
  DegreeCache degree_deltas;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  // Set while a flush of this memtable is under way.
  bool in_flight = false;
};

// The bytes of one memtable generation: its memtable (memtable_approx_bytes)
// and its degree cache. The freeze threshold, the hard cap and stats count
// these.
uint64_t generation_bytes(const MemtableHandle& memtable, const DegreeCache& degrees);
uint64_t generation_bytes(const ImmutableMemtable& frozen);
// generation_bytes summed over the frozen list.
uint64_t frozen_generation_bytes(const std::vector<ImmutableMemtable>& frozen);

// A latched failure of a background flush.
struct BgFlushFailure {
  std::string stage;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  std::string message;
  bool reported = false;
};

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

  MemtableHandle active_memtable;
  DegreeCache active_degrees;
  std::vector<ImmutableMemtable> frozen;  // newest first
  // frozen_generation_bytes(frozen), recounted whenever the list changes.
  uint64_t frozen_bytes = 0;
  // Frozen memtables whose flush was published, with their degree deltas,
  // until the next view that no longer lists them: then they go to the CPU
  // pool to be freed there. Freeing a memtable's maps and arenas takes
  // milliseconds that the coordinator's next writes would otherwise wait.
  std::vector<ImmutableMemtable> retired_frozen;
  std::vector<SegmentReaderHandle> segments;  // newest first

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
  std::shared_ptr<const SchemaCatalog> schema_catalog;
  // The schema entries published views share, built from `manifest` by
  // build_read_view for the catalogue `schema_snapshot_catalog`; a schema
  // change resets it. Coordinator only.
  mutable std::shared_ptr<const SchemaSnapshot> schema_snapshot;
  mutable const SchemaCatalog* schema_snapshot_catalog = nullptr;
  // The manifest as last loaded or written.
  ManifestState manifest;
  // Shared with the flush worker and publisher threads.
  std::shared_ptr<SecondaryIndexRuntime> indexes = std::make_shared<SecondaryIndexRuntime>();
  std::optional<DenseVectorConfig> dense_vector;

  RuntimeSettings settings;

  std::shared_ptr<BgFlushWorker> flush_worker;
  // (epoch id, segment) of flushes applied since the coordinator last
  // handed them to the queue's completed_flushes.
  std::vector<std::pair<uint64_t, SegmentInfo>> unrecorded_flush_results;
  uint64_t flushes_not_applied = 0;
  std::optional<BgFlushFailure> bg_flush_failure;
  uint64_t flushes_since_compaction = 0;
  // Wall-clock milliseconds at which the last compaction (manual or
  // background) was installed since open; reported by stats.
  std::optional<int64_t> last_compaction_ms;
  // The running or finished background compaction (compaction/bg_compaction.h).
  std::shared_ptr<BgCompactionHandle> compaction;
  // Set while a foreground compaction runs: no background compaction
  // starts and applied flushes are not counted.
  bool manual_compaction = false;
  // Set once close has taken the runtime: no background compaction starts.
  bool closing = false;
  std::shared_ptr<IndexBuildWorker> index_worker;

  // Directories (segments retired by compaction) to delete once a view
  // without them is published and nothing holds their readers any more.
  std::vector<PendingDirRemoval> pending_removals;
  // Deletes them for the writes' publications; made on the first.
  std::unique_ptr<DirRemovalThread> dir_removal;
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

  // generation_bytes of the active memtable and its degree cache.
  uint64_t active_bytes() const;
};

}  // namespace velstrand
