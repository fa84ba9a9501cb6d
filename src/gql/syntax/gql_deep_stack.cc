#include "gql/syntax/gql_deep_stack.h"

#include <pthread.h>

#include <cstddef>

namespace velstrand::gql {

namespace {

constexpr size_t kDeepStackBytes = size_t{256} << 20;  // reserved, touched only as used

struct Thunk {
  void (*fn)(void*);
  void* arg;
};

void* run_thunk(void* p) {
  auto* t = static_cast<Thunk*>(p);
  t->fn(t->arg);
  return nullptr;
}

}  // namespace

void run_gql_on_deep_stack(void (*fn)(void*), void* arg) {
  Thunk thunk{fn, arg};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) == 0) {
    pthread_t thread;
    bool started = pthread_attr_setstacksize(&attr, kDeepStackBytes) == 0 &&
                   pthread_create(&thread, &attr, &run_thunk, &thunk) == 0;
    pthread_attr_destroy(&attr);
    if (started) {
      pthread_join(thread, nullptr);
      return;
    }
  }
  fn(arg);
}

}  // namespace velstrand::gql
