// The two WAL durability modes and the group-commit machinery: the shared
// GroupCommitState, the appends and syncs of both modes, and the WAL sync
// thread with its failure latch.
//
// Immediate: a write is appended, flushed and fsynced before it is applied
// and acknowledged. GroupCommit: a write is acknowledged once its frames are
// buffered; the WAL sync thread flushes and fsyncs every interval (earlier
// when pending bytes reach the soft trigger), and writers wait before
// appending while pending bytes are at or above the hard cap.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "util/result.h"
#include "wal/wal_writer.h"

namespace velstrand {

// The sync thread gives up on the fifth consecutive failed sync. (The mode
// itself, WalSyncMode with its thresholds and their checks, belongs to the
// database options.)
inline constexpr uint32_t kWalSyncFailureLimit = 5;

// The text the sync thread latches after `count` consecutive failures, the
// last of them `last`.
std::string wal_sync_latch_text(uint32_t count, const EngineError& last);

// Shared (reference-counted) by the engine runtime and the WAL sync thread.
struct GroupCommitState {
  explicit GroupCommitState(WalWriter w) : writer(std::move(w)) {}

  // Guards every field below, and is held for every append to `writer` and
  // every flush and fsync of it but the sync thread's: that one lets the
  // mutex go while its bytes are written and fsynced (see
  // WalWriter::begin_sync), with sync_in_flight set. The WAL sync thread
  // takes no other engine lock.
  // Lock order: ARCHITECTURE.md, 6 (group-commit mutex).
  std::mutex mu;
  // The only wake-up channel, used both ways (appenders and stop wake the
  // sync thread; the sync thread wakes appenders waiting at the hard cap
  // and callers waiting for its sync to end). Every notification is a
  // broadcast.
  std::condition_variable wake;

  WalWriter writer;
  // Set once by the sync thread when it gives up; never cleared.
  std::optional<std::string> last_error;
  // The latch text for a last failure whose own text cannot be made for
  // want of memory: made with the state, so latching allocates nothing.
  std::string out_of_memory_latch =
      wal_sync_latch_text(kWalSyncFailureLimit, EngineError::out_of_memory());
  // Frame bytes appended since the last successful sync.
  uint64_t pending_bytes = 0;
  uint32_t consecutive_failures = 0;
  // The sync thread's sync is writing the file without the mutex; whoever
  // else reaches the file or replaces the writer waits for it to end
  // (lock_idle_group_commit).
  bool sync_in_flight = false;
  // An appender reached the soft trigger: the sync thread syncs before it
  // waits again, even when the broadcast came while it was writing.
  bool sync_requested = false;
  bool shutdown = false;
  // Set by the sync thread's wrapper when its body ended abnormally.
  bool thread_failed = false;

  // The next generation's file made ahead (prepare_wal_file) by the sync
  // thread, with the mutex let go, between its syncs; only when the Env
  // allows it (request_wal_preparation). Its Env and directory are set by
  // the first request.
  Env* prepare_env = nullptr;
  std::string prepare_dir;
  bool prepare_requested = false;
  bool prepare_in_flight = false;
  // The prepared file is complete and nobody has taken it.
  bool prepared = false;
  // A preparation ran since the state was built: the file may be on disk.
  bool prepare_started = false;
};

// Takes the mutex once no sync of the sync thread is in flight, so the
// holder may sync, close or replace the writer.
std::unique_lock<std::mutex> lock_idle_group_commit(GroupCommitState& state);

// Asks the sync thread to make the next generation's file ahead, unless the
// Env does not allow that (Env::allows_io_ahead), or a prepared file is
// ready, being made or asked for already. A failed preparation is nobody's
// error: the next rotation then creates its file itself.
void request_wal_preparation(GroupCommitState& state, Env& env, const std::string& dir);

// True when a prepared file is complete: it is then the caller's, to rename
// to the new generation's name, or to give back unused, and the caller makes
// no request until it is done with it.
bool take_prepared_wal_file(GroupCommitState& state);
void give_back_prepared_wal_file(GroupCommitState& state);

// Immediate mode: appends the write's frames (one operation plainly, two or
// more as one atomic batch), then flushes and fsyncs. On any error the write
// must not be applied or acknowledged; it is not in the log either, unless the
// error says that the outcome is unknown (a failed undo, see WalWriter).
Result<void> immediate_append(WalWriter& writer, std::span<const SequencedWalOp> ops);

// GroupCommit mode: fails with WalSyncFailed when an error is latched; waits
// while pending bytes are at or above `hard_cap_bytes`; appends the frames
// (one operation plainly, two or more as an atomic batch) and wakes the sync
// thread when pending bytes reach `soft_trigger_bytes`. On an append error the
// write is not in the log and pending_bytes is unchanged.
Result<void> group_commit_append(GroupCommitState& state, uint64_t soft_trigger_bytes,
                                 uint64_t hard_cap_bytes, std::span<const SequencedWalOp> ops);

// The same two appends for a write framed ahead (see
// WalWriter::append_framed): `frames` holds every frame the write logs.
Result<void> immediate_append_framed(WalWriter& writer, std::span<const uint8_t> frames);
Result<void> group_commit_append_framed(GroupCommitState& state, uint64_t soft_trigger_bytes,
                                        uint64_t hard_cap_bytes, std::span<const uint8_t> frames);

// The explicit sync of GroupCommit mode: WalSyncFailed when latched; nothing
// when no byte is pending; else flush and fsync (a failure is IoError and is
// not counted towards the latch; it says when the pending writes may already
// be in the file although the sync failed).
Result<void> group_commit_sync(GroupCommitState& state);

uint64_t pending_wal_bytes(GroupCommitState& state);

// Starts the WAL sync thread (unnamed) over `state`. Called once at open in
// GroupCommit mode; the caller keeps the handle and joins it with
// stop_wal_sync_thread.
std::thread spawn_wal_sync_thread(std::shared_ptr<GroupCommitState> state, uint64_t interval_ms);

// The sync thread's body. Each round waits up to `interval_ms` on `wake`
// (unless an appender asked for a sync or a preparation was asked for
// meanwhile), then syncs when bytes are pending, with the mutex let go while
// the file is written and fsynced, then makes a requested prepared file, with
// the mutex let go too. A failed sync prints
// "WAL sync error ({}/{}): {}" to stderr; the fifth consecutive one latches
// last_error and ends the thread. Ends after a round that finds `shutdown`.
// A failure, out of memory included, leaves it as a value: reporting and
// latching need no allocation that could fail.
void run_wal_sync_thread(GroupCommitState& state, uint64_t interval_ms);

// Stops the sync thread (sets shutdown, wakes it, joins the handle if any,
// leaving it empty), removes a prepared file nobody took, then syncs whatever
// is still pending, even when an error is latched. A failure of that final
// sync is IoError.
Result<void> stop_wal_sync_thread(GroupCommitState& state, std::optional<std::thread>& handle);

}  // namespace velstrand
