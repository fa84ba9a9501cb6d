#include "memtable/memtable_lock.h"

#include "memtable/memtable_tables.h"

namespace velstrand {

MemtableRwLock::MemtableRwLock() {
  pthread_rwlockattr_t attr;
  pthread_rwlockattr_init(&attr);
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&rw_, &attr) != 0) memtable_invariant_failure("memtable lock init failed");
  pthread_rwlockattr_destroy(&attr);
}

MemtableRwLock::~MemtableRwLock() { pthread_rwlock_destroy(&rw_); }

void MemtableRwLock::lock() {
  if (pthread_rwlock_wrlock(&rw_) != 0) memtable_invariant_failure("memtable write lock failed");
}

void MemtableRwLock::unlock() { pthread_rwlock_unlock(&rw_); }

void MemtableRwLock::lock_shared() {
  if (pthread_rwlock_rdlock(&rw_) != 0) memtable_invariant_failure("memtable read lock failed");
}

void MemtableRwLock::unlock_shared() { pthread_rwlock_unlock(&rw_); }

}  // namespace velstrand
