// WalRuntime: the WAL writer of the mode in force and the generation ids.
// In Immediate mode the writer itself; in GroupCommit mode the state shared
// with the WAL sync thread, and that thread's handle (joined by close).
// Coordinator only (runtime mutex held, or open and close with no
// coordinator); the sync thread reaches the group-commit state under its own
// mutex (ARCHITECTURE.md, lock order 6).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "engine/db_options.h"
#include "util/env.h"
#include "util/non_copyable.h"
#include "util/result.h"
#include "wal/wal_sync.h"
#include "wal/wal_writer.h"

namespace velstrand {

class WalRuntime : NonCopyable {
 public:
  // Open: the generation being appended to and the next one to hand out,
  // as the manifest records them.
  void start_at(uint64_t active_generation, uint64_t next_generation) {
    active_generation_ = active_generation;
    next_generation_ = next_generation;
  }
  // Open: opens the active generation's file for appending in `mode`; in
  // GroupCommit mode starts the sync thread.
  Result<void> open_writer(Env& env, const std::string& dir, const WalSyncMode& mode);
  // `writer`, of the active generation, appended to in `mode`, with no
  // sync thread (open_writer starts one).
  void start_writer(const WalSyncMode& mode, WalWriter writer);

  uint64_t active_generation() const { return active_generation_; }
  uint64_t next_generation() const { return next_generation_; }
  bool group_commit() const { return is_group_commit(mode_); }
  // The state shared with the sync thread; null in Immediate mode.
  GroupCommitState* group_state() const { return group_.get(); }
  // GroupCommit mode: the bytes appended and not yet synced; else 0.
  uint64_t pending_bytes() const { return group_ ? pending_wal_bytes(*group_) : 0; }

  // The write path's entries: ops as frames, or frames already encoded.
  Result<void> append(std::span<const SequencedWalOp> ops);
  Result<void> append_framed(std::span<const uint8_t> frames);

  // GroupCommit mode: makes everything appended durable (WalSyncFailed when
  // an error is latched). Nothing in Immediate mode, whose appends are
  // durable when they return.
  Result<void> sync_group_commit();
  // Everything appended becomes durable, in either mode.
  Result<void> make_durable();

  // The freeze's rotation, once the manifest names `generation` active:
  // the generation's file replaces the writer (synced before, nothing
  // appended since, so closing the old one loses nothing), becomes the
  // active generation, and the next one is raised past it. On failure
  // nothing changes and appends go on to the old generation.
  Result<void> rotate_to(Env& env, const std::string& dir, uint64_t generation);

  // Close: stops and joins the sync thread after its last sync
  // (GroupCommit), or syncs the writer (Immediate).
  Result<void> shut_down();
  // A runtime released without close (a failed open): stops the sync
  // thread, its error dropped.
  void stop_sync_thread();

 private:
  WalSyncMode mode_;
  std::optional<WalWriter> immediate_;
  std::shared_ptr<GroupCommitState> group_;
  std::optional<std::thread> sync_thread_;
  uint64_t active_generation_ = 0;
  uint64_t next_generation_ = 0;
};

}  // namespace velstrand
