// The write whose log records are written when its change in memory throws
// (memory that ran out): it poisons the active memtable, and its log records
// bring it back at the next open, so it is answered as neither failed nor
// done.
#pragma once

#include "util/engine_error.h"

namespace velstrand {

// InvalidOperation saying that this write is in the log and is applied at
// the next open, and that the database serves nothing until it is opened
// again (as memtable_poisoned_error says to every later call).
EngineError unapplied_logged_write_error();

// Thrown by that write, once the memtable is poisoned, to the dispatch of
// its request, which answers it with `error`: made ahead (each runtime
// keeps one, and is poisoned once at most), since nothing may be allocated
// while the write unwinds.
struct LoggedWriteUnapplied {
  EngineError error;
};

}  // namespace velstrand
