#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "memtable/memtable_lock.h"

namespace velstrand {
namespace memtable_lock_test {

// Readers that overlap without a break never see a write half done, and
// the writer still gets in: a lock that preferred readers would keep it
// out for as long as they overlap, and the test would not end.
TEST(MemtableRwLockTest, WriterGetsInPastOverlappingReadersWhoSeeWholeWrites) {
  MemtableRwLock lock;
  uint64_t a = 0, b = 0;  // equal whenever no writer holds the lock
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load(std::memory_order_relaxed)) {
        std::shared_lock<MemtableRwLock> held(lock);
        if (a != b) torn.fetch_add(1);
        reads.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  while (reads.load() < 1000) std::this_thread::yield();
  for (int i = 0; i < 2000; ++i) {
    std::unique_lock<MemtableRwLock> held(lock);
    ++a;
    std::this_thread::yield();
    ++b;
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(a, 2000u);
}

// Writers of several threads exclude one another.
TEST(MemtableRwLockTest, WritersExcludeEachOther) {
  MemtableRwLock lock;
  uint64_t n = 0;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        std::unique_lock<MemtableRwLock> held(lock);
        ++n;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(n, 20000u);
}

}  // namespace memtable_lock_test
}  // namespace velstrand
