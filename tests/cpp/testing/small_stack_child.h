// Runs a test body in a forked child, on a thread with a 256 KiB stack:
// recursion over 100k levels of input, of even a few bytes a level, would
// overflow it, so a normal exit shows that nothing recursed with the input's
// depth.
#pragma once

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace velstrand::testing {

// The exit code of `fn` in the child; -1 when the child did not exit
// normally (an overflow kills it with a signal).
inline int exit_code_in_small_stack_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    struct Call {
      const std::function<int()>* fn;
      int code;
    } call{&fn, 2};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t t;
    auto body = [](void* p) -> void* {
      auto* c = static_cast<Call*>(p);
      c->code = (*c->fn)();
      return nullptr;
    };
    if (pthread_create(&t, &attr, body, &call) != 0) _exit(4);
    pthread_join(t, nullptr);
    _exit(call.code);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same, under the name some tests use.
inline int run_in_small_stack_child(const std::function<int()>& fn) { return exit_code_in_small_stack_child(fn); }

}  // namespace velstrand::testing
