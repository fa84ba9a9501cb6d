// The claim of a thread's storage: the first access to one of the module's
// thread-local variables makes the C library set up the whole block.
#include "util/thread_storage.h"

#include <exception>

namespace velstrand {

void detail::claim_thread_local_storage_now() {
  // The C++ runtime's block as well (a shared library loaded with this
  // module): a thread's first throw reads its exception globals there, and
  // the first throw is often that of an allocation that failed. (Declared
  // pure: its result is kept, or the call would be dropped.)
  tls_claimed = std::uncaught_exceptions() >= 0 ? 1 : 2;
}

const std::system_error& thread_state_out_of_memory() {
  static const std::system_error error(std::make_error_code(std::errc::not_enough_memory),
                                       "no memory for the new thread's state");
  return error;
}

}  // namespace velstrand
