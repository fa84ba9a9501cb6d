#include "manifest/dir_cleanup.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>

namespace velstrand {

namespace {

constexpr std::string_view kSegPrefix = "seg_";
constexpr std::string_view kBuildSuffix = ".tmp";
constexpr std::string_view kWalPrefix = "wal_";
constexpr std::string_view kWalSuffix = ".wal";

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

std::optional<uint64_t> parse_decimal_id(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

uint64_t highest_segment_id_on_disk(Env& env, const std::string& db_dir) {
  auto entries = env.list_dir(segments_dir(db_dir));
  if (!entries) return 0;
  uint64_t highest = 0;
  for (const auto& e : *entries) {
    std::string_view name = e.name;
    if (!name.starts_with(kSegPrefix)) continue;
    if (auto id = parse_decimal_id(name.substr(kSegPrefix.size()))) highest = std::max(highest, *id);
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
      auto id = parse_decimal_id(rest);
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
    std::string_view name = e.name;
    if (name.size() < kWalPrefix.size() + kWalSuffix.size() || !name.starts_with(kWalPrefix) ||
        !name.ends_with(kWalSuffix)) {
      continue;
    }
    auto generation = parse_decimal_id(
        name.substr(kWalPrefix.size(), name.size() - kWalPrefix.size() - kWalSuffix.size()));
    if (generation && !needed.contains(*generation)) (void)env.remove_file(join_path(db_dir, e.name));
  }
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
