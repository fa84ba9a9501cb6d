// The claim of this module's thread-local storage: one write to one of its
// variables makes the C library set up the whole block for the thread.
#include "util/thread_storage.h"

#include <exception>

namespace velstrand {

namespace {
// Any of the module's thread-local variables brings the whole block.
thread_local volatile char tls_claimed = 0;
}  // namespace

void claim_thread_local_storage() {
  // The read claims this module's block; once claimed, nothing else is
  // needed (the binding asks on every call).
  if (tls_claimed != 0) return;
  // The C++ runtime's block as well (a shared library loaded with this
  // module): a thread's first throw reads its exception globals there, and
  // the first throw is often that of an allocation that failed.
  // (Declared pure: its result is kept, or the call would be dropped.)
  tls_claimed = std::uncaught_exceptions() >= 0 ? 1 : 2;
}

const std::system_error& thread_state_out_of_memory() {
  static const std::system_error error(std::make_error_code(std::errc::not_enough_memory),
                                       "no memory for the new thread's state");
  return error;
}

}  // namespace velstrand
