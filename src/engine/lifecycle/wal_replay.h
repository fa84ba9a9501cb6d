// WAL replay at open: one generation file read back into a fresh memtable
// and degree cache, and the cut of the active file back to its trusted
// prefix.
//
// Replay tolerates a torn or corrupt tail: it stops at the first frame that
// cannot be trusted and keeps everything before it, dropping an atomic batch
// whose commit marker is missing. It fails only for damage that cannot be a
// torn tail: an unreadable header, an I/O error anywhere in the file (an
// IoError naming the file and offset: a failed read is never taken for the
// end of the log), a well-formed data frame outside a batch that does not
// decode, a kept record whose sequence, node id or edge id is 2^64-1, or a
// logged operation that contradicts the label catalogue. Nothing is written
// while replaying.
//
// Order at open: the generation of each frozen, not yet flushed epoch, in
// ascending generation order, each into its own frozen memtable (older
// frozen memtables as sources), then the active generation with every frozen
// memtable as a source; then truncate_active_wal with the active replay's
// valid_len. One registry and one max_seq are threaded through all of them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "degree/degree_cache.h"
#include "engine/engine_runtime.h"
#include "memtable/memtable.h"
#include "util/env.h"
#include "util/result.h"
#include "engine/write/wal_engine_state.h"
#include "wal/wal_format.h"

namespace velstrand {

// Older sources that replay asks for the previous state of replayed edges
// (previous_edge_state, with the memtable being replayed into as the
// newest source).
struct ReplaySources {
  std::span<const ImmutableMemtable> frozen;      // newest first
  std::span<const SegmentReaderHandle> segments;  // newest first
};

struct ReplayedGeneration {
  MemtableHandle memtable;
  DegreeCache degree_cache;
  // Bytes of the trusted prefix: 0 for an absent or empty file, else the
  // header plus every frame up to the last kept data frame outside a batch
  // or the last kept commit marker.
  uint64_t valid_len = 0;
  // The highest node and edge ids the applied operations wrote (deletions
  // included), for the id counters at open.
  std::optional<NodeId> max_node_id;
  std::optional<EdgeId> max_edge_id;
  // Where the frame that stopped the scan starts, when one did (the scan
  // did not read to the end of the file): see keep_damaged_wal_tail.
  std::optional<uint64_t> stop_offset;
};

// Replays one generation into a fresh memtable. `max_seq` is raised to the
// highest applied sequence (batch markers do not count). Only an absent file
// counts as an empty generation; any other failure to examine it is IoError.
Result<ReplayedGeneration> replay_wal_generation(Env& env, const std::string& dir,
                                                 uint64_t generation,
                                                 const std::optional<DenseVectorConfig>& dense,
                                                 WalLabelTokens& registry, EngineSeq& max_seq,
                                                 const ReplaySources& sources);

// How often the tail of one generation is kept: at each cut of the active
// file (the cut takes the bytes away, so a later one keeps others), or once
// for a frozen generation, which the open does not cut and which stays as
// it is until its flush removes it.
enum class DamagedTail : uint8_t { KeptEachCut, KeptOnce };

// When a whole frame starts anywhere from `stop_offset` (where the replay's
// scan stopped) to the end of the generation's file, the end is damage
// rather than a torn tail: the bytes from `from` (the trusted length) to the
// end are copied to damaged_wal_tail_path (the first free `n`), written,
// fsynced and the directory fsynced, so that no open or flush erases them.
// KeptOnce skips the copy when a kept file of the generation holds as many
// bytes already. IoError naming the operation and the file, with the
// partial copy removed.
Result<void> keep_damaged_wal_tail(Env& env, const std::string& dir, uint64_t generation,
                                   uint64_t from, uint64_t stop_offset, DamagedTail kind);

// Cuts the active generation file back to `valid_len` (and fsyncs it) when it
// is longer; an absent file is left alone. With `stop_offset`, the bytes the
// cut removes are first kept as keep_damaged_wal_tail keeps them (each
// cut); a failure there fails the call with the log uncut.
Result<void> truncate_active_wal(Env& env, const std::string& dir, uint64_t generation,
                                 uint64_t valid_len,
                                 std::optional<uint64_t> stop_offset = std::nullopt);

// Validates and normalises a replayed node's vectors as a live write would;
// a failure is CorruptWal "invalid vector payload for replayed node {}
// (key={}): {}". Other data operations pass unchanged; batch markers are
// refused.
Result<WalOp> prepare_replayed_op(const std::optional<DenseVectorConfig>& dense, WalOp op);

}  // namespace velstrand
