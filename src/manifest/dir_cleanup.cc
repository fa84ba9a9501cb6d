// The clean-up of a database directory at open.
#include "manifest/dir_cleanup.h"

#include <absl/container/flat_hash_set.h>

#include <fmt/format.h>

#include <algorithm>

#include "core/decimal_text.h"
#include "wal/wal_format.h"

namespace velstrand {

namespace {

constexpr std::string_view kSegPrefix = "seg_";
constexpr std::string_view kBuildSuffix = ".tmp";
constexpr std::string_view kWalPrefix = "wal_";
constexpr std::string_view kWalSuffix = ".wal";

// A generation file starts with an 8-byte header; anything longer holds
// frames, written or torn.
constexpr uint64_t kWalFileHeaderBytes = 8;

// The generation of a directory entry named wal_<generation>.wal.
std::optional<uint64_t> wal_generation_of(std::string_view name) {
  if (name.size() < kWalPrefix.size() + kWalSuffix.size() || !name.starts_with(kWalPrefix) ||
      !name.ends_with(kWalSuffix)) {
    return std::nullopt;
  }
  return parse_u64_decimal_text(
      name.substr(kWalPrefix.size(), name.size() - kWalPrefix.size() - kWalSuffix.size()));
}

std::string segments_dir(const std::string& db_dir) {
  return join_path(db_dir, std::string(kSegmentsDir));
}

// Removes one entry of `segments` without ever following a symbolic link.
// The listing tells real directories apart (their type is taken without
// following links); anything else that resolves to a directory, or that
// resolves to nothing (a dangling link), is a link and is unlinked. A
// regular file is not a segment directory and stays.
void remove_segment_entry(Env& env, const std::string& path, bool is_dir) {
  if (is_dir) {
    (void)env.remove_dir_all(path);
    return;
  }
  auto st = env.stat(path);
  if (st ? st->is_dir : is_not_found(st.error())) (void)env.remove_file(path);
}

}  // namespace

CleanupScope cleanup_scope_for(const ManifestSelection& selection) {
  return selection.fell_back ? CleanupScope::BuildLeftoversOnly : CleanupScope::All;
}

uint64_t highest_segment_id_on_disk(Env& env, const std::string& db_dir) {
  auto entries = env.list_dir(segments_dir(db_dir));
  if (!entries) return 0;
  uint64_t highest = 0;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with(kSegPrefix)) continue;
    if (auto id = parse_u64_decimal_text(name.substr(kSegPrefix.size()))) highest = std::max(highest, *id);
  }
  return highest;
}

void remove_orphan_segment_dirs(Env& env, const std::string& db_dir,
                                std::span<const SegmentInfo> segments, CleanupScope scope) {
  const std::string dir = segments_dir(db_dir);
  auto entries = env.list_dir(dir);
  if (!entries) return;
  absl::flat_hash_set<uint64_t> listed;
  for (const auto& s : segments) listed.insert(s.id);
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with(kSegPrefix)) continue;
    std::string_view rest = name.substr(kSegPrefix.size());
    bool remove = false;
    if (rest.ends_with(kBuildSuffix)) {  // "seg_.tmp" included
      remove = true;
    } else if (scope == CleanupScope::All) {
      auto id = parse_u64_decimal_text(rest);
      remove = id && !listed.contains(*id);
    }
    if (remove) remove_segment_entry(env, join_path(dir, e.name), e.is_dir);
  }
}

void sync_referenced_segments(const std::string& db_dir, std::span<const SegmentInfo> segments,
                              const SegmentSweep& sweep) {
  if (!sweep) return;
  for (const auto& s : segments) sweep(segment_dir_path(db_dir, s.id));
}

void remove_stale_wal_generations(Env& env, const std::string& db_dir, const ManifestState& state) {
  absl::flat_hash_set<uint64_t> needed;
  needed.insert(state.active_wal_generation_id);
  for (const auto& e : state.pending_flush_epochs) needed.insert(e.wal_generation_id);
  auto entries = env.list_dir(db_dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    auto generation = wal_generation_of(e.name);
    // A prepared generation file left by a crash is nobody's generation.
    const bool stale = generation ? !needed.contains(*generation) : e.name == kPreparedWalFileName;
    if (stale) (void)env.remove_file(join_path(db_dir, e.name));
  }
}

Result<std::optional<uint64_t>> highest_wal_generation_on_disk(Env& env, const std::string& db_dir) {
  const std::vector<DirEntry> entries = VS_TRY(env.list_dir(db_dir));
  std::optional<uint64_t> highest;
  for (const auto& e : entries) {
    if (auto g = wal_generation_of(e.name)) highest = std::max(highest.value_or(0), *g);
  }
  return highest;
}

Result<void> refuse_unlisted_wal_frames(Env& env, const std::string& db_dir,
                                        const ManifestState& state) {
  const uint64_t active = state.active_wal_generation_id;
  absl::flat_hash_set<uint64_t> listed{active};
  uint64_t lowest_listed = active;
  for (const auto& e : state.pending_flush_epochs) {
    listed.insert(e.wal_generation_id);
    lowest_listed = std::min(lowest_listed, e.wal_generation_id);
  }
  const std::string active_path = join_path(db_dir, fmt::format("wal_{}.wal", active));
  bool active_missing = false;
  if (auto st = env.stat(active_path); !st) {
    if (!is_not_found(st.error())) return Err(st.error());
    active_missing = true;
  }
  // A missing active file is the crash window of a freeze: the manifest
  // lists the old generation as a pending epoch and its file is still there.
  // Without such an epoch nothing explains it.
  bool active_unexplained = active_missing;
  for (const auto& e : state.pending_flush_epochs) {
    if (!active_unexplained || e.state != FlushEpochState::FrozenPendingFlush) continue;
    auto st = env.stat(join_path(db_dir, fmt::format("wal_{}.wal", e.wal_generation_id)));
    if (st) {
      active_unexplained = false;
    } else if (!is_not_found(st.error())) {
      return Err(st.error());
    }
  }

  std::vector<DirEntry> entries = VS_TRY(env.list_dir(db_dir));
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  for (const auto& e : entries) {
    auto generation = wal_generation_of(e.name);
    if (!generation || listed.contains(*generation) || e.is_dir) continue;
    // Below every listed generation: the leftover of a flush whose manifest
    // write landed before the file was deleted. Its frames are in a segment.
    if (*generation < lowest_listed && !active_unexplained) continue;
    const std::string path = join_path(db_dir, e.name);
    FileStat st = VS_TRY(env.stat(path));
    if (st.size <= kWalFileHeaderBytes) continue;
    if (active_missing) {
      return Err(EngineError::manifest(fmt::format(
          "active_wal_generation_id {} names {}, which does not exist, while {} holds WAL frames "
          "that no pending flush epoch lists",
          active, active_path, path)));
    }
    return Err(EngineError::manifest(fmt::format(
        "{} holds WAL frames that no pending flush epoch lists, and it is not older than the "
        "generations the manifest lists (active_wal_generation_id {}, {})",
        path, active, active_path)));
  }
  return {};
}

uint64_t clean_up_database_dir(Env& env, const std::string& db_dir, const ManifestState& state,
                               const DirLock& /*held_lock*/, CleanupScope scope,
                               const SegmentSweep& sweep) {
  uint64_t listed_max = 0;
  for (const auto& s : state.segments) listed_max = std::max(listed_max, s.id);
  // Before any removal, so removed directories still raise the next id.
  uint64_t on_disk_max = highest_segment_id_on_disk(env, db_dir);
  remove_orphan_segment_dirs(env, db_dir, state.segments, scope);
  sync_referenced_segments(db_dir, state.segments, sweep);
  if (scope == CleanupScope::All) remove_stale_wal_generations(env, db_dir, state);
  uint64_t highest = std::max(listed_max, on_disk_max);
  return highest == UINT64_MAX ? UINT64_MAX : highest + 1;
}

}  // namespace velstrand
