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

namespace velstrand::gql {

// The deepest tree a walk may take on the caller's own stack.
inline constexpr uint64_t kGqlCallerStackNesting = 48;

// Runs fn(arg) on a thread with a stack sized for kGqlMaxNesting levels and
// waits for it; runs it on the caller's thread when no such thread can be
// made (the walks still stop at their bound there).
void run_gql_on_deep_stack(void (*fn)(void*), void* arg);

// `walk()` on the caller's stack when `height` is small, else on the deep one.
// An allocation that fails on the deep thread is rethrown on the caller's,
// where it fails the call as it would have on the caller's own stack.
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
  run_gql_on_deep_stack([](void* p) {
    auto* j = static_cast<Job*>(p);
    try {
      j->result.emplace((*j->walk)());
    } catch (...) {
      j->failure = std::current_exception();
    }
  }, &job);
  if (job.failure) std::rethrow_exception(job.failure);
  return std::move(*job.result);
}

}  // namespace velstrand::gql
