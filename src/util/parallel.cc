// Data-parallel building blocks (sorts, loops, task groups, per-thread scratch)
// over TBB that stay usable in a child made by fork().
#include "util/parallel.h"

#include <sys/types.h>

#include <atomic>

#include "util/fork_safety.h"

namespace velstrand::par {

namespace {
// The process that first used TBB; 0 while none has.
std::atomic<pid_t> g_tbb_owner{0};
}  // namespace

bool tbb_usable() {
  const pid_t self = current_process_id();
  pid_t owner = g_tbb_owner.load(std::memory_order_acquire);
  if (owner == 0 && g_tbb_owner.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
    return true;
  }
  return owner == self;
}

tbb::task_arena& foreground_arena() {
  // One slot kept for the threads that bring work in; built on first use
  // and never destroyed, like the CPU pool.
  static tbb::task_arena* arena = new tbb::task_arena(
      tbb::task_arena::automatic, 1, tbb::task_arena::priority::high);
  return *arena;
}

tbb::task_arena& low_priority_arena() {
  // No slot kept for callers: they only enqueue. Never destroyed, like the
  // foreground arena.
  static tbb::task_arena* arena = new tbb::task_arena(1, 0, tbb::task_arena::priority::low);
  return *arena;
}

}  // namespace velstrand::par
