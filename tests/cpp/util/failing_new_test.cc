// The test programs' failing operator new: dormant until armed, then fails
// exactly the chosen allocations of the chosen threads.
#include "testing/failing_new.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace velstrand {
namespace failing_new_test {

using testing::FailAllocations;

// The compiler may drop a new whose memory is never used; one kept in a
// volatile slot is made.
void* volatile g_kept = nullptr;
void allocate_and_free(std::size_t size) {
  g_kept = ::operator new(size);
  ::operator delete(g_kept);
}
bool allocation_fails(std::size_t size) {
  try {
    allocate_and_free(size);
    return false;
  } catch (const std::bad_alloc&) {
    return true;
  }
}

TEST(FailingNew, FailsTheNthAllocationOfTheArmerOnly) {
  bool outcome[3];
  uint64_t counted = 0;
  {
    FailAllocations fail(2);
    for (bool& failed : outcome) failed = allocation_fails(8);
    // Another thread's allocations are not counted.
    std::thread other([] { allocate_and_free(100); });
    other.join();
    counted = fail.counted();
  }
  EXPECT_FALSE(outcome[0]);
  EXPECT_TRUE(outcome[1]);
  EXPECT_FALSE(outcome[2]);
  EXPECT_EQ(counted, 3u + 1u);  // std::thread's own state is the armer's
}

TEST(FailingNew, AllThreadsAndForeverFailEveryLaterAllocation) {
  bool other_failed = false;
  std::thread other;
  {
    // Armed only once the thread's own state is made.
    std::atomic<bool> go{false};
    other = std::thread([&] {
      while (!go.load()) std::this_thread::yield();
      other_failed = allocation_fails(100);
    });
    FailAllocations fail(1, FailAllocations::kForever, FailAllocations::Threads::All);
    go.store(true);
    other.join();
    int* nothrow = new (std::nothrow) int(1);
    g_kept = nothrow;
    fail.disarm();
  }
  EXPECT_EQ(g_kept, nullptr);
  EXPECT_TRUE(other_failed);
  EXPECT_FALSE(allocation_fails(8));
}

TEST(FailingNew, ForEachFailedAllocationWalksEveryAllocationOfThePath) {
  std::vector<uint64_t> seen;
  seen.reserve(16);
  const uint64_t runs = testing::for_each_failed_allocation([&](uint64_t n) {
    seen.push_back(n);
    for (int i = 0; i < 3 && !allocation_fails(8); ++i) {
    }
  });
  EXPECT_EQ(runs, 3u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4}));
}

}  // namespace failing_new_test
}  // namespace velstrand
