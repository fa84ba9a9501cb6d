// The two WAL durability modes and the group-commit machinery.
#include "wal/wal_sync.h"
#include "util/thread_storage.h"

#include <chrono>
#include <cstdio>
#include <new>

#include <fmt/format.h>

namespace velstrand {

std::unique_lock<std::mutex> lock_idle_group_commit(GroupCommitState& state) {
  std::unique_lock lock(state.mu);
  state.wake.wait(lock, [&] { return !state.sync_in_flight; });
  return lock;
}

void request_wal_preparation(GroupCommitState& state, Env& env, const std::string& dir) {
  if (!env.allows_io_ahead()) return;
  std::lock_guard lock(state.mu);
  if (state.prepared || state.prepare_in_flight || state.prepare_requested) return;
  // Read by a preparation in flight without the mutex, so never changed.
  if (state.prepare_env == nullptr) {
    state.prepare_env = &env;
    state.prepare_dir = dir;
  }
  state.prepare_requested = true;
  state.wake.notify_all();
}

bool take_prepared_wal_file(GroupCommitState& state) {
  std::lock_guard lock(state.mu);
  // One in flight is not waited for (the rotation creates its file itself
  // rather than queue behind that fsync), and a request still to be answered
  // would make the file over under its taker.
  if (!state.prepared || state.prepare_in_flight || state.prepare_requested) return false;
  state.prepared = false;
  return true;
}

void give_back_prepared_wal_file(GroupCommitState& state) {
  std::lock_guard lock(state.mu);
  state.prepared = true;
}

Result<void> immediate_append(WalWriter& writer, std::span<const SequencedWalOp> ops) {
  const uint64_t before = writer.unsynced_bytes();
  VS_TRY(writer.append_batch(ops));
  // A failed flush or fsync drops this write's frames (and cuts the file
  // back), so a write reported as failed never reappears at replay.
  return writer.sync_keeping(before);
}

std::string wal_sync_latch_text(uint32_t count, const EngineError& last) {
  return fmt::format("WAL sync failed {} consecutive times, last error: {}", count, last.to_string());
}

namespace {

EngineError latched(const std::string& text) { return EngineError::wal_sync_failed(text); }

}  // namespace

namespace {

// The group-commit append around `append`, which appends the write's
// frames to the writer and returns their size.
template <typename Append>
Result<void> group_commit_append_with(GroupCommitState& state, uint64_t soft_trigger_bytes,
                                      uint64_t hard_cap_bytes, Append append) {
  std::unique_lock lock(state.mu);
  if (state.last_error) return Err(latched(*state.last_error));
  // The cap is tested before appending, so one append may pass it; only the
  // next one waits.
  while (state.pending_bytes >= hard_cap_bytes) {
    state.wake.wait(lock);
    if (state.last_error) return Err(latched(*state.last_error));
  }
  uint64_t n = VS_TRY(append(state.writer));
  state.pending_bytes += n;
  if (state.pending_bytes >= soft_trigger_bytes) {
    state.sync_requested = true;
    state.wake.notify_all();
  }
  return {};
}

}  // namespace

Result<void> group_commit_append(GroupCommitState& state, uint64_t soft_trigger_bytes,
                                 uint64_t hard_cap_bytes, std::span<const SequencedWalOp> ops) {
  return group_commit_append_with(state, soft_trigger_bytes, hard_cap_bytes,
                                  [&](WalWriter& w) { return w.append_batch(ops, WalSpill::kAtSync); });
}

Result<void> group_commit_append_framed(GroupCommitState& state, uint64_t soft_trigger_bytes,
                                        uint64_t hard_cap_bytes, std::span<const uint8_t> frames) {
  return group_commit_append_with(state, soft_trigger_bytes, hard_cap_bytes,
                                  [&](WalWriter& w) { return w.append_framed(frames, WalSpill::kAtSync); });
}

Result<void> immediate_append_framed(WalWriter& writer, std::span<const uint8_t> frames) {
  const uint64_t before = writer.unsynced_bytes();
  VS_TRY(writer.append_framed(frames));
  return writer.sync_keeping(before);
}

Result<void> group_commit_sync(GroupCommitState& state) {
  std::unique_lock lock = lock_idle_group_commit(state);
  if (state.last_error) return Err(latched(*state.last_error));
  if (state.pending_bytes == 0) return {};
  VS_TRY(state.writer.sync());
  state.pending_bytes = 0;
  state.consecutive_failures = 0;
  state.wake.notify_all();
  return {};
}

uint64_t pending_wal_bytes(GroupCommitState& state) {
  std::lock_guard lock(state.mu);
  return state.pending_bytes;
}

namespace {

// Waits at most `interval_ms` from now on the monotonic clock; a deadline
// that cannot be represented means waiting without a limit.
void wait_one_interval(GroupCommitState& state, std::unique_lock<std::mutex>& lock,
                       uint64_t interval_ms) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now);
  if (interval_ms >= static_cast<uint64_t>(room.count())) {
    state.wake.wait(lock);
    return;
  }
  state.wake.wait_until(lock, now + std::chrono::milliseconds(interval_ms));
}

// One sync of the sync thread. Appends go on while the file is written and
// fsynced; those bytes stay pending for the next round. On failure every
// unsynced byte stays pending, in order.
Result<void> sync_letting_appends_go_on(GroupCommitState& state,
                                        std::unique_lock<std::mutex>& lock) {
  VS_TRY(state.writer.begin_sync());
  state.sync_in_flight = true;
  lock.unlock();
  Result<void> written = state.writer.write_in_flight();
  lock.lock();
  state.sync_in_flight = false;
  Result<void> r = state.writer.end_sync(std::move(written));
  state.pending_bytes = state.writer.unsynced_bytes();
  // Wakes the writers at the hard cap and whoever waits for an idle writer.
  state.wake.notify_all();
  return r;
}

// Makes the requested prepared file. Syncs asked for meanwhile are looked
// at by the next round before it waits.
void prepare_letting_appends_go_on(GroupCommitState& state, std::unique_lock<std::mutex>& lock) {
  state.prepare_requested = false;
  state.prepare_in_flight = true;
  state.prepare_started = true;
  lock.unlock();
  const bool made = prepare_wal_file(*state.prepare_env, state.prepare_dir).has_value();
  lock.lock();
  state.prepare_in_flight = false;
  state.prepared = made;
}

// Counts a failed sync, reports it and, at the limit, latches the state;
// true when latched. Memory may be what ran out, so when the texts cannot be
// made (or stderr refuses the line) the report says so in a line that needs
// none, and the latch takes the text made ready at open.
bool count_sync_failure(GroupCommitState& state, const EngineError& error) noexcept {
  const uint32_t count = ++state.consecutive_failures;
  const bool last = count >= kWalSyncFailureLimit;
  bool reported = false;
  try {
    fmt::print(stderr, "WAL sync error ({}/{}): {}\n", count, kWalSyncFailureLimit, error.to_string());
    reported = true;
    if (last) state.last_error = wal_sync_latch_text(count, error);
  } catch (...) {
    if (!reported) {
      std::fprintf(stderr, "WAL sync error (%u/%u): out of memory\n", count, kWalSyncFailureLimit);
    }
    if (last) state.last_error = std::move(state.out_of_memory_latch);
  }
  return last;
}

}  // namespace

void run_wal_sync_thread(GroupCommitState& state, uint64_t interval_ms) {
  // The mutex is released only inside the wait and while a sync is in
  // flight; a broadcast sent then reaches nobody, which is why a stop and a
  // soft-trigger request leave a flag that is looked at before waiting.
  std::unique_lock lock(state.mu);
  for (;;) {
    // A timeout, a broadcast and a spurious wake-up are treated alike. A stop
    // requested before this thread first took the mutex sent its broadcast
    // to nobody, so it is looked at before waiting, not only after.
    if (!state.shutdown && !state.sync_requested && !state.prepare_requested) {
      wait_one_interval(state, lock, interval_ms);
    }
    // Answered by this round, whether bytes are still pending or an explicit
    // sync took them meanwhile.
    state.sync_requested = false;
    if (state.pending_bytes > 0) {
      auto r = sync_letting_appends_go_on(state, lock);
      if (r) {
        state.consecutive_failures = 0;
      } else {
        if (count_sync_failure(state, r.error())) {
          state.wake.notify_all();
          return;
        }
      }
    }
    // Checked only after the pending bytes were synced, so the wake-up of a
    // stop request performs the final sync here.
    if (state.shutdown) return;
    if (state.prepare_requested) prepare_letting_appends_go_on(state, lock);
  }
}

std::thread spawn_wal_sync_thread(std::shared_ptr<GroupCommitState> state, uint64_t interval_ms) {
  return start_thread([state = std::move(state), interval_ms] {
    try {
      run_wal_sync_thread(*state, interval_ms);
    } catch (...) {
      std::lock_guard lock(state->mu);
      state->thread_failed = true;
    }
  });
}

Result<void> stop_wal_sync_thread(GroupCommitState& state, std::optional<std::thread>& handle) {
  {
    std::lock_guard lock(state.mu);
    state.shutdown = true;
    state.wake.notify_all();
  }
  if (handle) {
    if (handle->joinable()) handle->join();
    handle.reset();
    bool failed;
    {
      std::lock_guard lock(state.mu);
      failed = state.thread_failed;
    }
    if (failed) fmt::print(stderr, "WAL sync thread panicked during shutdown\n");
  }
  {
    // Nothing makes the file once the thread has ended. One left by a crash
    // goes with the next open's clean-up.
    std::lock_guard lock(state.mu);
    if (state.prepare_started && !state.prepare_in_flight) {
      (void)state.prepare_env->remove_file(prepared_wal_path(state.prepare_dir));
      state.prepare_started = false;
      state.prepared = false;
    }
  }
  // Attempted even with an error latched; the latch and the failure count are
  // neither read nor changed here.
  std::unique_lock lock = lock_idle_group_commit(state);
  if (state.pending_bytes > 0) {
    VS_TRY(state.writer.sync());
    state.pending_bytes = 0;
  }
  return {};
}

}  // namespace velstrand
