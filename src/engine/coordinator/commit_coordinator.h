// The commit coordinator: the one thread that changes an open database.
// Started by open, stopped by close (shutdown flag, then join). It takes
// requests from the core write queue one at a time in arrival order, applies
// finished background work before each, dispatches it and replies on the
// request's channel. A request held back by back-pressure is parked and
// retried, before any newer request, once a background thread reports
// progress; while the flush worker is not running no progress can come, and
// the parked request fails with "bg flush worker died" instead. Errors of a
// request travel in its reply; the loop itself never fails.
#pragma once

#include <memory>

#include "util/result.h"

namespace velstrand {

class DatabaseEngine;

// The loop; returns after shutdown once the queue is empty, nothing is
// parked and a drain of background work made no progress.
void commit_coordinator_loop(DatabaseEngine& engine);

// Thread entry: runs the loop with the engine reference it was given and
// releases that reference when the loop returns.
void coordinator_thread_main(std::shared_ptr<DatabaseEngine> engine);

// Starts the coordinator thread when none is recorded (clearing the queue's
// shutdown and exited flags first).
Result<void> start_commit_coordinator(const std::shared_ptr<DatabaseEngine>& engine);

}  // namespace velstrand
