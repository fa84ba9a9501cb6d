// DbOptions: the options of one open database, fixed for the life of the
// engine. Built by the binding from the keyword options of open; the engine
// reads it and never changes it.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "core/records.h"
#include "util/result.h"

namespace velstrand {

inline constexpr uint64_t kDefaultGroupCommitIntervalMs = 50;
inline constexpr uint64_t kGroupCommitSoftTriggerBytes = 2 * 1024 * 1024;
inline constexpr uint64_t kGroupCommitHardCapBytes = 16 * 1024 * 1024;
inline constexpr uint64_t kDefaultMemtableFlushThreshold = 128ull * 1024 * 1024;
inline constexpr uint32_t kDefaultCompactAfterNFlushes = 4;
inline constexpr uint64_t kDefaultMemtableHardCapBytes = 512ull * 1024 * 1024;
inline constexpr uint64_t kDefaultMaxImmutableMemtables = 4;

// Every write is flushed and fsynced before it is applied and acknowledged.
struct WalImmediate {
  bool operator==(const WalImmediate&) const = default;
};

// Writes are acknowledged once buffered; the WAL sync thread syncs every
// interval_ms, or sooner once soft_trigger_bytes are pending, and writers
// wait while hard_cap_bytes are pending.
struct WalGroupCommit {
  uint64_t interval_ms = kDefaultGroupCommitIntervalMs;
  uint64_t soft_trigger_bytes = kGroupCommitSoftTriggerBytes;
  uint64_t hard_cap_bytes = kGroupCommitHardCapBytes;
  bool operator==(const WalGroupCommit&) const = default;
};

using WalSyncMode = std::variant<WalImmediate, WalGroupCommit>;

inline bool is_group_commit(const WalSyncMode& mode) {
  return std::holds_alternative<WalGroupCommit>(mode);
}

struct DbOptions {
  bool create_if_missing = true;
  bool edge_uniqueness = false;
  // 0 turns automatic freezing off.
  uint64_t memtable_flush_threshold = kDefaultMemtableFlushThreshold;
  // 0 turns automatic compaction off.
  uint32_t compact_after_n_flushes = kDefaultCompactAfterNFlushes;
  WalSyncMode wal_sync_mode = WalGroupCommit{};
  // Back-pressure limits; 0 means no limit.
  uint64_t memtable_hard_cap_bytes = kDefaultMemtableHardCapBytes;
  uint64_t max_immutable_memtables = kDefaultMaxImmutableMemtables;
  // None: the options request no dense vectors (a configuration already in
  // the manifest stays in force).
  std::optional<DenseVectorConfig> dense_vector;
};

// Checks the group-commit values in the order open reports them; Immediate
// always passes. InvalidOperation with the "GroupCommit ..." texts.
Result<void> validate_wal_sync_mode(const WalSyncMode& mode);

}  // namespace velstrand
