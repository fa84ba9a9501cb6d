// The engine control requests that do not go through the data write path:
// sync, flush, end of ingest mode and manual compaction. Called by the
// dispatch on the commit coordinator without the runtime mutex held.
#pragma once

#include "engine/coordinator/core_write_request.h"
#include "util/result.h"

namespace velstrand {

class DatabaseEngine;
struct EngineRuntime;

// Makes every acknowledged write durable now. GroupCommit: WalSyncFailed
// with the latched text, else flush and fsync what is pending.
Result<CoreWriteReply> handle_sync(DatabaseEngine& engine);

// Flush, EndIngest and Compact.
Result<CoreWriteReply> handle_flush_or_compact(DatabaseEngine& engine,
                                               const CoreWriteRequest& request);

// Freezes a non-empty active memtable into the front of the frozen list (not
// in flight) and starts the next WAL generation, its epoch recorded in the
// manifest as FrozenPendingFlush. The caller holds the runtime mutex and
// publishes with the sources rebuilt. On error nothing is swapped. The
// whole runtime: the freeze moves the WAL, the memtables and the manifest
// together.
Result<void> freeze_active_memtable_for_engine(EngineRuntime& runtime);

}  // namespace velstrand
