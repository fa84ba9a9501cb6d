// Runs a function in a forked child on a thread with a small stack, for the
// tests that show a walk over a very deep tree does not recurse with its
// depth: 256 KiB, which 100k levels of recursion of even a few bytes each
// would overflow, so an overflow kills the child with a signal instead of
// passing by luck on a large main stack. Under AddressSanitizer, whose
// frames are several times larger, the stack is 1 MiB: still far too small
// for 100k levels, but room for the bounded walks (up to the nesting cap)
// that the code does take.
#pragma once

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <functional>

namespace velstrand::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr size_t kSmallStackBytes = 1024 * 1024;
#else
inline constexpr size_t kSmallStackBytes = 256 * 1024;
#endif

// The exit code of `fn` run in the child; -1 when the child did not exit
// normally (a signal, such as the one of a stack overflow).
inline int run_in_small_stack_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) {
    struct Call {
      const std::function<int()>* fn;
      int code;
    } call{&fn, 2};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kSmallStackBytes);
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

}  // namespace velstrand::testing
