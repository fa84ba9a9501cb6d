// The clean-up of a database directory at open: leftovers of interrupted
// work are removed once, after the manifest is loaded and the WAL replayed,
// before the active WAL generation is opened for appending.
//
// Names recognised (exact bytes; ids are "+"? followed by decimal digits,
// leading zeros allowed, at most 2^64-1, so seg_7, seg_0007 and seg_+7 are
// all segment 7):
//   segments/seg_<id>          a segment directory
//   segments/seg_<...>.tmp     a segment build directory
//   wal_<generation>.wal       a WAL generation file
//
// The clean-up never fails: every file-system error is swallowed and the
// open goes on. The caller must hold the directory lock (lock_database_dir),
// so that a second open never deletes what a running engine still uses.
// refuse_unlisted_wal_frames runs before the open changes anything and
// refuses a manifest under which the clean-up would delete WAL frames that
// no segment holds.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "manifest/manifest_load.h"
#include "manifest/manifest_state.h"
#include "util/env.h"

namespace velstrand {

enum class CleanupScope : uint8_t {
  // Build directories, unlisted segment directories and WAL generations
  // that the manifest does not need.
  All,
  // Build directories only. Used when the selected manifest may be older
  // than the last one published (a newer candidate did not decode): the
  // segments and WAL generations it does not list may be the newer state's.
  BuildLeftoversOnly,
};

CleanupScope cleanup_scope_for(const ManifestSelection& selection);

// Sweeps one listed segment directory of files its own component manifest
// does not reference (supplied by the segment writer).
using SegmentSweep = std::function<void(const std::string& segment_dir)>;

// The largest id among the entries of `segments` named seg_<id> (files and
// directories alike); 0 when there is none or the directory cannot be read.
uint64_t highest_segment_id_on_disk(Env& env, const std::string& db_dir);

// Removes build directories and, with CleanupScope::All, segment directories
// whose id `segments` does not list. A symbolic link is unlinked, never
// followed; a regular file is left alone.
void remove_orphan_segment_dirs(Env& env, const std::string& db_dir,
                                std::span<const SegmentInfo> segments, CleanupScope scope);

// Runs `sweep` on every listed segment's directory, in list order.
void sync_referenced_segments(const std::string& db_dir, std::span<const SegmentInfo> segments,
                              const SegmentSweep& sweep);

// Deletes the WAL generation files that are neither the active generation
// nor that of a pending flush epoch.
void remove_stale_wal_generations(Env& env, const std::string& db_dir, const ManifestState& state);

// The largest generation among the entries named wal_<generation>.wal;
// none when there is none. A directory that cannot be listed is an error:
// taken for one without such files, it would let a freeze reuse one.
Result<std::optional<uint64_t>> highest_wal_generation_on_disk(Env& env, const std::string& db_dir);

// In every state the engine writes, a WAL generation file that the manifest
// does not list (neither active nor of a pending epoch) and that holds
// frames is the leftover of a flush: the manifest write that listed the
// segment landed, the deletion of the file did not. Such a file lies below
// every listed generation, and when the active file is missing a pending
// epoch's file is there (a freeze creates the new file right after it lists
// the old generation as pending). Any other unlisted file with frames means
// the manifest does not match the directory (a changed
// active_wal_generation_id, a newer state's file after a fall-back):
// deleting it would lose acknowledged writes, so this fails with
// ManifestError naming the file, the active generation's file and
// active_wal_generation_id. A file of at most its 8-byte header holds no
// frames and is left to the clean-up. A stat error other than ENOENT, or a
// directory that cannot be listed, is returned as it is. A manifest that
// lost a pending epoch whose generation lies below every listed one looks
// exactly like a finished flush and cannot be told apart here.
Result<void> refuse_unlisted_wal_frames(Env& env, const std::string& db_dir,
                                        const ManifestState& state);

// The whole clean-up in its order; returns the engine's next segment id:
// one above the largest id listed or found on disk (ids of directories just
// removed included, so no id seen at open is handed out again), saturating.
uint64_t clean_up_database_dir(Env& env, const std::string& db_dir, const ManifestState& state,
                               const DirLock& held_lock, CleanupScope scope,
                               const SegmentSweep& sweep);

}  // namespace velstrand
