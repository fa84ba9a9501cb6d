// The engine slot of a Velstrand object: a mutex over an optional engine
// handle, filled by open and emptied for good by close.
#include "classes/database/engine_slot.h"

#include "engine/compaction/foreground_compaction.h"

namespace velstrand::py {

std::optional<PyFail> used_after_fork(pid_t owner_pid) {
  if (owner_pid == current_process_id()) return std::nullopt;
  return raise_engine_error(used_after_fork_error(owner_pid));
}

void release_engine_slot(EngineSlotRef& slot) {
  if (slot && slot->owner_pid != current_process_id()) {
    new EngineSlotRef(std::move(slot));
    return;
  }
  slot.reset();
}

PyResult<EngineHandle> engine_handle(EngineSlot& slot) {
  if (auto forked = used_after_fork(slot.owner_pid)) return fail(std::move(*forked));
  PoisonGuard guard(slot.mu);
  if (guard.poisoned()) {
    guard.unlock();
    return fail(lock_poisoned_error());
  }
  if (!slot.engine) return fail(velstrand_error_from_str(kDatabaseClosedText));
  return EngineHandle(slot.engine);
}

PyResult<SlotCall> SlotCall::enter(EngineSlot& slot) {
  if (slot.owner_pid != current_process_id()) return fail(*used_after_fork(slot.owner_pid));
  const uint32_t before = slot.calls.fetch_add(1, std::memory_order_acquire);
  if ((before & EngineSlot::kClosedBit) == 0) return SlotCall(&slot);
  SlotCall(&slot).leave();
  // The closed slot's own error (or the poisoned mutex's).
  PyResult<EngineHandle> handle = engine_handle(slot);
  if (!handle) return fail(std::move(handle.error()));
  return fail(velstrand_error_from_str(kDatabaseClosedText));
}

void SlotCall::leave() {
  if (slot_ == nullptr) return;
  const uint32_t before = slot_->calls.fetch_sub(1, std::memory_order_release);
  if (before == (EngineSlot::kClosedBit | 1)) slot_->calls.notify_all();
  slot_ = nullptr;
}

namespace {

// Marks the slot closed and waits for the counted calls to leave.
void drain_slot_calls(EngineSlot& slot) {
  uint32_t now = slot.calls.fetch_or(EngineSlot::kClosedBit, std::memory_order_acq_rel) |
                 EngineSlot::kClosedBit;
  while (now != EngineSlot::kClosedBit) {
    slot.calls.wait(now, std::memory_order_acquire);
    now = slot.calls.load(std::memory_order_acquire);
  }
}

// What a close of a slot whose earlier close failed raises: the engine was
// shut down, but not cleanly, and nothing since has changed that.
std::string close_failed_earlier(const std::string& failure) {
  return "Database close failed earlier: " + failure;
}

}  // namespace

PyResult<void> close_engine_handle(const EngineSlotRef& slot, bool force) {
  if (auto forked = used_after_fork(slot->owner_pid)) return fail(std::move(*forked));
  EngineSlotRef keep = slot;  // the slot lives until the close ends
  GilRelease release;
  EngineHandle handle;
  {
    PoisonGuard guard(keep->mu);
    if (guard.poisoned()) {
      guard.unlock();
      return fail(lock_poisoned_error());
    }
    // Closing from a progress callback would wait for the compaction that
    // runs the callback; refused with the slot left as it is.
    if (keep->engine) {
      if (Result<void> r = check_not_in_compaction_callback(*keep->engine); !r) {
        guard.unlock();
        return fail(raise_engine_error(r.error()));
      }
    }
    if (keep->engine) drain_slot_calls(*keep);
    handle = std::move(keep->engine);
  }
  if (!handle) {
    // Closed before: cleanly, or with an error nothing here can mend.
    std::shared_ptr<const std::string> failure;
    {
      PoisonGuard guard(keep->mu);
      if (!guard.poisoned()) failure = keep->close_failure;
    }
    if (failure) return fail(velstrand_error_from_string(close_failed_earlier(*failure)));
    return {};
  }
  Result<void> closed = close_database(*handle, force);
  handle.reset();
  if (!closed) {
    auto text = std::make_shared<const std::string>(closed.error().to_string());
    {
      PoisonGuard guard(keep->mu);
      if (!guard.poisoned()) keep->close_failure = std::move(text);
    }
    return fail(raise_engine_error(closed.error()));
  }
  return {};
}

}  // namespace velstrand::py
