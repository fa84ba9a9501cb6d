// The claim of this module's thread-local storage: one write to one of its
// variables makes the C library set up the whole block for the thread.
#include "util/thread_storage.h"

namespace velstrand {

namespace {
// Any of the module's thread-local variables brings the whole block.
thread_local volatile char tls_claimed = 0;
}  // namespace

void claim_thread_local_storage() { tls_claimed = 1; }

}  // namespace velstrand
