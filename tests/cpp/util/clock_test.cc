/*
 * Compares now_millis() with a system_clock reading taken just before it, so the result may be
 * later but not earlier.
 */
#include "util/clock.h"

#include <gtest/gtest.h>

#include <chrono>

namespace velstrand {
namespace clock_test {

TEST(Clock, NowMillisIsWallClock) {
  auto expect = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  uint64_t now = now_millis();
  EXPECT_LE(static_cast<uint64_t>(expect), now);
  // Unsigned: an earlier now would wrap to a huge difference and fail here too.
  EXPECT_LT(now - static_cast<uint64_t>(expect), 60'000u);
}

}  // namespace clock_test
}  // namespace velstrand
