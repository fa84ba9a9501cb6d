// FlushBacklog: how many frozen memtables wait for their flush to be
// published, shared with the background compaction, which gives way to
// them. The memtable set sets the count at every change of its frozen
// list (coordinator, runtime mutex held); the compaction thread reads it
// and waits on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "util/non_copyable.h"

namespace velstrand {

class FlushBacklog : NonCopyable {
 public:
  // The frozen memtables now listed; a publish counts once the list has
  // fewer than before.
  void set_waiting(uint64_t waiting);
  uint64_t waiting() const { return waiting_.load(std::memory_order_acquire); }
  // Flushes published since the runtime was made.
  uint64_t published() const { return published_.load(std::memory_order_acquire); }

  // Wakes every waiter, whose stop test then decides.
  void wake_all();

  // Waits while a frozen memtable waits, no longer than `limit`, and ends
  // early once `stop()` holds (tested at every wake-up and at least every
  // kRecheck) or once no flush was published for `stall` (a flush that
  // failed leaves its memtable frozen). The time it waited, and whether it
  // ended for the stall.
  struct Waited {
    std::chrono::steady_clock::duration time{};
    bool stalled = false;
  };
  template <typename Stop>
  Waited wait_while_waiting(std::chrono::steady_clock::duration limit, std::chrono::steady_clock::duration stall,
                            Stop&& stop) {
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + limit;
    auto progress_at = start;
    uint64_t seen = published();
    Waited out;
    std::unique_lock lock(mu_);
    for (;;) {
      if (waiting() == 0 || stop()) break;
      const auto now = std::chrono::steady_clock::now();
      if (published() != seen) {
        seen = published();
        progress_at = now;
      }
      if (now >= until) break;
      if (now - progress_at >= stall) {
        out.stalled = true;
        break;
      }
      cv_.wait_until(lock, std::min({until, progress_at + stall, now + kRecheck}));
    }
    out.time = std::chrono::steady_clock::now() - start;
    return out;
  }

  static constexpr std::chrono::milliseconds kRecheck{50};

 private:
  // A leaf. Lock order: ARCHITECTURE.md.
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<uint64_t> waiting_{0};
  std::atomic<uint64_t> published_{0};
};

}  // namespace velstrand
