// The test programs' failing operator new: dormant until armed, then fails
// exactly the chosen allocations of the chosen threads.
#include "testing/failing_new.h"

#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

namespace velstrand {
namespace failing_new_test {

using testing::FailAllocations;

TEST(FailingNew, FailsTheNthAllocationOfTheArmerOnly) {
  FailAllocations fail(2);
  auto first = std::make_unique<int>(1);
  EXPECT_THROW((void)std::make_unique<int>(2), std::bad_alloc);
  auto third = std::make_unique<int>(3);
  EXPECT_EQ(fail.failed(), 1u);
  // Another thread's allocations are not counted.
  std::thread other([] { auto p = std::make_unique<std::string>(100, 'x'); });
  other.join();
  EXPECT_EQ(fail.counted(), 3u);
}

TEST(FailingNew, AllThreadsAndForeverFailEveryLaterAllocation) {
  FailAllocations fail(1, FailAllocations::kForever, FailAllocations::Threads::All);
  bool threw = false;
  std::thread other([&] {
    try {
      std::vector<int> v(100);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
  });
  other.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(new (std::nothrow) int(1), nullptr);
  fail.disarm();
  auto after = std::make_unique<int>(1);
  EXPECT_EQ(*after, 1);
}

TEST(FailingNew, ForEachFailedAllocationWalksEveryAllocationOfThePath) {
  std::vector<uint64_t> seen;
  seen.reserve(16);
  const uint64_t runs = testing::for_each_failed_allocation([&](uint64_t n) {
    seen.push_back(n);
    try {
      auto a = std::make_unique<int>(1);
      auto b = std::make_unique<int>(2);
      auto c = std::make_unique<int>(3);
    } catch (const std::bad_alloc&) {
    }
  });
  EXPECT_EQ(runs, 3u);
  EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4}));
}

}  // namespace failing_new_test
}  // namespace velstrand
