// What survives a fork() of a process that has the engine loaded.
//
// A child made by fork() gets a copy of the parent's memory but only the
// thread that called fork. An engine opened before the fork lives on in the
// child as a copy whose threads (the commit coordinator, the WAL sync
// thread, the background workers) do not exist there, and a mutex one of
// them held at the moment of the fork stays locked in the child for good.
// Waiting on such an engine would block forever, and shutting it down would
// join threads that are not there, rewrite the parent's manifest and drop
// the parent's directory lock (a flock lock belongs to the open file, which
// the child shares). So the engine records the process that opened it;
// every entry point refuses to work in another process, and an engine
// reached from another process is never shut down or freed there: the copy
// stays untouched until the child exits.
//
// Process-wide mutexes that engine threads take (registered extensions and the
// like) are ForkSafeMutex: a fork waits until no other thread holds them,
// so a child can open and use a database of its own.
#pragma once

#include <sys/types.h>

#include <mutex>

#include "util/engine_error.h"

namespace velstrand {

// getpid(), without a system call: cached, and brought up to date in the
// child of every fork() by a handler registered on the first call.
pid_t current_process_id();

// InvalidOperation "database opened in process {owner} cannot be used in
// process {current} after fork".
EngineError used_after_fork_error(pid_t owner);

// A mutex with static storage duration that fork() never copies while it is
// held: the fork's prepare step takes every ForkSafeMutex (in construction
// order, so none may be held while taking another) and both processes
// release them afterwards. Construct only at namespace scope (registration
// runs during static initialisation and cannot be undone).
class ForkSafeMutex {
 public:
  ForkSafeMutex();
  ForkSafeMutex(const ForkSafeMutex&) = delete;
  ForkSafeMutex& operator=(const ForkSafeMutex&) = delete;

  void lock() { mu_.lock(); }
  void unlock() { mu_.unlock(); }

 private:
  std::mutex mu_;
};

}  // namespace velstrand
