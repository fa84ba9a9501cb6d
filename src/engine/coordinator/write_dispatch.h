// Executes one CoreWriteRequest on the commit coordinator. The request's
// class (its kClass) decides the steps: Control requests run without the
// runtime mutex; the others under it, CheckedDataWrite ones after the
// latched flush-failure check and back-pressure; then the request's handler,
// called by name, and the publication of the next ReadView. Requests whose
// handlers do not exist yet fail with "write path is not available in this
// build".
#pragma once

#include <optional>

#include "engine/coordinator/write_queue.h"
#include "util/result.h"

namespace velstrand {

class DatabaseEngine;

struct DispatchOutcome {
  QueuedEntry entry;
  // True: the request was held back and is handed back unchanged.
  bool parked = false;
  // The result when not parked.
  std::optional<Result<CoreWriteReply>> result;
};

// Runs the request. An allocation that fails on the way answers it with
// OutOfMemory; nothing is thrown.
DispatchOutcome dispatch_core_write(DatabaseEngine& engine, QueuedEntry entry);

}  // namespace velstrand
