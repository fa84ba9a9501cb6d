// Close and handle drop. Close stops new work (requests and reads fail with
// "database is closed" from its first step), waits for running reads and for
// every queued or running request, stops and joins the coordinator, takes
// the runtime out of the engine and shuts it down: orderly (everything
// flushed) or forced (unflushed data stays in the WAL for replay). The
// engine ends closed whatever the result.
#pragma once

#include "util/result.h"

namespace velstrand {

struct EngineRuntime;

class DatabaseEngine;

// Runs when the last user handle is released: the forced close of an
// engine that was never closed; errors are discarded.
void drop_last_engine_handle(DatabaseEngine& engine);

// Final sync of the WAL, then the manifest rewritten with the final id and
// sequence counters and every label token. Takes the whole runtime, as the
// two shutdowns do: they stop every piece of it in turn.
Result<void> shutdown_wal(EngineRuntime& runtime);

Result<void> shutdown_runtime_without_flush(EngineRuntime& runtime);
Result<void> shutdown_runtime_orderly(EngineRuntime& runtime);

}  // namespace velstrand
