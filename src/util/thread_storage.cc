// The claim of a thread's storage: the first access to one of the module's
// thread-local variables makes the C library set up the whole block.
#include "util/thread_storage.h"

#include <pthread.h>

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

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

namespace {

// Set on a thread once its storage is claimed. A thread-specific value, not
// a thread-local variable: reading it must not set up the storage it
// guards. Made as the module loads; without a key every claim probes again.
struct ClaimKey {
  pthread_key_t key{};
  bool made = false;
  ClaimKey() { made = pthread_key_create(&key, nullptr) == 0; }
};
const ClaimKey g_claim_key;

// Any of the module's thread-local variables brings its whole block.
thread_local char t_claimed = 0;

// More than this module's, the C++ runtime's and the exit list's set-up
// take together (a few KiB), and under the size the C library maps on its
// own, so that the freed block stays in the thread's heap for them.
constexpr size_t kClaimProbeBytes = size_t{64} << 10;

}  // namespace

bool detail::thread_local_storage_claimed() noexcept {
  return g_claim_key.made && pthread_getspecific(g_claim_key.key) != nullptr;
}

bool detail::claim_thread_local_storage_now() noexcept {
  void* probe = std::malloc(kClaimProbeBytes);
  if (probe == nullptr) return false;
  // Written, so that the pages are the process's before it is freed.
  static_cast<volatile char*>(probe)[0] = 0;
  std::free(probe);
  t_claimed = 1;
  // The C++ runtime's block as well (a shared library loaded with this
  // module): a thread's first throw reads its exception globals there, and
  // the first throw is often that of an allocation that failed. (Declared
  // pure: its result is kept, or the call would be dropped.)
  t_claimed = std::uncaught_exceptions() >= 0 ? 1 : 2;
  // Its first use registers the list's end.
  t_exit_list.head = t_exit_list.head;
  // A thread whose mark cannot be kept (no memory for the C library's table
  // of keys past the first few) claims again at its next call: harmless.
  if (g_claim_key.made) static_cast<void>(pthread_setspecific(g_claim_key.key, &t_claimed));
  return true;
}

namespace {
// Made while the module loads, not at the first start (a fork could copy
// that set-up half made, and a child's first start would wait for it for
// good), and never destroyed: threads may outlive statics.
const std::system_error& g_thread_state_out_of_memory = *new std::system_error(
    std::make_error_code(std::errc::not_enough_memory), "no memory for the new thread's state");
}  // namespace

const std::system_error& thread_state_out_of_memory() { return g_thread_state_out_of_memory; }

EngineError thread_start_error(std::string_view what, std::string_view cause, bool no_memory) noexcept {
  try {
    std::string message = fmt::format("cannot start {}: {}", what, cause);
    return no_memory ? EngineError::out_of_memory(std::move(message)) : EngineError::io_message(std::move(message));
  } catch (const std::bad_alloc&) {
    return EngineError::out_of_memory();
  }
}

EngineError thread_start_error(std::string_view what, const std::system_error& e) noexcept {
  return thread_start_error(what, e.what(), e.code() == std::errc::not_enough_memory);
}

}  // namespace velstrand
