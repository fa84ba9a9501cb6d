// Crash tests run their crash in a child process: the child does its work
// and leaves with _exit (or is killed), as if the process had died, and the
// parent opens what it left.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace velstrand::testing {

// Runs `body` in a forked child; its return value is the exit status, 100
// when the child did not exit normally.
inline int run_child(const std::function<int()>& body) {
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

}  // namespace velstrand::testing
