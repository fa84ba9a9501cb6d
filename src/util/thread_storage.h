// This module's thread-local storage, set up at a thread's start.
//
// The C library sets up a thread's storage for a library loaded at run time
// (this module is one) on the thread's first use of it, and ends the process
// when that allocation fails. A thread that first touches it deep in some
// call, while memory runs short, takes the process with it; so every thread
// the engine starts claims it before its starter goes on.
#pragma once

#include <functional>
#include <future>
#include <thread>
#include <utility>

namespace velstrand {

// Sets up the calling thread's storage of this module now (nothing once it
// is there).
void claim_thread_local_storage();

// As std::thread(fn, args...), and returns once the new thread has claimed
// its storage; throws std::system_error when the thread cannot start.
template <typename F, typename... Args>
std::thread start_thread(F&& fn, Args&&... args) {
  std::promise<void> claimed;
  std::future<void> ready = claimed.get_future();
  std::thread thread([claimed = std::move(claimed), fn = std::forward<F>(fn),
                      ... args = std::forward<Args>(args)]() mutable {
    claim_thread_local_storage();
    claimed.set_value();
    std::invoke(std::move(fn), std::move(args)...);
  });
  ready.wait();
  return thread;
}

}  // namespace velstrand
