#include "util/fork_safety.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "engine/flush/bg_flush.h"
#include "engine_test_helpers.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace fork_safety_test {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::node_input;

ForkSafeMutex g_held_across_fork;

// Runs `child` in a forked child (a hang there ends it by SIGALRM) and
// returns its exit status: the number of failed checks, or -signal.
template <typename Fn>
int run_in_child(Fn&& child) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(20);
    ::_exit(child());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1000;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Another thread holds the mutex when the process forks: the fork waits for
// it, and the child finds it free.
TEST(ForkSafety, ForkNeverCopiesAHeldMutex) {
  std::atomic<bool> locked{false};
  std::thread holder([&] {
    g_held_across_fork.lock();
    locked = true;
    std::this_thread::sleep_for(50ms);
    g_held_across_fork.unlock();
  });
  while (!locked) std::this_thread::yield();
  int status = run_in_child([] {
    g_held_across_fork.lock();
    g_held_across_fork.unlock();
    return current_process_id() == ::getpid() ? 0 : 1;
  });
  holder.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(current_process_id(), ::getpid());
}

// The child refuses every entry point at once and lets go of its handle
// without shutting anything down; the parent goes on as before.
TEST(ForkSafety, EngineOfTheParentRefusesInTheChild) {
  TempDir dir;
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group commit" : "immediate");
    DbOptions options;
    if (!group) options.wal_sync_mode = WalImmediate{};
    std::string path = dir.file(group ? "group" : "immediate");
    auto h = open_engine(path, options);
    ASSERT_TRUE(h);
    ASSERT_TRUE(upsert_node(**h, node_input("A", "before")));
    pid_t parent = ::getpid();
    int status = run_in_child([&] {
      std::string refused = "invalid operation: database opened in process " +
                            std::to_string(parent) + " cannot be used in process " +
                            std::to_string(::getpid()) + " after fork";
      int failures = 0;
      auto check = [&](const EngineError& e) { failures += e.to_string() != refused; };
      auto w = upsert_node(**h, node_input("A", "child"));
      w ? ++failures : (check(w.error()), 0);
      auto r = begin_read(**h);
      r ? ++failures : (check(r.error()), 0);
      auto s = sync_database(**h);
      s ? ++failures : (check(s.error()), 0);
      auto c = close_database(**h, true);
      c ? ++failures : (check(c.error()), 0);
      h->reset();  // the last handle in this process
      return failures;
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(upsert_node(**h, node_input("A", "after")));
    EXPECT_TRUE(close_database(**h, false));
  }
}

// The parent forks while its flush thread is inside the flush test hook: the
// child still flushes and closes a database of its own.
TEST(ForkSafety, ChildFlushesWhileTheParentsFlushIsInItsHook) {
  TempDir dir;
  auto h = open_engine(dir.file("parent"), DbOptions{});
  ASSERT_TRUE(h);
  ASSERT_TRUE(upsert_node(**h, node_input("A", "a")));
  const pid_t parent = ::getpid();
  std::atomic<bool> entered{false}, release{false};
  set_bg_flush_test_hook([&](const char* step) {
    if (::getpid() != parent || std::string_view(step) != "build") return;
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
  });
  std::thread flusher([&] { EXPECT_TRUE(flush_database(**h)); });
  while (!entered) std::this_thread::yield();
  int status = run_in_child([&] {
    auto own = open_engine(dir.file("child"), DbOptions{});
    if (!own) return 1;
    if (!upsert_node(**own, node_input("A", "c"))) return 2;
    if (!flush_database(**own)) return 3;
    return close_database(**own, false) ? 0 : 4;
  });
  release = true;
  flusher.join();
  set_bg_flush_test_hook({});
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(close_database(**h, false));
}

}  // namespace fork_safety_test
}  // namespace velstrand
