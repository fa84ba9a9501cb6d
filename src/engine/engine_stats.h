// Statistics of an open engine and the listing of its prune policies, both
// read from the runtime state under the runtime mutex (see runtime_read.h),
// never through the commit coordinator's queue.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/read/read_metadata_listings.h"
#include "util/result.h"

namespace velstrand {

class DatabaseEngine;

struct EngineStats {
  // GroupCommit: WAL bytes appended but not yet synced; 0 in Immediate mode.
  uint64_t pending_wal_bytes = 0;
  uint64_t segment_count = 0;
  // Tombstones of the active memtable only (ids whose newest write there is
  // a delete); frozen memtables and segments are not counted.
  uint64_t node_tombstone_count = 0;
  uint64_t edge_tombstone_count = 0;
  // Wall-clock milliseconds of the last installed compaction since open.
  std::optional<int64_t> last_compaction_ms;
  bool group_commit = false;
  uint64_t active_memtable_bytes = 0;
  uint64_t immutable_memtable_bytes = 0;
  uint64_t immutable_memtable_count = 0;
  // Frozen memtables whose background flush is in flight.
  uint64_t pending_flush_count = 0;
  uint64_t active_wal_generation_id = 0;
  // The smallest WAL generation a pending flush epoch still needs; the
  // active generation when none is pending.
  uint64_t oldest_retained_wal_generation_id = 0;
  // Packed components of the segments the open found whose payload digest
  // the background check has not verified yet.
  uint64_t unverified_component_count = 0;
  bool operator==(const EngineStats&) const = default;
};

// DatabaseClosed once close has begun.
Result<EngineStats> read_engine_stats(DatabaseEngine& engine);

// The stored policies in ascending byte order of name, each label resolved
// through the label-token registry (errors of list_prune_policies).
// DatabaseClosed once close has begun.
Result<std::vector<NamedPrunePolicy>> list_engine_prune_policies(DatabaseEngine& engine);

}  // namespace velstrand
