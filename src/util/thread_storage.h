// This module's thread-local storage, set up at a thread's start.
//
// The C library sets up a thread's storage for a library loaded at run time
// (this module is one) on the thread's first use of it, and ends the process
// when that allocation fails. A thread that first touches it deep in some
// call, while memory runs short, takes the process with it; so every thread
// the engine starts claims it before its starter goes on, and the claim
// first makes sure the memory is there: it allocates and frees a block
// larger than the set-up needs, so that the set-up is carved from memory
// the thread's heap already holds. Where that block cannot be had, the claim
// touches none of the storage and says so, and the thread (or the call)
// fails for want of memory instead of the process.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "util/engine_error.h"

namespace velstrand {

namespace detail {
// Whether the calling thread's storage is claimed: read without touching
// that storage (a thread-specific value the C library keeps in the thread's
// descriptor).
bool thread_local_storage_claimed() noexcept;
// Claims it; false, with none of it touched, where the memory for it could
// not be had.
bool claim_thread_local_storage_now() noexcept;

// An object the calling thread keeps until it ends, on the thread's list.
struct ThreadExitNode {
  virtual ~ThreadExitNode() = default;
  ThreadExitNode* next = nullptr;
};
// Puts `node` on the calling thread's list, whose end deletes it.
void delete_at_thread_exit(ThreadExitNode* node) noexcept;
}  // namespace detail

// Sets up the calling thread's storage of this module and of the C++
// runtime now, and registers the end of its list of ThreadScratch objects
// (nothing once it is there: one read of a thread-specific value, as the
// binding asks on every call). False where there is no memory for it: then
// nothing of the storage was touched, and the caller must not throw (a throw
// needs that storage) nor use a thread-local variable.
[[nodiscard]] inline bool claim_thread_local_storage() noexcept {
  return detail::thread_local_storage_claimed() || detail::claim_thread_local_storage_now();
}

// A `T` for each thread, made at the thread's first get() and destroyed when
// the thread ends: `thread_local ThreadScratch<T> x;` in place of
// `thread_local T x;`. The C library registers the destructor of a
// thread-local object at the object's first use on a thread, and ends the
// process when that registration finds no memory; these objects have none
// of their own (one list per thread, registered by the claim, deletes
// them), so a first use deep in some call can fail only as an allocation
// (std::bad_alloc).
template <typename T>
class ThreadScratch {
 public:
  constexpr ThreadScratch() = default;

  T& get() {
    if (node_ == nullptr) [[unlikely]] make();
    return node_->value;
  }

 private:
  struct Node final : detail::ThreadExitNode {
    explicit Node(Node** slot) : slot(slot) {}
    ~Node() override { *slot = nullptr; }
    Node** slot;
    T value{};
  };

  void make() {
    if (!claim_thread_local_storage()) throw std::bad_alloc();
    auto node = std::make_unique<Node>(&node_);
    detail::delete_at_thread_exit(node.get());
    node_ = node.release();
  }

  Node* node_ = nullptr;
};

// The error start_thread throws where the new thread's state cannot be
// allocated; made once, as the module loads, so that throwing it allocates
// nothing.
const std::system_error& thread_state_out_of_memory();

// The error of a call whose thread (`what`, such as "the WAL sync thread")
// could not start: "cannot start {what}: {cause}", of the OutOfMemory kind
// where memory was what it lacked, else an IoError.
EngineError thread_start_error(std::string_view what, const std::system_error& e) noexcept;
// The same from the cause's text, for a caller that had to let the
// exception go before it could allocate; `no_memory` gives OutOfMemory.
EngineError thread_start_error(std::string_view what, std::string_view cause, bool no_memory) noexcept;

// As std::thread(fn, args...), and returns once the new thread has claimed
// its storage; throws std::system_error when the thread cannot start, for
// want of memory too (its state, or its storage, which it then never
// touches: it ends without running `fn`). The hand-over allocates before the
// thread exists, and a thread that never ran leaves nothing to report.
template <typename F, typename... Args>
std::thread start_thread(F&& fn, Args&&... args) {
  const std::system_error& out_of_memory = thread_state_out_of_memory();
  enum : int { kWaiting, kClaimed, kNoMemory };
  try {
    auto claimed = std::make_shared<std::atomic<int>>(kWaiting);
    std::thread thread([claimed, fn = std::forward<F>(fn), ... args = std::forward<Args>(args)]() mutable {
      const bool ok = claim_thread_local_storage();
      claimed->store(ok ? kClaimed : kNoMemory, std::memory_order_release);
      claimed->notify_all();
      if (ok) std::invoke(std::move(fn), std::move(args)...);
    });
    claimed->wait(kWaiting, std::memory_order_acquire);
    if (claimed->load(std::memory_order_acquire) == kNoMemory) {
      thread.join();
      throw out_of_memory;
    }
    return thread;
  } catch (const std::bad_alloc&) {
    throw out_of_memory;
  }
}

}  // namespace velstrand
