// The scheduling class of one thread.
#include "util/thread_priority.h"

#include <dirent.h>
#include <sched.h>

#include <cstdlib>
#include <sys/syscall.h>
#include <unistd.h>

namespace velstrand {

pid_t this_thread_kernel_id() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool set_thread_idle_priority(pid_t tid) {
#ifdef SCHED_IDLE
  // The priority must be 0 for this class, as for SCHED_OTHER; the kernel refuses any other.
  const sched_param param{};
  return ::sched_setscheduler(tid, SCHED_IDLE, &param) == 0;
#else
  (void)tid;
  return false;
#endif
}

bool set_thread_normal_priority(pid_t tid) {
  const sched_param param{};
  return ::sched_setscheduler(tid, SCHED_OTHER, &param) == 0;
}

int set_idle_threads_normal_priority() {
#ifdef SCHED_IDLE
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return 0;
  int moved = 0;
  while (const dirent* e = ::readdir(dir)) {
    const long tid = std::strtol(e->d_name, nullptr, 10);
    // The entries "." and ".." parse as 0 and are skipped, as is a thread that ended after it was
    // listed: its class reads as -1.
    if (tid <= 0 || ::sched_getscheduler(static_cast<pid_t>(tid)) != SCHED_IDLE) continue;
    // A refused thread stays idle and uncounted, and the walk goes on.
    if (set_thread_normal_priority(static_cast<pid_t>(tid))) ++moved;
  }
  ::closedir(dir);
  return moved;
#else
  return 0;
#endif
}

}  // namespace velstrand
