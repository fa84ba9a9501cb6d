// The steps both compactions share around the merge.
#include "engine/compaction/compaction_install.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "engine/flush/bg_flush.h"
#include "engine/lifecycle/manifest_update.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_publish.h"
#include "segment/read/source_list_segment.h"

namespace velstrand {

namespace {

// Cuts the last path component: "db/segments/7" gives "db/segments". Without a slash, or with the
// only slash at the front, the result is empty.
std::string parent_of(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash == 0) return {};
  return path.substr(0, slash);
}

bool lists_segment(const ManifestState& m, uint64_t id) {
  return std::any_of(m.segments.begin(), m.segments.end(),
                     [&](const SegmentInfo& s) { return s.id == id; });
}

// An input counts as still listed only when both its id and its segment_data_id match, so an entry
// that kept the id but carries other data fails the check. An empty input list passes.
bool inputs_still_listed(const ManifestState& m, const std::vector<SegmentInfo>& inputs) {
  for (const SegmentInfo& in : inputs) {
    auto it = std::find_if(m.segments.begin(), m.segments.end(),
                           [&](const SegmentInfo& s) { return s.id == in.id; });
    if (it == m.segments.end() || it->segment_data_id != in.segment_data_id) return false;
  }
  return true;
}

// The manifest lists segments oldest first and the inputs are adjacent
// there: the output takes the place of the oldest of them, before every
// segment flushed after them (all of the list's front when every segment
// was merged). Without an input listed it goes first.
void place_compaction_output(std::vector<SegmentInfo>& segments, const std::vector<SegmentInfo>& inputs,
                             const SegmentInfo& output) {
  auto is_input = [&](const SegmentInfo& s) {
    return std::any_of(inputs.begin(), inputs.end(), [&](const SegmentInfo& in) { return in.id == s.id; });
  };
  auto first = std::find_if(segments.begin(), segments.end(), is_input);
  // The position is kept as an offset because the erase below invalidates iterators. It stays
  // right after the erase, since no input stands before the first one. With segments 1, 2, 3, 4,
  // inputs 2 and 3 and output 9, the offset is 1, the erase leaves 1, 4 and the insert gives 1, 9,
  // 4.
  const auto at = first == segments.end() ? 0 : first - segments.begin();
  std::erase_if(segments, is_input);
  segments.insert(segments.begin() + at, output);
}

void mark_failed(std::vector<SecondaryIndexManifestEntry>& entries, SecondaryIndexKind kind,
                 std::span<const std::pair<uint64_t, std::string>> failed) {
  for (const auto& [id, message] : failed) {
    for (SecondaryIndexManifestEntry& e : entries) {
      // Both id and kind must match, so an equality failure cannot mark a range entry. An id with
      // no entry in the list is passed over silently.
      if (e.index_id != id || e.kind != kind) continue;
      e.state = SecondaryIndexState::Failed;
      e.last_error = message;
      break;
    }
  }
}

}  // namespace

// Pairs each open reader with its manifest entry, in the order of the segment set. A reader the
// manifest does not list is left out rather than reported, so a caller has to compare the sizes to
// notice, as start_bg_compaction does.
std::vector<CompactionInput> compaction_snapshot(const SegmentSet& segments,
                                                 const ManifestState& manifest,
                                                 const std::string& db_path) {
  std::vector<CompactionInput> out;
  for (const SegmentReaderHandle& reader : segments) {
    const uint64_t id = reader->segment_id();
    auto it = std::find_if(manifest.segments.begin(), manifest.segments.end(),
                           [&](const SegmentInfo& s) { return s.id == id; });
    if (it == manifest.segments.end()) continue;
    out.push_back(CompactionInput{*it, segment_dir_path(db_path, id)});
  }
  return out;
}

void mark_failed_index_builds(std::vector<SecondaryIndexManifestEntry>& entries,
                              std::span<const std::pair<uint64_t, std::string>> failed_equality,
                              std::span<const std::pair<uint64_t, std::string>> failed_range) {
  mark_failed(entries, SecondaryIndexKind::Equality, failed_equality);
  mark_failed(entries, SecondaryIndexKind::Range, failed_range);
}

// True only when the directory is confirmed absent. The removal's own result is ignored because
// the existence check decides, and a check that fails counts as not removed.
bool remove_compaction_dir(Env& env, const std::string& dir) {
  (void)env.remove_dir_all(dir);
  Result<bool> exists = path_exists(env, dir);
  return exists && !*exists;
}

// Empty on success. A failure carries the error and whether the directory left behind is gone: the
// build directory if the rename failed, the final one if the sync failed, as the output has moved
// by then.
std::optional<CompactionRenameFailure> rename_compaction_output(Env& env,
                                                                const std::string& build_dir,
                                                                const std::string& final_dir) {
  if (Result<void> renamed = env.rename(build_dir, final_dir); !renamed) {
    return CompactionRenameFailure{renamed.error(), remove_compaction_dir(env, build_dir)};
  }
  const std::string parent = parent_of(final_dir);
  // Syncing the parent makes the new name durable before a manifest can list the segment.
  if (Result<void> synced = env.sync_dir(parent); !synced) {
    return CompactionRenameFailure{synced.error(), remove_compaction_dir(env, final_dir)};
  }
  return std::nullopt;
}

bool compaction_output_has_degree_sidecar(const SegmentReader& reader) {
  Result<const SegmentReadSource*> source = segment_read_source(reader);
  return source && (*source)->degree_sidecar() != nullptr;
}

std::variant<CompactionManifestWritten, CompactionManifestError> write_compaction_manifest(
    RuntimeManifest& manifest, const CompactionManifestChange& change) {
  // Held from the load to the assignment of the current state, so that no other holder of this
  // mutex can change the manifest between the read and the write.
  std::lock_guard lock(manifest.mutex());
  Result<ManifestState> loaded = manifest.load_for_update();
  if (!loaded) return CompactionManifestError{CompactionManifestFailure::LoadFailed, loaded.error()};
  ManifestState m = std::move(*loaded);
  if (change.check_inputs && !inputs_still_listed(m, change.inputs)) {
    // The one failure here without an error value: callers must not dereference it in this case.
    return CompactionManifestError{CompactionManifestFailure::InputsChanged, std::nullopt};
  }
  place_compaction_output(m.segments, change.inputs, change.output);
  mark_failed_index_builds(m.secondary_indexes, change.failed_equality_indexes,
                           change.failed_range_indexes);
  CompactionManifestWritten written;
  // Without coverage nothing is demoted and both returned lists stay empty.
  if (change.covered) {
    written.demoted_equality =
        demote_uncovered_equality_indexes(m.secondary_indexes, change.covered->first);
    written.demoted_range = demote_uncovered_range_indexes(m.secondary_indexes, change.covered->second);
  }
  manifest.refresh(m);
  if (Result<void> w = write_manifest(manifest.env(), manifest.path(), m); !w) {
    // A failed write does not tell which manifest is on disk, so it is read back. If that fails or
    // finds none, the outcome is Unknown; if the output is not listed, it is WriteFailed. If the
    // output is listed, the change did reach the disk and the function goes on as after a
    // successful write.
    Result<std::optional<ManifestState>> again = load_manifest(manifest.env(), manifest.path());
    if (!again || !*again) {
      return CompactionManifestError{CompactionManifestFailure::Unknown, w.error()};
    }
    if (!lists_segment(**again, change.output.id)) {
      return CompactionManifestError{CompactionManifestFailure::WriteFailed, w.error()};
    }
  }
  // Reached only once the disk is known to list the output; the error returns above leave this
  // assignment undone.
  manifest.current_mut() = std::move(m);
  return written;
}

void install_compaction_readers(SecondaryIndexRuntime& indexes, const ManifestState& manifest,
                                SegmentSet& segments, PendingRemovals& removals,
                                const std::string& db_path, const std::set<uint64_t>& input_ids,
                                const std::vector<std::string>& input_dirs,
                                SegmentReaderHandle output, const char* what) {
  // Memory that ran out is not printed: the next installation syncs again.
  if (Result<void> r = indexes.install(manifest.secondary_indexes); !r && !r.error().is(EngineErrorKind::OutOfMemory)) {
    std::fprintf(stderr, "%s: secondary index runtime sync failed: %s\n", what,
                 r.error().to_string().c_str());
  }
  // Must come before replace_compacted, which takes the output by move, and after the index
  // install, so that the declarations used are those left by it.
  for (const SecondaryIndexManifestEntry& d : indexes.snapshot_declarations()) {
    output->refresh_sidecar_availability(d);
  }
  std::vector<SegmentReaderHandle> retired = segments.replace_compacted(input_ids, std::move(output));
  for (const std::string& dir : input_dirs) {
    PendingDirRemoval removal{dir, {}};
    for (const SegmentReaderHandle& r : retired) {
      // Matched by path, so input_dirs must be spelled as segment_dir_path spells them for this
      // db_path. A directory with no retired reader is still queued, with its holder left unset.
      if (segment_dir_path(db_path, r->segment_id()) == dir) removal.holder = r;
    }
    removals.add(std::move(removal));
  }
}

int64_t compaction_wall_clock_ms() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before the epoch would give a negative time; it is reported as 0.
  return ms < 0 ? 0 : ms;
}

uint64_t compaction_elapsed_ms(std::chrono::steady_clock::time_point start) {
  auto elapsed = std::chrono::steady_clock::now() - start;
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  // The start may have been moved forward by time to be left out, as run_bg_compaction does:
  // started at 10 s, 4 s yielded, now 20 s gives 6000 ms. A negative difference becomes 0 instead
  // of wrapping to a huge unsigned value.
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

CompactionStats compaction_stats(uint64_t inputs, uint64_t input_nodes, uint64_t input_edges,
                                 const SegmentInfo& output, uint64_t duration_ms,
                                 uint64_t nodes_auto_pruned, uint64_t edges_auto_pruned) {
  CompactionStats s;
  s.segments_merged = inputs;
  s.nodes_kept = output.node_count;
  s.edges_kept = output.edge_count;
  // Input counts are sums over segments, so a node held by two inputs and kept once counts as one
  // removed: 60 + 50 in and 100 kept gives 10. The comparison keeps the unsigned subtraction from
  // wrapping. Pruned counts are reported separately and not subtracted here.
  s.nodes_removed = input_nodes > s.nodes_kept ? input_nodes - s.nodes_kept : 0;
  s.edges_removed = input_edges > s.edges_kept ? input_edges - s.edges_kept : 0;
  s.duration_ms = duration_ms;
  s.output_segment_id = output.id;
  s.nodes_auto_pruned = nodes_auto_pruned;
  s.edges_auto_pruned = edges_auto_pruned;
  return s;
}

}  // namespace velstrand
