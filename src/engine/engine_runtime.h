// EngineRuntime: the mutable state of one open database. It lives behind
// the engine's runtime mutex (reached through a RuntimeLock) and is changed
// only by the commit coordinator, by open before the coordinator exists,
// and by close after the coordinator has stopped. It holds owners only
// (engine/runtime/), each with its fields private and a method for each of
// its transitions; a function takes the owners it uses.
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
#include "engine/lifecycle/pending_dir_removal.h"
#include "engine/runtime/background_work.h"
#include "engine/runtime/catalog_state.h"
#include "engine/runtime/id_counters.h"
#include "engine/runtime/manifest_runtime.h"
#include "engine/runtime/memtable_set.h"
#include "engine/runtime/payload_checks.h"
#include "engine/runtime/published_state.h"
#include "engine/runtime/runtime_home.h"
#include "engine/runtime/runtime_settings.h"
#include "engine/runtime/schema_state.h"
#include "engine/runtime/segment_set.h"
#include "engine/runtime/wal_runtime.h"
#include "engine/write/unapplied_write.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable.h"
#include "segment/read/segment_source.h"
#include "util/env.h"
#include "util/huge_pages.h"
#include "util/non_copyable.h"

namespace velstrand {

class DatabaseEngine;
struct PublishedReadSources;

struct EngineRuntime : NonCopyable {
  // The Env, the database directory and its lock, and the engine.
  RuntimeHome home;

  // The WAL writer of the mode in force and the generation ids.
  WalRuntime wal;

  // Keeps the stock of faulted-in huge-page arrays that the memtables' chunks
  // come from while the database is open (util/huge_pages.h). Before the
  // memtables, so that it goes after them.
  HugePageStockUse huge_page_stock;
  // The active memtable with its degree cache, the frozen ones, their
  // bytes, and the flushed ones waiting to be freed.
  MemtableSet memtables;
  // The answer of the write that poisons the active memtable, made at open
  // (see LoggedWriteUnapplied).
  EngineError unapplied_write_error = unapplied_logged_write_error();
  SegmentSet segments;  // newest first

  // What the next ReadView exposes of frozen memtables, segments and index
  // data, rebuilt by publication mode 3, and the count of declarations
  // taken out of the memtables in place that every view carries.
  PublishedState published;

  // Ids and sequences handed out, with their shared copies.
  IdCounters ids;

  // The label-token registry, the secondary-index runtime and the
  // dense-vector configuration.
  CatalogState catalog;
  // The compiled schemas and the entries views share, built from the
  // manifest.
  SchemaState schema;
  // The manifest as last loaded or written, and the mutex of its
  // read-modify-writes.
  ManifestRuntime manifest;

  RuntimeSettings settings;

  // The flush worker, the compaction trigger and the running background
  // compaction, the index build worker, the retired segments' directories
  // to delete; in this order, so that they stop in the reverse one.
  FlushWork flush_work;
  CompactionWork compaction_work;
  IndexWork index_work;
  PendingRemovals removals;

  // What the check of the payload digests found, and the check. Last, so
  // that it stops first when the runtime goes; close stops it before
  // anything else.
  PayloadChecks payload_checks;

  // Runs the pending directory removals one last time.
  ~EngineRuntime();
};

}  // namespace velstrand
