// Reads of the engine's live runtime state (not of a published ReadView):
// the caller's function runs inside the read gate and under the runtime
// mutex, so it sees the state between two coordinator requests, never in
// the middle of one. The coordinator lets go of the mutex only while a
// flush or a compaction waits for background work.
//
// `fn` may take the locks that come after the runtime mutex in the lock
// order (ARCHITECTURE.md) and must not block on the coordinator.
#pragma once

#include <mutex>
#include <utility>

#include "engine/compaction/foreground_compaction.h"
#include "engine/engine.h"

namespace velstrand {

// `fn(const EngineRuntime&)` returns a Result; damage found in a segment
// after the open does not stop it (scrub and stats still answer).
// DatabaseClosed once close
// has begun or the runtime is gone; InvalidOperation from a compaction
// progress callback of this engine, which holds the runtime mutex.
template <typename Fn>
auto with_runtime_read(DatabaseEngine& engine, Fn&& fn)
    -> decltype(fn(std::declval<const EngineRuntime&>())) {
  VS_TRY(check_not_in_compaction_callback(engine));
  ReadGuard guard = VS_TRY(begin_read_despite_damage(engine));
  RuntimeLock lock(engine);
  if (!lock) return Err(EngineError::database_closed());
  return fn(std::as_const(*lock));
}

}  // namespace velstrand
