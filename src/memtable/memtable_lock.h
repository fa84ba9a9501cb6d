// The readers-writer lock of a memtable. Writers are preferred: once a
// writer (the commit coordinator) waits, new readers queue behind it, so a
// steady stream of short reads cannot starve writes. The glibc default of
// std::shared_mutex prefers readers, under which overlapping readers keep
// the lock read-held and the writer never gets in.
//
// A read takes it once per call, and a point read costs little more than
// the lock: a reader's entry and exit are one atomic update each of one
// word (the writer bit and the reader count), and only a reader that meets
// the writer bit, or the reader that lets a waiting writer in, goes to the
// slow path (a futex wait or wake through std::atomic wait and notify).
//
// Not recursive: a thread holding it shared must not take it again while a
// writer may be waiting. Every memtable function takes it once per call.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

namespace velstrand {

class MemtableRwLock {
 public:
  MemtableRwLock() = default;
  MemtableRwLock(const MemtableRwLock&) = delete;
  MemtableRwLock& operator=(const MemtableRwLock&) = delete;

  // The Lockable and SharedLockable members, for std::unique_lock and
  // std::shared_lock.
  void lock();
  void unlock();
  void lock_shared() {
    if ((state_.fetch_add(1, std::memory_order_acquire) & kWriter) != 0) wait_for_writer();
  }
  void unlock_shared() {
    // The last reader out lets a waiting writer in. Sequentially consistent,
    // as every update that a notify follows, so that the notify's test for
    // waiters cannot pass before it (on x86 the same instruction).
    if (state_.fetch_sub(1, std::memory_order_seq_cst) == (kWriter | 1)) state_.notify_all();
  }

 private:
  // Set while a writer holds the lock or waits for the readers to leave;
  // the bits below count the readers in (and those about to back out).
  static constexpr uint32_t kWriter = uint32_t{1} << 31;

  // A reader that met the writer bit: backs out, waits until the bit is
  // clear and enters again, as often as a writer comes first.
  void wait_for_writer();

  // Lock order: ARCHITECTURE.md, 5 (memtable lock).
  std::atomic<uint32_t> state_{0};
  // Lets one writer at a time set the writer bit; held from lock() to
  // unlock(), under the memtable lock's place in the order (ARCHITECTURE.md,
  // "Lock order", 5).
  std::mutex writers_;
};

}  // namespace velstrand
