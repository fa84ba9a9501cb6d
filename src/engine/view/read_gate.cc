// The read gate: counts the reads in progress and lets close wait until the
// last one has left.
#include "engine/view/read_gate.h"

namespace velstrand {

bool ReadGate::enter() {
  if (state() != ReadGateState::Open) return false;
  active_.fetch_add(1, std::memory_order_seq_cst);
  if (state() != ReadGateState::Open) {
    leave();
    return false;
  }
  return true;
}

void ReadGate::leave() {
  uint64_t before = active_.fetch_sub(1, std::memory_order_seq_cst);
  if (before == 1 && state() == ReadGateState::Closing) wake_closer();
}

void ReadGate::wake_closer() {
  std::lock_guard lock(mu_);
  wake_.notify_all();
}

void ReadGate::wait_for_reads_to_finish() {
  if (active_reads() == 0) return;
  std::unique_lock lock(mu_);
  wake_.wait(lock, [&] { return active_reads() == 0; });
}

}  // namespace velstrand
