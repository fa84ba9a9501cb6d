// A thread's ThreadScratch objects: made at the first get() on the thread,
// one per thread, and destroyed when the thread ends.
#include "util/thread_storage.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "testing/address_space.h"
#include "testing/child_process.h"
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

// Where the C library has no memory left for a thread's storage, the claim
// says so and touches none of it (in a module loaded at run time, touching it
// would end the process); once memory is back, the same thread claims it.
TEST(ThreadStorageClaim, AThreadWithNoMemoryForItsStorageClaimsNoneOfIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator stops the process where malloc would return null";
#endif
  const int status = velstrand::testing::run_child([] {
    struct Shared {
      std::atomic<int> step{0};
      std::atomic<int> first{-1};
      std::atomic<int> second{-1};
    } shared;
    pthread_t thread;
    // Made before memory runs out: its stack is mapped already. It takes
    // every block the heaps it reaches can still give (kept in a chain
    // through the blocks themselves), claims, gives them back, and claims
    // again once the limit is gone.
    if (pthread_create(&thread, nullptr, [](void* p) -> void* {
          auto& s = *static_cast<Shared*>(p);
          s.step.wait(0);
          void* chain = nullptr;
          for (size_t size : {size_t{1} << 20, size_t{16} << 10, size_t{256}, size_t{16}}) {
            while (void* block = std::malloc(size)) {
              *static_cast<void**>(block) = chain;
              chain = block;
            }
          }
          s.first = velstrand::claim_thread_local_storage() ? 1 : 0;
          while (chain != nullptr) {
            void* next = *static_cast<void**>(chain);
            std::free(chain);
            chain = next;
          }
          s.step.store(2);
          s.step.notify_all();
          s.step.wait(2);
          s.second = velstrand::claim_thread_local_storage() ? 1 : 0;
          return nullptr;
        }, &shared) != 0) {
      return 10;
    }
    // The address space as it is, and a little more.
    const size_t mapped = testing::mapped_bytes();
    if (mapped == 0) return 11;
    rlimit saved{};
    if (getrlimit(RLIMIT_AS, &saved) != 0) return 12;
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(mapped) + (rlim_t{4} << 20);
    if (setrlimit(RLIMIT_AS, &tight) != 0) return 12;
    shared.step.store(1);
    shared.step.notify_all();
    shared.step.wait(1);
    setrlimit(RLIMIT_AS, &saved);
    shared.step.store(3);
    shared.step.notify_all();
    pthread_join(thread, nullptr);
    return shared.first == 0 && shared.second == 1 ? 0 : 20 + shared.first * 2 + shared.second;
  });
  EXPECT_EQ(status, 0);
}

// A thread that could not start for want of memory is that call's
// OutOfMemory error; one the system refused for another reason, an IoError.
TEST(ThreadStorageClaim, AThreadStartThatLacksMemoryIsOutOfMemory) {
  const EngineError no_memory = thread_start_error("the X thread", thread_state_out_of_memory());
  EXPECT_TRUE(no_memory.is(EngineErrorKind::OutOfMemory)) << no_memory.to_string();
  EXPECT_NE(no_memory.to_string().find("cannot start the X thread: no memory for the new thread's state"),
            std::string::npos)
      << no_memory.to_string();
  const EngineError refused = thread_start_error(
      "the X thread", std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "limit"));
  EXPECT_TRUE(refused.is(EngineErrorKind::IoError)) << refused.to_string();
}

}  // namespace thread_storage_test
}  // namespace velstrand
