// The frozen memtables waiting for their flush, as the background
// compaction sees them.
#include "engine/runtime/flush_backlog.h"

namespace velstrand {

void FlushBacklog::set_waiting(uint64_t waiting) {
  bool lowered = false;
  {
    std::lock_guard lock(mu_);
    const uint64_t before = waiting_.load(std::memory_order_relaxed);
    if (waiting < before) {
      published_.fetch_add(before - waiting, std::memory_order_release);
      lowered = true;
    }
    waiting_.store(waiting, std::memory_order_release);
  }
  if (lowered) cv_.notify_all();
}

void FlushBacklog::wake_all() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

}  // namespace velstrand
