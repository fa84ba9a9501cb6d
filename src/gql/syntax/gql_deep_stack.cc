/*
 * Runs one callback on a new pthread with a large stack and blocks until it ends, which is why the
 * Thunk can live on the caller's stack. Setup failures come back as error numbers, and
 * gql_deep_stack_error turns such a number into an engine error.
 */
#include "gql/syntax/gql_deep_stack.h"

#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include <fmt/format.h>

#include "util/result.h"
#include "util/thread_storage.h"

namespace velstrand::gql {

namespace {

constexpr size_t kDeepStackBytes = size_t{256} << 20;  // reserved, touched only as used

struct Thunk {
  void (*fn)(void*);
  void* arg;
  bool no_memory = false;
};

void* run_thunk(void* p) {
  auto* t = static_cast<Thunk*>(p);
  // Claimed before fn runs: on failure fn is skipped and the caller gets ENOMEM.
  if (!claim_thread_local_storage()) {
    t->no_memory = true;
    return nullptr;
  }
  t->fn(t->arg);
  return nullptr;
}

}  // namespace

int run_gql_on_deep_stack(void (*fn)(void*), void* arg) {
  Thunk thunk{fn, arg, false};
  pthread_attr_t attr;
  if (int e = pthread_attr_init(&attr); e != 0) return e;
  pthread_t thread;
  int e = pthread_attr_setstacksize(&attr, kDeepStackBytes);
  if (e == 0) e = pthread_create(&thread, &attr, &run_thunk, &thunk);
  pthread_attr_destroy(&attr);
  if (e != 0) return e;
  // Joining also makes the worker's write to no_memory visible to the read below.
  pthread_join(thread, nullptr);
  return thunk.no_memory ? ENOMEM : 0;
}

EngineError gql_deep_stack_error(int os_errno) {
  return EngineError::io_message(fmt::format("cannot start the thread for a statement nested deeper than {} levels: {}",
                                             kGqlCallerStackNesting, std::strerror(os_errno)));
}

}  // namespace velstrand::gql
