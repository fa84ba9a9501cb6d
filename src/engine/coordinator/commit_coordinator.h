// The commit coordinator: the thread that changes an open database.
// Started by open, stopped by close (shutdown flag, then join). It takes
// requests from the core write queue one at a time in arrival order, applies
// finished background work before each, dispatches it and replies on the
// request's channel. A request held back by back-pressure is parked and
// retried, before any newer request, once a background thread reports
// progress; while the flush worker is not running no progress can come, and
// the parked request fails with "bg flush worker died" instead. Errors of a
// request travel in its reply; the loop itself never fails. While it waits
// idle, a data write may take its turn on the submitting thread
// (submit_to_coordinator): still one turn at a time, in arrival order.
#pragma once

#include <memory>

#include "engine/coordinator/core_write_request.h"
#include "util/result.h"

namespace velstrand {

class DatabaseEngine;

// The loop; returns after shutdown once the queue is empty, nothing is
// parked and a drain of background work made no progress.
void commit_coordinator_loop(DatabaseEngine& engine);

// Thread entry: runs the loop with the engine reference it was given and
// releases that reference when the loop returns.
void coordinator_thread_main(std::shared_ptr<DatabaseEngine> engine);

// Submits a request, or carries it out on the calling thread in the
// coordinator's place when the coordinator is idle (see
// CoreWriteQueue::submit_or_run_inline): a data write then skips two
// hand-overs between threads, each of which waits for a free core on a
// loaded machine. The steps are the coordinator's own (dispatch, then the
// reply), under the same locks, so a write acknowledged here is ordered and
// logged as one the coordinator ran. Other requests, whose steps may wait
// for the coordinator's later turns, are always submitted.
Result<CoreWriteReply> submit_to_coordinator(DatabaseEngine& engine, CoreWriteRequest request);

// Starts the coordinator thread when none is recorded (clearing the queue's
// shutdown and exited flags first).
Result<void> start_commit_coordinator(const std::shared_ptr<DatabaseEngine>& engine);

}  // namespace velstrand
