// The read gate: counts the reads in progress and lets close wait until the
// last one has left. A read costs two atomic updates on the open path; the
// gate's mutex is taken only by close and by the last reader leaving a
// closing gate.
//
// Close sets the state to Closing and then waits under the mutex for the
// count to reach zero. enter() increments and re-checks the state, so once
// close has seen zero no new read can begin. The wake-up of the last reader
// is sent with the mutex held, so it cannot fall between close's test of the
// count and its sleep.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace velstrand {

enum class ReadGateState : uint8_t { Open = 0, Closing = 1, Closed = 2 };

class ReadGate {
 public:
  // True when the read may proceed; false (nothing counted) when the gate
  // is closing or closed.
  bool enter();
  // Ends one read that enter() admitted.
  void leave();

  void set_state(ReadGateState state) { state_.store(state, std::memory_order_seq_cst); }
  ReadGateState state() const { return state_.load(std::memory_order_seq_cst); }
  uint64_t active_reads() const { return active_.load(std::memory_order_seq_cst); }

  // Blocks until no read is active. Meant for close, after set_state(Closing).
  void wait_for_reads_to_finish();

 private:
  void wake_closer();

  std::atomic<ReadGateState> state_{ReadGateState::Open};
  // Lock order: ARCHITECTURE.md, 1 (a read's entry counted here).
  std::atomic<uint64_t> active_{0};
  // Used only by close's wait and by the wake-up of the last reader; a leaf.
  std::mutex mu_;
  std::condition_variable wake_;
};

}  // namespace velstrand
