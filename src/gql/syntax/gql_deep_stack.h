// Running a deep walk of a GQL tree on a thread with a large stack. The
// parser and the semantic pass recurse once per level of the tree; its
// height is bounded (kGqlMaxNesting) but by more levels than a caller's
// thread can be assumed to have stack for, so a walk over a tree deeper than
// kGqlCallerStackNesting runs on a thread of its own and the caller waits.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include "util/result.h"

namespace velstrand::gql {

// The deepest tree a walk may take on the caller's own stack.
inline constexpr uint64_t kGqlCallerStackNesting = 48;

// Runs fn(arg) on a thread with a stack sized for kGqlMaxNesting levels and
// waits for it. Returns 0, or the error number of a thread that could not be
// made: fn did not run (the caller's stack is not assumed deep enough).
int run_gql_on_deep_stack(void (*fn)(void*), void* arg);

// The IoError of a deep walk whose thread could not start.
EngineError gql_deep_stack_error(int os_errno);

// `walk()` on the caller's stack when `height` is small, else on the deep one.
// An allocation that fails on the deep thread is rethrown on the caller's,
// where it fails the call as it would have on the caller's own stack; a
// deep thread that cannot start fails the walk with gql_deep_stack_error.
template <typename Walk>
auto run_gql_walk(uint64_t height, Walk&& walk) -> std::invoke_result_t<Walk&> {
  using R = std::invoke_result_t<Walk&>;
  if (height <= kGqlCallerStackNesting) return walk();
  using W = std::remove_reference_t<Walk>;
  struct Job {
    W* walk;
    std::optional<R> result;
    std::exception_ptr failure;
  } job{&walk, std::nullopt, nullptr};
  const int failed = run_gql_on_deep_stack([](void* p) {
    auto* j = static_cast<Job*>(p);
    try {
      j->result.emplace((*j->walk)());
    } catch (...) {
      j->failure = std::current_exception();
    }
  }, &job);
  if (failed != 0) return Err(gql_deep_stack_error(failed));
  if (job.failure) std::rethrow_exception(job.failure);
  return std::move(*job.result);
}

}  // namespace velstrand::gql
