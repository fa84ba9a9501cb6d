// Steps an engine thread must not leave undone when memory runs out.
#pragma once

#include <algorithm>
#include <chrono>
#include <new>
#include <thread>

namespace velstrand {

// Runs `fn` until it returns without throwing std::bad_alloc, sleeping a
// little longer after each failure (at most a tenth of a second). For the
// small steps that one of the engine's own threads cannot hand to a caller
// and must not skip, such as reporting that its work failed: the memory
// that work held was given back as it unwound, and what other threads give
// back lets the step go on.
template <typename F>
decltype(auto) retry_until_memory(F&& fn) {
  std::chrono::microseconds pause{100};
  for (;;) {
    try {
      return fn();
    } catch (const std::bad_alloc&) {
    }
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace velstrand
