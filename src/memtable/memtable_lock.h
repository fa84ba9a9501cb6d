// The readers-writer lock of a memtable. Writers are preferred: once the
// writer (the commit coordinator) waits, new readers queue behind it, so a
// steady stream of short reads cannot starve writes. The glibc default of
// std::shared_mutex prefers readers, under which overlapping readers keep
// the lock read-held and the writer never gets in.
//
// Not recursive: a thread holding it shared must not take it again while a
// writer may be waiting. Every memtable function takes it once per call.
#pragma once

#include <pthread.h>

namespace velstrand {

class MemtableRwLock {
 public:
  MemtableRwLock();
  ~MemtableRwLock();
  MemtableRwLock(const MemtableRwLock&) = delete;
  MemtableRwLock& operator=(const MemtableRwLock&) = delete;

  // The Lockable and SharedLockable members, for std::unique_lock and
  // std::shared_lock. A failure of the underlying calls is a broken
  // invariant and stops the process.
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  // Lock order: ARCHITECTURE.md, 5 (memtable lock).
  pthread_rwlock_t rw_;
};

}  // namespace velstrand
