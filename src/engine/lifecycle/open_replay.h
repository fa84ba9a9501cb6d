// The WAL side of open: replaying the pending flush epochs and the active
// generation into memtables, and cutting the active file back to its last
// complete frame.
#pragma once

#include "util/result.h"

namespace velstrand {

struct EngineRuntime;

// Replays every FrozenPendingFlush epoch of the runtime's manifest (oldest
// generation first, each into its own frozen memtable, the list ending
// newest first) and then the active generation into the active memtable,
// registering the labels the records ensure and advancing the last applied
// sequence past every replayed operation and the id counters past every
// replayed id. Then truncates the active file. Takes the whole runtime: the
// replay reads the manifest, the segments and the WAL generation ids, and
// fills the memtables, the labels and the id counters.
Result<void> replay_wal_for_open(EngineRuntime& runtime);

}  // namespace velstrand
