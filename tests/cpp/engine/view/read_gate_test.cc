#include "engine/view/read_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velstrand {
namespace read_gate_test {

TEST(ReadGate, CloseWaitsForReadsAndRefusesNewOnes) {
  ReadGate gate;
  ASSERT_TRUE(gate.enter());
  gate.set_state(ReadGateState::Closing);
  EXPECT_FALSE(gate.enter());
  std::atomic<bool> waited{false};
  std::thread closer([&] {
    gate.wait_for_reads_to_finish();
    waited = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(waited);
  gate.leave();
  closer.join();
  EXPECT_EQ(gate.active_reads(), 0u);
}

// Many short reads race a close: close must never miss the last leave
// (which would hang this test) and no read may be admitted after it.
TEST(ReadGate, RacingReadsNeverHangClose) {
  for (int round = 0; round < 200; ++round) {
    ReadGate gate;
    std::atomic<bool> stop{false};
    std::atomic<int> admitted_after_close{0};
    std::atomic<bool> closed_seen{false};
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) {
      readers.emplace_back([&] {
        while (!stop) {
          if (gate.enter()) {
            if (closed_seen) ++admitted_after_close;
            gate.leave();
          }
        }
      });
    }
    gate.set_state(ReadGateState::Closing);
    gate.wait_for_reads_to_finish();
    closed_seen = true;
    std::this_thread::yield();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(admitted_after_close.load(), 0);
  }
}

}  // namespace read_gate_test
}  // namespace velstrand
