// What an engine thread does when memory runs out where no caller can hear
// of it: the steps it should not leave undone, and the text of what its
// handler caught.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <new>
#include <string_view>
#include <thread>

namespace velstrand {

// How long such a step is tried again: long enough for memory a call gives
// back as it fails, short enough that a process whose memory stays taken
// goes on (each step says what it does without).
inline constexpr std::chrono::milliseconds kOutOfMemoryRetryBudget{2000};

// Runs `fn` until it returns without throwing std::bad_alloc, sleeping a
// little longer after each failure (at most a tenth of a second), for at
// most `budget`; true once it ran. For the small steps that one of the
// engine's own threads cannot hand to a caller, such as reporting that its
// work failed: the memory that work held was given back as it unwound, and
// what other threads give back lets the step go on.
template <typename F>
bool retry_while_out_of_memory(F&& fn, std::chrono::milliseconds budget = kOutOfMemoryRetryBudget) {
  const auto deadline = std::chrono::steady_clock::now() + budget;
  std::chrono::microseconds pause{100};
  for (;;) {
    try {
      fn();
      return true;
    } catch (const std::bad_alloc&) {
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(100));
  }
}

// The text of an exception, kept by its handler without allocating (a
// handler that allocated could throw again), cut where it does not fit, for
// the report made after the handler.
class ThrownText {
 public:
  void set(const char* text) {
    std::snprintf(buf_, sizeof buf_, "%s", text);
    set_ = true;
  }
  explicit operator bool() const { return set_; }
  std::string_view text() const { return buf_; }

 private:
  char buf_[256] = {};
  bool set_ = false;
};

}  // namespace velstrand
