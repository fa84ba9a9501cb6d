#include "util/cpu_pool.h"
#include "util/parallel.h"
#include "util/thread_storage.h"

#include "testing/child_process.h"
#include "testing/failing_new.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace velstrand {
namespace cpu_pool_test {

std::string current_thread_name() {
  char buf[32] = {};
  pthread_getname_np(pthread_self(), buf, sizeof(buf));
  return buf;
}

// Holds `n` pieces at once so every worker must take one, and collects the
// names of the threads that ran them.
std::set<std::string> names_of_all_workers(CpuPool& pool, size_t n) {
  std::mutex mu;
  std::set<std::string> names;
  std::atomic<size_t> arrived{0};
  pool.parallel_for(0, n, [&](size_t) {
    {
      std::lock_guard lock(mu);
      names.insert(current_thread_name());
    }
    arrived.fetch_add(1);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (arrived.load() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
  });
  return names;
}

const ThreadStarter kStart = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
const ThreadStarter kStartThread = [](std::function<void()> fn) { return start_thread(std::move(fn)); };

TEST(CpuPool, WorkersAreNamedBySlot) {
  CpuPool pool(4);
  EXPECT_EQ(pool.workers(), 4u);
  ASSERT_TRUE(pool.start_workers(kStart).has_value());
  std::set<std::string> names = names_of_all_workers(pool, 4);
  EXPECT_EQ(names, (std::set<std::string>{"velstrand-cpu-0", "velstrand-cpu-1",
                                          "velstrand-cpu-2", "velstrand-cpu-3"}));
  // The caller ran none of the pieces.
  EXPECT_NE(current_thread_name().rfind("velstrand-cpu-", 0), 0u);
}

TEST(CpuPool, WorkersAsleepAllWakeForALoopThatNeedsEachOfThem) {
  // The caller of a loop wakes only a couple of sleepers; each woken one
  // wakes the next while helpers wait, so a loop that holds every worker
  // at once gets them all, round after round.
  CpuPool pool(8);
  ASSERT_TRUE(pool.start_workers(kStart).has_value());
  std::set<std::string> all;
  for (size_t i = 0; i < 8; ++i) all.insert("velstrand-cpu-" + std::to_string(i));
  for (int round = 0; round < 3; ++round) {
    // Long past the workers' spin: every one of them sleeps.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(names_of_all_workers(pool, 8), all) << "round " << round;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::atomic<bool> ran{false};
    pool.post([&ran] { ran.store(true); });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ran.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    EXPECT_TRUE(ran.load()) << "round " << round;
  }
}

TEST(CpuPool, AGroupsWaiterTakesPiecesOfTheLoopsItsPiecesRun) {
  // The waiter of an invoke whose other branch runs a loop on a worker
  // helps with that loop instead of sleeping until it ends.
  CpuPool pool(4);
  ASSERT_TRUE(pool.start_workers(kStart).has_value());
  pool.execute([&] {
    const std::thread::id waiter = std::this_thread::get_id();
    std::atomic<bool> branch_started{false};
    std::atomic<bool> waiter_helped{false};
    // One deadline for every wait: where the waiter never helps, the test
    // fails once, not once per piece.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    par::invoke(
        [&] {
          branch_started.store(true);
          par::for_each_index(0, 64, [&](size_t) {
            if (std::this_thread::get_id() == waiter) waiter_helped.store(true);
            // Every piece holds its thread until the waiter took one.
            while (!waiter_helped.load() && std::chrono::steady_clock::now() < deadline) {
              std::this_thread::yield();
            }
          });
        },
        [&] {
          // The waiter's own branch ends only once the other one runs
          // elsewhere, so the loop is not the waiter's own.
          while (!branch_started.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
        });
    EXPECT_TRUE(branch_started.load());
    EXPECT_TRUE(waiter_helped.load());
  });
}

double cpu_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}
double thread_cpu_ms() { return cpu_ms(CLOCK_THREAD_CPUTIME_ID); }
double process_cpu_ms() { return cpu_ms(CLOCK_PROCESS_CPUTIME_ID); }

// A group's waiter with nothing left to take sleeps until the loop its
// other branch runs ends, rather than spinning through the loop's slowest
// piece (the coordinator waits so inside a write while a worker sleeps on
// the disk). A bound on the CPU it uses, not on how long anything takes.
TEST(CpuPool, AWaiterWithNothingToTakeSleepsUntilTheLoopEnds) {
  CpuPool pool(4);
  ASSERT_TRUE(pool.start_workers(kStart).has_value());
  pool.execute([&] {
    const std::thread::id waiter = std::this_thread::get_id();
    std::atomic<bool> branch_started{false};
    std::atomic<bool> slow_taken{false};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const double cpu_before = thread_cpu_ms();
    par::invoke(
        [&] {
          branch_started.store(true);
          par::for_each_index(0, 8, [&](size_t) {
            // One piece, on a thread other than the waiter, blocks a while;
            // the waiter's pieces end only once it did, so that the waiter
            // cannot take them all first.
            if (std::this_thread::get_id() != waiter) {
              if (!slow_taken.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            } else {
              while (!slow_taken.load() && std::chrono::steady_clock::now() < deadline) {
                std::this_thread::yield();
              }
            }
          });
        },
        [&] {
          while (!branch_started.load() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
        });
    const double waiter_cpu = thread_cpu_ms() - cpu_before;
    EXPECT_TRUE(slow_taken.load());
    EXPECT_LT(waiter_cpu, 30.0) << "ms of CPU the waiter used while a piece slept 300 ms";
  });
}

// Workers woken for loops too small to need them, and idle between them,
// cost next to nothing: a loop wakes only the workers it can use, and a
// worker whose spinning finds no work soon stops spinning before it sleeps.
TEST(CpuPool, IdleWorkersBetweenSmallLoopsCostLittleCpu) {
  CpuPool pool(4);
  ASSERT_TRUE(pool.start_workers(kStart).has_value());
  constexpr int kLoops = 200;
  std::atomic<size_t> sum{0};
  const double cpu_before = process_cpu_ms();
  for (int round = 0; round < kLoops; ++round) {
    pool.parallel_for(0, 64, [&](size_t i) { sum.fetch_add(i, std::memory_order_relaxed); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const double per_loop = (process_cpu_ms() - cpu_before) / kLoops;
  EXPECT_EQ(sum.load(), kLoops * 2016u);
  EXPECT_LT(per_loop, 0.5) << "ms of process CPU per loop of 64 trivial indexes";
}

TEST(CpuPool, SingleWorkerStillCompletesNestedWork) {
  CpuPool pool(0);  // unknown processor count falls back to one worker
  EXPECT_EQ(pool.workers(), 1u);
  ASSERT_TRUE(pool.start_workers(kStart).has_value());
  std::atomic<int> sum{0};
  pool.parallel_for(0, 100, [&](size_t i) { sum += static_cast<int>(i); });
  int left = 0, right = 0;
  pool.join([&] { pool.parallel_for(0, 10, [&](size_t) { ++left; }); }, [&] { right = 1; });
  EXPECT_EQ(sum.load(), 4950);
  EXPECT_EQ(left, 10);
  EXPECT_EQ(right, 1);
  EXPECT_EQ(names_of_all_workers(pool, 1), std::set<std::string>{"velstrand-cpu-0"});
}

size_t threads_of_process() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(CpuPool, ThreadThatCannotStartIsAnErrorAndLeavesNoWorker) {
  CpuPool pool(4);
  size_t started = 0;
  const ThreadStarter third_fails = [&started](std::function<void()> fn) {
    if (++started == 3) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
  static_cast<void>(par::shared_workers());  // helps the caller's loops while this pool has no workers
  const size_t before = threads_of_process();
  Result<void> r = pool.start_workers(third_fails);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(EngineErrorKind::IoError));
  EXPECT_NE(r.error().message().find("cannot start a CPU pool worker thread"), std::string::npos) << r.error().message();
  // The two threads that did start have ended; work runs on the caller.
  EXPECT_EQ(threads_of_process(), before);
  std::atomic<size_t> sum{0};
  pool.parallel_for(0, 100, [&](size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 4950u);
  EXPECT_EQ(threads_of_process(), before);

  // Started for real, the workers are all there: no work, however it
  // nests, starts a thread.
  ASSERT_TRUE(pool.start_workers(kStart).has_value());
  const size_t after_start = threads_of_process();
  EXPECT_EQ(after_start, before + 4);
  EXPECT_EQ(names_of_all_workers(pool, 4).size(), 4u);
  std::vector<int> v(200000);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>((i * 7919) % 1000);
  std::atomic<size_t> nested{0};
  for (int round = 0; round < 20; ++round) {
    pool.execute([&] {
      par::invoke([&] { par::sort(v.begin(), v.end()); },
                  [&] { par::for_each_index(0, 64, [&](size_t) {
                          par::for_each_range(0, 64, 4, [&](size_t a, size_t b) { nested.fetch_add(b - a); });
                        }); },
                  [&] { par::foreground([&] { par::for_each_index(0, 8, [&](size_t) { nested.fetch_add(1); }); }); });
    });
    pool.post([&] { nested.fetch_add(1); });
  }
  EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  while (nested.load() < 20u * (64 * 64 + 8 + 1)) std::this_thread::yield();
  EXPECT_EQ(threads_of_process(), after_start);
}

// Memory that runs out at any allocation of a start, every one after it
// failing too, leaves the start's error and no thread: the threads that did
// start are joined before anything allocates, and a later start succeeds.
// In a child, as a start that throws with a thread running ends the process.
TEST(CpuPool, StartThatRunsOutOfMemoryAnywhereReturnsItsErrorAndCanBeRetried) {
  const int status = testing::run_child([] {
    ::alarm(60);  // a hang ends the child by signal
    // Workers of the child's own: those copied from this test process are
    // not there.
    if (!start_shared_cpu_pool().has_value()) return 4;
    static_cast<void>(thread_state_out_of_memory());
    for (uint64_t n = 1;; ++n) {
      CpuPool pool(3);
      testing::FailAllocations fail(n, testing::FailAllocations::kForever);
      Result<void> r;
      try {
        r = pool.start_workers(kStartThread);
      } catch (const std::bad_alloc&) {
        return 5;
      }
      fail.disarm();
      if (fail.failed() == 0) return r.has_value() && n > 1 ? 0 : 1;
      if (r.has_value()) continue;  // what failed had a fallback
      const bool named = r.error().is(EngineErrorKind::OutOfMemory) ||
                         r.error().message().find("cannot start a CPU pool worker thread") != std::string::npos;
      if (!named || !pool.start_workers(kStartThread).has_value()) return 2;
      std::atomic<size_t> sum{0};
      pool.parallel_for(0, 100, [&](size_t i) { sum.fetch_add(i); });
      if (sum.load() != 4950u || names_of_all_workers(pool, 3).size() != 3) return 3;
    }
  });
  EXPECT_EQ(status, 0);
}

// What a piece throws (an allocation that fails) reaches the caller that
// waits for it, as it would have on the caller's own thread; the workers
// go on.
TEST(CpuPool, APieceThatThrowsFailsItsCallerOnly) {
  CpuPool pool(3);
  ASSERT_TRUE(pool.start_workers(kStart).has_value());
  EXPECT_THROW(pool.execute([] { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(pool.parallel_for(0, 1000, [](size_t i) {
                 if (i == 517) throw std::bad_alloc();
               }),
               std::bad_alloc);
  EXPECT_THROW(pool.execute([] {
                 par::TaskGroup group;
                 for (int i = 0; i < 10; ++i) group.run([i] { if (i == 3) throw std::bad_alloc(); });
                 group.wait();
               }),
               std::bad_alloc);
  EXPECT_THROW(pool.join([] {}, [] { throw std::bad_alloc(); }), std::bad_alloc);
  // A wait where nothing may be thrown (a destructor's) drops what a piece
  // threw, and returns only once no piece runs.
  std::atomic<int> started{0}, ended{0};
  pool.execute([&] {
    par::TaskGroup group;
    for (int i = 0; i < 10; ++i) {
      group.run([&, i] {
        started.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
        ended.fetch_add(1);
        if (i == 3) throw std::bad_alloc();
      });
    }
    group.wait_quietly();
    EXPECT_EQ(started.load(), ended.load());
  });
  EXPECT_EQ(pool.execute([] { return 7; }), 7);
  std::atomic<size_t> sum{0};
  pool.parallel_for(0, 1000, [&](size_t i) { sum.fetch_add(i); });
  EXPECT_EQ(sum.load(), 499500u);
}

// The parallel sort gives std::sort's order on inputs that split badly
// (runs of equal keys, sorted and reversed ranges) as on random ones.
TEST(CpuPool, ParallelSortOrdersEveryShapeOfInput) {
  CpuPool pool(4);
  ASSERT_TRUE(pool.start_workers(kStart).has_value());
  const size_t n = 300000;
  std::vector<std::vector<uint64_t>> inputs(5, std::vector<uint64_t>(n));
  for (size_t i = 0; i < n; ++i) {
    inputs[0][i] = (i * 2654435761u) % 1000003;  // scattered
    inputs[1][i] = i % 3;                         // few distinct keys
    inputs[2][i] = 7;                             // one key
    inputs[3][i] = i;                             // sorted
    inputs[4][i] = n - i;                         // reversed
  }
  for (std::vector<uint64_t>& in : inputs) {
    std::vector<uint64_t> expected = in;
    std::sort(expected.begin(), expected.end(), std::greater<>());
    pool.execute([&] { par::sort(in.begin(), in.end(), std::greater<>()); });
    EXPECT_EQ(in, expected);
  }
}

TEST(CpuPool, SharedPoolIsBuiltOnceForAllCallers) {
  std::vector<CpuPool*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = &shared_cpu_pool(); });
  }
  for (auto& t : threads) t.join();
  for (CpuPool* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(seen[0]->workers(), available_parallelism());
}

// The pool was busy before the fork; in the child its work still runs to
// the end (on the caller), nested pieces included.
TEST(CpuPool, ForkedChildRunsPiecesOnTheCaller) {
  CpuPool& pool = shared_cpu_pool();
  std::atomic<size_t> before{0};
  pool.parallel_for(0, 1000, [&](size_t) { before.fetch_add(1); });
  ASSERT_EQ(before.load(), 1000u);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a hang ends the child by signal
    std::atomic<size_t> sum{0};
    pool.parallel_for(0, 1000, [&](size_t i) { sum.fetch_add(i); });
    pool.join([&] { pool.parallel_for(0, 10, [&](size_t) { sum.fetch_add(1); }); },
              [&] { sum.fetch_add(1); });
    ::_exit(sum.load() == 499500u + 11u ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The workers' state copied into a child cannot be trusted (a lock a parent
// worker held at the fork stays held), so after they ran in the parent the
// child's parallel helpers run serially without them, and still do all
// their work, until the child starts workers of its own.
TEST(CpuPool, ForkedChildRunsParallelHelpersWithoutWorkers) {
  ASSERT_TRUE(par::threads_usable());
  std::vector<int> warm(200000);
  for (size_t i = 0; i < warm.size(); ++i) warm[i] = static_cast<int>((i * 7919) % warm.size());
  par::sort(warm.begin(), warm.end());
  ASSERT_TRUE(std::is_sorted(warm.begin(), warm.end()));
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);  // a hang ends the child by signal
    bool ok = !par::threads_usable();
    std::vector<int> v(100000);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>((i * 104729) % v.size());
    par::sort(v.begin(), v.end(), [](int a, int b) { return a > b; });
    ok = ok && std::is_sorted(v.rbegin(), v.rend());
    std::atomic<size_t> sum{0};
    par::for_each_index(0, 1000, [&](size_t i) { sum.fetch_add(i); });
    par::for_each_range(0, 1000, 16, [&](size_t first, size_t last) { sum.fetch_add(last - first); });
    par::invoke([&] { sum.fetch_add(1); }, [&] { sum.fetch_add(1); });
    par::TaskGroup group;
    group.run([&] { sum.fetch_add(1); });
    group.wait();
    par::PerThread<std::vector<int>> scratch;
    scratch.local().push_back(1);
    par::isolate([&] { sum.fetch_add(scratch.local().size()); });
    par::foreground([&] { par::for_each_index(0, 10, [&](size_t) { sum.fetch_add(1); }); });
    ok = ok && sum.load() == 499500u + 1000u + 4u + 10u;
    // Started in the child, a set of its own takes the pieces.
    ok = ok && start_shared_cpu_pool().has_value() && par::threads_usable();
    CpuPool& own = shared_cpu_pool();
    for (const std::string& name : names_of_all_workers(own, own.workers())) {
      ok = ok && name.rfind("velstrand-cpu-", 0) == 0;
    }
    ::_exit(ok && own.workers() == available_parallelism() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace cpu_pool_test
}  // namespace velstrand
