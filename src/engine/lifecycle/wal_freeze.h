// Memtable freeze and WAL rotation: the active memtable becomes a frozen
// memtable awaiting flush, its generation a flush epoch listed in the
// manifest, and a new generation with a fresh memtable takes over.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "degree/degree_cache.h"
#include "engine/runtime/manifest_runtime.h"
#include "engine/runtime/memtable_set.h"
#include "engine/runtime/wal_runtime.h"
#include "manifest/manifest_publish.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable.h"
#include "util/env.h"
#include "util/result.h"
#include "wal/wal_sync.h"
#include "wal/wal_writer.h"

namespace velstrand {

// The parts of the engine runtime the freeze reads and changes. The caller
// holds the runtime exclusively for the whole call, so nothing is appended
// meanwhile.
struct WalFreezeState {
  Env& env;
  const std::string& dir;
  // The writer of the mode in force and the active generation, rotated to
  // the new one.
  WalRuntime& wal;
  // The active generation is swapped for a fresh one.
  MemtableSet& memtables;
  // Sequences: the published one is raised to the last-used one first.
  EngineSeq last_used_seq = 0;
  std::atomic<uint64_t>& published_seq;
  // The runtime's id counters (next ids to hand out).
  NodeId next_node_id = 0;
  EdgeId next_edge_id = 0;
  // The runtime's manifest: its mutex serialises the read-modify-write, and
  // the written manifest becomes its copy.
  ManifestRuntime& manifest;
  // Copies the label-token registry into a manifest state (under the
  // registry's read lock).
  LabelTokenSync sync_label_tokens;
  // Registers every declared secondary index on the fresh memtable; may be
  // empty when none is declared.
  std::function<void(Memtable&)> register_index_declarations;
};

// Freezes a non-empty active memtable; nothing (and success) when it is
// empty. In order: makes the WAL durable (GroupCommit: WalSyncFailed when an
// error is latched; a failed flush or fsync is IoError and not counted
// towards the latch); publishes the manifest with the active generation
// listed as a FrozenPendingFlush epoch and the next generation from the
// manifest on disk made active; opens that generation's file; swaps in a
// fresh memtable and degree cache.
//
// In GroupCommit mode with an Env that lets file work move ahead
// (Env::allows_io_ahead) the device flushes are shared: the manifest's tmp
// file is written and fsynced beside the final sync (only manifest.current
// changes after it, and a failed sync removes the tmp file again), and the
// new generation's file is the one the sync thread prepared, renamed with the
// manifest's renames under the same directory fsync; a freeze that finds
// none ready creates the file as otherwise, and asks for the next one.
//
// On failure before the manifest is written nothing changes. When the new
// file cannot be opened after the manifest was written, the runtime keeps
// appending to the old generation (a reopen replays it as a frozen epoch);
// a later freeze lists that epoch only once.
//
// The frozen memtable comes back not in flight; the caller puts it at the
// front of the frozen list (newest first) and adds its size to the frozen
// total.
Result<std::optional<ImmutableMemtable>> freeze_active_memtable(WalFreezeState& state);

}  // namespace velstrand
