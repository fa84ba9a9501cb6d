// WalRuntime: the WAL writer of the mode in force and the generation ids.
#include "engine/runtime/wal_runtime.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "util/invariant.h"
#include "util/thread_storage.h"

namespace velstrand {

Result<void> WalRuntime::open_writer(Env& env, const std::string& dir, const WalSyncMode& mode) {
  WalWriter writer = VS_TRY(open_wal_generation(env, dir, active_generation_));
  const auto* gc = std::get_if<WalGroupCommit>(&mode);
  if (gc != nullptr) VS_TRY(validate_wal_sync_mode(mode));
  start_writer(mode, std::move(writer));
  if (gc == nullptr) return {};
  // A thread that cannot be started (resource limits) fails the open
  // instead of escaping as an exception.
  try {
    sync_thread_ = spawn_wal_sync_thread(group_, gc->interval_ms);
  } catch (const std::system_error& e) {
    return Err(thread_start_error("the WAL sync thread", e));
  }
  return {};
}

void WalRuntime::start_writer(const WalSyncMode& mode, WalWriter writer) {
  mode_ = mode;
  if (is_group_commit(mode)) {
    group_ = std::make_shared<GroupCommitState>(std::move(writer));
  } else {
    immediate_.emplace(std::move(writer));
  }
}

Result<void> WalRuntime::append(std::span<const SequencedWalOp> ops) {
  if (group_) {
    const auto* mode = std::get_if<WalGroupCommit>(&mode_);
    if (mode == nullptr) engine_invariant_failed("group-commit WAL state requires group-commit mode");
    return group_commit_append(*group_, mode->soft_trigger_bytes, mode->hard_cap_bytes, ops);
  }
  if (!immediate_) engine_invariant_failed("immediate WAL mode requires a WAL writer");
  return immediate_append(*immediate_, ops);
}

Result<void> WalRuntime::append_framed(std::span<const uint8_t> frames) {
  if (group_) {
    const auto* mode = std::get_if<WalGroupCommit>(&mode_);
    if (mode == nullptr) engine_invariant_failed("group-commit WAL state requires group-commit mode");
    return group_commit_append_framed(*group_, mode->soft_trigger_bytes, mode->hard_cap_bytes,
                                      frames);
  }
  if (!immediate_) engine_invariant_failed("immediate WAL mode requires a WAL writer");
  return immediate_append_framed(*immediate_, frames);
}

Result<void> WalRuntime::sync_group_commit() {
  if (group_) return group_commit_sync(*group_);
  return {};
}

Result<void> WalRuntime::make_durable() {
  if (group_) return group_commit_sync(*group_);
  if (!immediate_) engine_invariant_failed("immediate WAL mode requires a WAL writer");
  return immediate_->sync();
}

Result<void> WalRuntime::rotate_to(Env& env, const std::string& dir, uint64_t generation) {
  // An adopted prepared file is opened like any existing generation file:
  // its header is read and checked.
  if (group_) {
    std::unique_lock lock = lock_idle_group_commit(*group_);
    WalWriter next = VS_TRY(open_wal_generation(env, dir, generation));
    (void)group_->writer.close();
    group_->writer = std::move(next);
  } else {
    if (!immediate_) engine_invariant_failed("immediate WAL mode requires a WAL writer");
    WalWriter next = VS_TRY(open_wal_generation(env, dir, generation));
    (void)immediate_->close();
    immediate_ = std::move(next);
  }
  active_generation_ = generation;
  // The manifest the freeze wrote hands out the generation after this one
  // next (0 once the ids are used up, which raises nothing).
  next_generation_ = std::max(next_generation_, generation + 1);
  return {};
}

Result<void> WalRuntime::shut_down() {
  if (group_) return stop_wal_sync_thread(*group_, sync_thread_);
  if (immediate_) return immediate_->sync();
  return {};
}

void WalRuntime::stop_sync_thread() {
  if (group_ && sync_thread_) (void)stop_wal_sync_thread(*group_, sync_thread_);
}

}  // namespace velstrand
