// What survives a fork() of a process that has the engine loaded.
#include "util/fork_safety.h"

#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>

#include "util/invariant.h"

namespace velstrand {

namespace {

std::atomic<pid_t> g_process_id{0};

void refresh_process_id() { g_process_id.store(::getpid(), std::memory_order_relaxed); }

// The registered mutexes. Registration runs during static initialisation,
// before any thread of ours can fork; the handlers only read the list.
constexpr size_t kMaxForkSafeMutexes = 16;
std::array<std::mutex*, kMaxForkSafeMutexes> g_fork_locks{};
std::atomic<size_t> g_fork_lock_count{0};
// How many the running fork took; written by its prepare step, read by the
// step after it (a second fork's prepare waits for those mutexes first).
size_t g_locked_for_fork = 0;

void lock_all_before_fork() {
  size_t n = g_fork_lock_count.load(std::memory_order_acquire);
  for (size_t i = 0; i < n; ++i) g_fork_locks[i]->lock();
  g_locked_for_fork = n;
}

void unlock_all_after_fork() {
  for (size_t i = g_locked_for_fork; i-- > 0;) g_fork_locks[i]->unlock();
}

void unlock_all_in_child() {
  refresh_process_id();
  unlock_all_after_fork();
}

// One registration for the whole process; the first caller installs it.
void install_fork_handlers() {
  static const bool installed = [] {
    refresh_process_id();
    int rc = ::pthread_atfork(&lock_all_before_fork, &unlock_all_after_fork, &unlock_all_in_child);
    if (rc != 0) engine_invariant_failed("pthread_atfork failed");
    return true;
  }();
  (void)installed;
}

}  // namespace

pid_t current_process_id() {
  install_fork_handlers();
  return g_process_id.load(std::memory_order_relaxed);
}

EngineError used_after_fork_error(pid_t owner) {
  return EngineError::invalid_operation(fmt::format(
      "database opened in process {} cannot be used in process {} after fork", owner,
      current_process_id()));
}

ForkSafeMutex::ForkSafeMutex() {
  install_fork_handlers();
  size_t slot = g_fork_lock_count.load(std::memory_order_relaxed);
  if (slot >= kMaxForkSafeMutexes) engine_invariant_failed("too many fork-safe mutexes");
  g_fork_locks[slot] = &mu_;
  g_fork_lock_count.store(slot + 1, std::memory_order_release);
}

}  // namespace velstrand
