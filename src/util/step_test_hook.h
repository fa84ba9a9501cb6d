// A hook that tests install to run code (or throw) at named steps of a
// background thread; empty in production.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "util/fork_safety.h"

namespace velstrand {

// The hook is copied out under the mutex and runs outside it, so a hook may
// install another. Construct only at namespace scope, as ForkSafeMutex
// requires: one built lazily by a thread's first use could be mid-build
// when a fork copies it, leaving the child waiting on it for good.
class StepTestHook {
 public:
  using Hook = std::function<void(const char* step)>;

  void set(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
    installed_.store(static_cast<bool>(hook_), std::memory_order_release);
  }

  // Without a hook, one atomic load: some steps come on every write.
  void run(const char* step) {
    if (!installed_.load(std::memory_order_acquire)) return;
    Hook hook;
    {
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) hook(step);
  }

 private:
  // Guards hook_ only; a leaf. Lock order: ARCHITECTURE.md (test hooks).
  ForkSafeMutex mu_;
  Hook hook_;
  std::atomic<bool> installed_ = false;
};

}  // namespace velstrand
