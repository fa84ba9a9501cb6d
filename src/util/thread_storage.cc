// The claim of a thread's storage: the first access to one of the module's
// thread-local variables makes the C library set up the whole block.
#include "util/thread_storage.h"

#include <exception>

namespace velstrand {

namespace {

// The calling thread's ThreadScratch objects, deleted as the thread ends.
// The only thread-local object of the module whose end is registered with
// the C library: at the claim, where a thread starts.
struct ThreadExitList {
  detail::ThreadExitNode* head = nullptr;
  ~ThreadExitList() {
    while (head != nullptr) {
      detail::ThreadExitNode* node = head;
      head = node->next;
      delete node;
    }
  }
};
thread_local ThreadExitList t_exit_list;

}  // namespace

void detail::delete_at_thread_exit(ThreadExitNode* node) noexcept {
  node->next = t_exit_list.head;
  t_exit_list.head = node;
}

void detail::claim_thread_local_storage_now() {
  // The C++ runtime's block as well (a shared library loaded with this
  // module): a thread's first throw reads its exception globals there, and
  // the first throw is often that of an allocation that failed. (Declared
  // pure: its result is kept, or the call would be dropped.)
  tls_claimed = std::uncaught_exceptions() >= 0 ? 1 : 2;
  // Its first use registers the list's end.
  t_exit_list.head = t_exit_list.head;
}

namespace {
// Made while the module loads, not at the first start (a fork could copy
// that set-up half made, and a child's first start would wait for it for
// good), and never destroyed: threads may outlive statics.
const std::system_error& g_thread_state_out_of_memory = *new std::system_error(
    std::make_error_code(std::errc::not_enough_memory), "no memory for the new thread's state");
}  // namespace

const std::system_error& thread_state_out_of_memory() { return g_thread_state_out_of_memory; }

}  // namespace velstrand
