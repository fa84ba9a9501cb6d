// Executes one CoreWriteRequest on the commit coordinator: the latched
// flush-failure check and back-pressure of data writes, routing to the
// request's handler, and the publication of the next ReadView.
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

DispatchOutcome dispatch_core_write(DatabaseEngine& engine, QueuedEntry entry);

}  // namespace velstrand
