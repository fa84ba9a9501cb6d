// The readers-writer lock of a memtable.
#include "memtable/memtable_lock.h"

namespace velstrand {

void MemtableRwLock::lock() {
  writers_.lock();
  // From here no reader enters; the ones inside finish their call.
  uint32_t s = state_.fetch_or(kWriter, std::memory_order_acquire) | kWriter;
  while (s != kWriter) {
    state_.wait(s, std::memory_order_acquire);
    s = state_.load(std::memory_order_acquire);
  }
}

void MemtableRwLock::unlock() {
  state_.fetch_and(~kWriter, std::memory_order_seq_cst);
  state_.notify_all();
  writers_.unlock();
}

void MemtableRwLock::wait_for_writer() {
  uint32_t s;
  do {
    s = state_.fetch_sub(1, std::memory_order_seq_cst) - 1;
    // Backing out may be what the waiting writer waits for.
    if (s == kWriter) state_.notify_all();
    while ((s & kWriter) != 0) {
      state_.wait(s, std::memory_order_relaxed);
      s = state_.load(std::memory_order_relaxed);
    }
  } while ((state_.fetch_add(1, std::memory_order_acquire) & kWriter) != 0);
}

}  // namespace velstrand
