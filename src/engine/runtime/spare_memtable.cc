// The memtable made ahead for the next freeze.
#include "engine/runtime/spare_memtable.h"

#include <new>
#include <utility>

#include "util/parallel.h"

namespace velstrand {

// The owner and a queued make share one slot, whose flags change only under its mutex. A make goes
// from queued to running, builds with the mutex released, then stores its result unless the slot
// was closed meanwhile. Closing therefore has to wait only for a running make; a queued one finds
// the slot closed and leaves.
SpareMemtable::~SpareMemtable() {
  MemtableHandle spare;
  {
    std::unique_lock lock(slot_->mu);
    slot_->closed = true;
    slot_->ended.wait(lock, [&] { return !slot_->running; });
    spare = std::move(slot_->memtable);
  }
}

MemtableHandle SpareMemtable::take() {
  std::lock_guard lock(slot_->mu);
  return std::exchange(slot_->memtable, nullptr);
}

bool SpareMemtable::idle() const {
  std::lock_guard lock(slot_->mu);
  return !slot_->queued && !slot_->memtable;
}

bool SpareMemtable::make_into(Slot& slot, const MemtableShape& shape) {
  {
    std::lock_guard lock(slot.mu);
    // Clearing the flag on this early exit too lets idle() report true again once the spare is
    // taken.
    if (slot.closed || slot.memtable) {
      slot.queued = false;
      return false;
    }
    slot.running = true;
  }
  MemtableHandle made;
  try {
    // Built without the lock, so a take() during a long reservation returns null at once instead
    // of waiting.
    made = memtable_of_shape(shape);
  } catch (const std::bad_alloc&) {
    // No room now: the freeze makes its memtable itself.
  }
  bool kept = false;
  {
    std::lock_guard lock(slot.mu);
    slot.running = false;
    slot.queued = false;
    if (!slot.closed && made) {
      slot.memtable = std::move(made);
      kept = true;
    }
  }
  slot.ended.notify_all();
  // A spare made after the close is freed here, outside the lock.
  return kept;
}

bool SpareMemtable::make_now(const MemtableShape& shape) {
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->queued) return false;
    slot_->queued = true;
  }
  return make_into(*slot_, shape);
}

void SpareMemtable::make_ahead(MemtableShape shape) {
  if (shape.total() < kMinEntries) return;
  {
    std::lock_guard lock(slot_->mu);
    if (slot_->queued || slot_->memtable || slot_->closed) return;
    slot_->queued = true;
  }
  bool posted = false;
  try {
    posted = par::post_low_priority(
        [slot = slot_, shape = std::move(shape)] { (void)make_into(*slot, shape); });
  } catch (const std::bad_alloc&) {
  }
  if (posted) return;
  std::lock_guard lock(slot_->mu);
  // Undoes the claim made above; left set, it would make every later make_ahead return early.
  slot_->queued = false;
}

}  // namespace velstrand
