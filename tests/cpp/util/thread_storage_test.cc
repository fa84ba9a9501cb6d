// A thread's ThreadScratch objects: made at the first get() on the thread,
// one per thread, and destroyed when the thread ends.
#include "util/thread_storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <thread>

#include "testing/failing_new.h"

namespace velstrand {
namespace thread_storage_test {

std::atomic<int> g_made{0};
std::atomic<int> g_destroyed{0};

struct Counted {
  Counted() { ++g_made; }
  ~Counted() { ++g_destroyed; }
  int uses = 0;
};

thread_local ThreadScratch<Counted> t_counted;

// Each thread gets its own object, kept across its calls and destroyed as
// it ends; one that cannot be made is a bad_alloc, and the next get() on
// that thread makes it.
TEST(ThreadScratch, OnePerThreadDestroyedWhenTheThreadEnds) {
  g_made = 0;
  g_destroyed = 0;
  bool threw = false;
  int uses = 0;
  std::thread first([&] {
    {
      velstrand::testing::FailAllocations fail(1, velstrand::testing::FailAllocations::kForever);
      try {
        (void)t_counted.get();
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    ++t_counted.get().uses;
    uses = ++t_counted.get().uses;
  });
  first.join();
  std::thread second([] { ++t_counted.get().uses; });
  second.join();
  EXPECT_TRUE(threw);
  EXPECT_EQ(uses, 2);
  EXPECT_EQ(g_made, 2);
  EXPECT_EQ(g_destroyed, 2);
}

}  // namespace thread_storage_test
}  // namespace velstrand
