// This module's thread-local storage, set up at a thread's start.
//
// The C library sets up a thread's storage for a library loaded at run time
// (this module is one) on the thread's first use of it, and ends the process
// when that allocation fails. A thread that first touches it deep in some
// call, while memory runs short, takes the process with it; so every thread
// the engine starts claims it before its starter goes on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

namespace velstrand {

namespace detail {
// Set once the calling thread's storage is claimed; any of the module's
// thread-local variables brings its whole block.
inline thread_local char tls_claimed = 0;
void claim_thread_local_storage_now();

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
// (nothing once it is there: one thread-local read, as the binding asks on
// every call).
inline void claim_thread_local_storage() {
  if (detail::tls_claimed == 0) detail::claim_thread_local_storage_now();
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
    claim_thread_local_storage();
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

// As std::thread(fn, args...), and returns once the new thread has claimed
// its storage; throws std::system_error when the thread cannot start, for
// want of memory too. The hand-over allocates before the thread exists, and
// a thread that never ran leaves nothing to report.
template <typename F, typename... Args>
std::thread start_thread(F&& fn, Args&&... args) {
  const std::system_error& out_of_memory = thread_state_out_of_memory();
  try {
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([claimed, fn = std::forward<F>(fn), ... args = std::forward<Args>(args)]() mutable {
      claim_thread_local_storage();
      claimed->store(true, std::memory_order_release);
      claimed->notify_all();
      std::invoke(std::move(fn), std::move(args)...);
    });
    claimed->wait(false, std::memory_order_acquire);
    return thread;
  } catch (const std::bad_alloc&) {
    throw out_of_memory;
  }
}

}  // namespace velstrand
