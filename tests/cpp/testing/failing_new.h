// Fails chosen allocations of the global operator new, for tests of what a
// path does when memory runs out at its Nth allocation. Every test program
// links the replacement (failing_new.cc); it does nothing until armed, so the
// tests that never arm it are unaffected.
//
// Allocations are counted from 1 after arming: with `FailAllocations{n}` the
// n-th allocation (and the `count - 1` after it) throws std::bad_alloc, or
// returns nullptr for the nothrow forms. `Threads::Armer` counts only the
// allocations of the thread that armed it; `Threads::All` counts every thread's
// (engine threads included), in the order they reach the counter.
#pragma once

#include <cstdint>
#include <limits>

namespace velstrand::testing {

class FailAllocations {
 public:
  enum class Threads : uint8_t { Armer, All };
  static constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();

  explicit FailAllocations(uint64_t nth, uint64_t count = 1, Threads threads = Threads::Armer);
  ~FailAllocations();  // disarms
  FailAllocations(const FailAllocations&) = delete;
  FailAllocations& operator=(const FailAllocations&) = delete;

  // Allocations counted since arming, and how many of them were failed.
  uint64_t counted() const;
  uint64_t failed() const;
  void disarm();
};

// Runs `body(n)` with the n-th allocation of the arming thread failing (and
// `count - 1` more after it), for n = 1, 2, ... until a run fails none, and
// returns the number of runs that did fail one. `body` checks what a failed
// run left; it must not arm a FailAllocations itself.
template <typename Body>
uint64_t for_each_failed_allocation(Body&& body, uint64_t count = 1,
                                    FailAllocations::Threads threads = FailAllocations::Threads::Armer,
                                    uint64_t max_runs = 100000) {
  for (uint64_t n = 1; n <= max_runs; ++n) {
    bool failed_one = false;
    {
      FailAllocations fail(n, count, threads);
      body(n);
      failed_one = fail.failed() > 0;
    }
    if (!failed_one) return n - 1;
  }
  return max_runs;
}

}  // namespace velstrand::testing
