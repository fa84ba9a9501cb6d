// The scheduling class of one thread: background work that must leave the
// cores to the threads a caller waits for runs in the kernel's idle class,
// which gets a core only while nothing else of any process wants it.
#pragma once

#include <sys/types.h>

namespace velstrand {

// The kernel's id of the calling thread, for the calls below from another
// thread of the process.
pid_t this_thread_kernel_id();

// Puts thread `tid` of this process in the idle class. False where the
// system refuses or has no such class (the thread then keeps its class).
bool set_thread_idle_priority(pid_t tid);

// Puts thread `tid` back in the normal class at its nice value. Leaving the idle
// class needs the right to raise a priority (the RLIMIT_NICE limit or the
// capability): false where it is refused, and the thread stays idle.
bool set_thread_normal_priority(pid_t tid);

// Puts every thread of this process that is in the idle class back in the
// normal class (threads started by an idle one inherit its class); the
// count it moved.
int set_idle_threads_normal_priority();

}  // namespace velstrand
