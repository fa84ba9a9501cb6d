// The engine slot of a Velstrand object: a mutex over an optional engine
// handle, filled by open and emptied for good by close. A call clones the
// handle for its own length (engine_handle) and releases the clone without
// the interpreter lock, since releasing the last handle shuts the engine
// down. Lock order: the interpreter lock before the slot mutex; the slot
// mutex is never held across an engine call, a Python call or a wait for
// the interpreter lock.
#pragma once

#include <memory>
#include <utility>

#include "engine/engine.h"
#include "errors.h"
#include "gil.h"
#include "poison_mutex.h"

namespace velstrand::py {

struct EngineSlot {
  PoisonMutex mu;
  EngineHandle engine;  // guarded by mu
};

using EngineSlotRef = std::shared_ptr<EngineSlot>;

// A clone of the slot's handle; RuntimeError for a poisoned mutex (checked
// first), VelstrandError "Database is closed" for an empty slot.
PyResult<EngineHandle> engine_handle(EngineSlot& slot);

// Empties the slot and shuts the engine down (close_database with `force`),
// with the interpreter lock released; an empty slot is a successful no-op.
PyResult<void> close_engine_handle(const EngineSlotRef& slot, bool force);

// Runs `fn(DatabaseEngine&)` with the interpreter lock released, then
// releases the handle clone, still without the lock. `fn` must return a
// value free of Python objects; an engine error is best turned into a
// deferred PyFail inside `fn` (raise_engine_error needs no lock).
template <typename Fn>
auto with_engine(EngineHandle handle, Fn&& fn) {
  GilRelease release;
  auto result = fn(*handle);
  handle.reset();
  return result;
}

}  // namespace velstrand::py
