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
#include "engine/runtime/published_state.h"
#include "engine/runtime/runtime_settings.h"
#include "engine/runtime/schema_state.h"
#include "engine/runtime/segment_set.h"
#include "engine/runtime/wal_runtime.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "segment/read/segment_source.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable.h"
#include "util/env.h"
#include "util/huge_pages.h"

namespace velstrand {

class DatabaseEngine;
struct PublishedReadSources;

struct EngineRuntime {
  Env* env = nullptr;
  std::string path;
  // Exclusive lock of the database directory, held for the engine's life.
  std::unique_ptr<DirLock> dir_lock;
  // Set by open, right after the engine is built.
  std::weak_ptr<DatabaseEngine> engine;

  // The WAL writer of the mode in force and the generation ids.
  WalRuntime wal;

  // Keeps the stock of faulted-in huge-page arrays that the memtables' chunks
  // come from while the database is open (util/huge_pages.h). Before the
  // memtables, so that it goes after them.
  HugePageStockUse huge_page_stock;
  // The active memtable with its degree cache, the frozen ones, their
  // bytes, and the flushed ones waiting to be freed.
  MemtableSet memtables;
  SegmentSet segments;  // newest first

  // What the next ReadView exposes of frozen memtables, segments and index
  // data, rebuilt by publication mode 3, and the count of declarations
  // taken out of the memtables in place that every view carries.
  PublishedState published;

  // Ids and sequences handed out, with their shared copies.
  IdCounters ids;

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
