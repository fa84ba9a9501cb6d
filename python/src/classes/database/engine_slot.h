// The engine slot of a Velstrand object: a mutex over an optional engine
// handle, filled by open and emptied for good by close. A call clones the
// handle for its own length (engine_handle) and releases the clone without
// the interpreter lock, since releasing the last handle shuts the engine
// down. Lock order: the interpreter lock before the slot mutex; the slot
// mutex is never held across an engine call, a Python call or a wait for
// the interpreter lock.
//
// Short calls (SlotCall) skip the clone: they count themselves in `calls`
// and use the slot's handle in place. Close marks the count closed (under
// the slot mutex) and waits for the counted calls to leave before it takes
// the handle out, so a counted call always sees an open engine. A counted
// call never waits for the interpreter lock or the slot mutex while it is
// counted: close, which holds the mutex and no interpreter lock, waits for
// it.
//
// In a child made by fork() the slot belongs to the parent: the owner pid
// is checked before the mutex is touched (another thread may have held it
// at the fork), every call fails with the engine's fork error, and a slot
// released there is kept for good rather than shutting the parent's engine
// down (engine/fork_safety.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "engine/engine.h"
#include "util/fork_safety.h"
#include "errors.h"
#include "gil.h"
#include "poison_mutex.h"

namespace velstrand::py {

struct EngineSlot {
  // Set in `calls` once close has begun; the low bits count the calls.
  static constexpr uint32_t kClosedBit = 1u << 31;

  const pid_t owner_pid = current_process_id();
  PoisonMutex mu;
  // Guarded by mu; besides, counted calls read it while kClosedBit is clear
  // (close changes it only after they have left).
  EngineHandle engine;
  // The display text of the engine's close failure, once a close failed;
  // every later close raises it again rather than report a clean close.
  // Guarded by mu; shared, so that nothing under mu allocates (an
  // allocation that failed there would poison it).
  std::shared_ptr<const std::string> close_failure;
  std::atomic<uint32_t> calls{0};
};

using EngineSlotRef = std::shared_ptr<EngineSlot>;

// The engine's fork error when `owner_pid` is not this process, else
// nothing; for the slots of the objects that reach an engine.
std::optional<PyFail> used_after_fork(pid_t owner_pid);

// Lets go of a reference to a slot: in the owner process the reference is
// dropped, elsewhere it is kept for good (see above).
void release_engine_slot(EngineSlotRef& slot);

// A clone of the slot's handle; VelstrandError for a slot of another
// process (checked first), RuntimeError for a poisoned mutex, VelstrandError
// "Database is closed" for an empty slot.
PyResult<EngineHandle> engine_handle(EngineSlot& slot);

// One counted call on the slot's handle (see above). Costs two atomic
// updates; no mutex, no handle clone.
class SlotCall {
 public:
  // The call, or the error engine_handle reports (fork, closed slot).
  static PyResult<SlotCall> enter(EngineSlot& slot);
  SlotCall(SlotCall&& o) noexcept : slot_(std::exchange(o.slot_, nullptr)) {}
  SlotCall& operator=(SlotCall&&) = delete;
  ~SlotCall() { leave(); }

  DatabaseEngine& engine() const { return *slot_->engine; }
  // Ends the count now; the engine must not be used afterwards.
  void leave();

 private:
  explicit SlotCall(EngineSlot* slot) : slot_(slot) {}
  EngineSlot* slot_;
};

// Empties the slot and shuts the engine down (close_database with `force`),
// with the interpreter lock released, once the counted calls have left; an
// empty slot is a successful no-op, unless the close that emptied it failed:
// then every later close fails with VelstrandError "Database close failed
// earlier: {}" and the first failure's text.
// A slot of another process fails as engine_handle does and stays as it is.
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
