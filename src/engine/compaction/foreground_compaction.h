// The foreground compaction: every memtable flushed, a running background
// compaction waited for and installed, then every segment merged into one
// and installed at once, returning its statistics (nothing with fewer than
// two segments).
//
// Three entry points: the Compact and EndIngest requests, run by the commit
// coordinator without progress; and compact_with_progress, run on the
// caller's thread while the core write queue is paused, reporting to a
// callback between steps. Either way the runtime mutex is held from the
// end of the flushes to the publication, so writes wait and reads go on
// against the published view.
//
// A progress callback runs while this thread holds the runtime mutex and
// the paused queue; any call it makes into the same database that would
// wait on either (writes, flush, compaction, close, stats) fails at once
// (check_not_in_compaction_callback) instead of deadlocking.
#pragma once

#include <optional>

#include "engine/compaction/compaction_stats.h"
#include "util/result.h"

namespace velstrand {

class DatabaseEngine;

// The shared steps; `progress` may be null (never cancelled). Runs on the
// coordinator or on a caller that has paused the queue.
Result<std::optional<CompactionStats>> run_foreground_compaction(
    DatabaseEngine& engine, const CompactionProgressCallback* progress);

// Pauses the queue (DatabaseClosed once close has begun; another running
// manual compaction is waited for), runs the compaction with `progress`,
// and un-pauses the queue again whatever the outcome.
Result<std::optional<CompactionStats>> compact_with_progress(DatabaseEngine& engine,
                                                             CompactionProgressCallback progress);

// Clears the paused flag, takes one from the active operations (not below
// 0) and wakes every waiter of the queue.
void end_manual_compaction(DatabaseEngine& engine);

// The Compact and EndIngest requests through the queue.
Result<std::optional<CompactionStats>> compact_database(DatabaseEngine& engine);
Result<std::optional<CompactionStats>> end_ingest(DatabaseEngine& engine);

// InvalidOperation when called from a progress callback of a compaction
// of `engine` on this thread; success otherwise.
Result<void> check_not_in_compaction_callback(const DatabaseEngine& engine);

}  // namespace velstrand
