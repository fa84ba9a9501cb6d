/*
 * Lends out clones of a slot's engine handle for single calls and, on close, takes the handle out
 * for good. Both functions hold the slot mutex only to check the slot and copy or move the handle,
 * so engine work runs outside it.
 */
#include "classes/engine_slot.h"

namespace velstrand::py {

PyResult<EngineHandle> engine_handle(EngineSlot& slot) {
  PoisonGuard guard(slot.mu);
  if (guard.poisoned()) {
    guard.unlock();
    return fail(lock_poisoned_error());
  }
  if (!slot.engine) return fail(velstrand_error_from_str(kDatabaseClosedText));
  return EngineHandle(slot.engine);
}

PyResult<void> close_engine_handle(const EngineSlotRef& slot, bool force) {
  EngineSlotRef keep = slot;  // the slot lives until the close ends
  GilRelease release;
  // Declared after the lock release, so on every return path the handle is destroyed before the
  // interpreter lock is taken back.
  EngineHandle handle;
  {
    PoisonGuard guard(keep->mu);
    if (guard.poisoned()) {
      guard.unlock();
      return fail(lock_poisoned_error());
    }
    // Of two racing closes, one moves the handle out and shuts the engine down; the other finds
    // the slot empty and succeeds without doing anything.
    handle = std::move(keep->engine);
  }
  if (!handle) return {};
  Result<void> closed = close_database(*handle, force);
  handle.reset();
  if (!closed) return fail(raise_engine_error(closed.error()));
  return {};
}

}  // namespace velstrand::py
