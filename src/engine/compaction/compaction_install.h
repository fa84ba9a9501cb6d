// The steps both compactions share around the merge: the inputs as the
// runtime lists them, the output's rename, sync and open, the manifest
// write that makes the output the truth, and the swap of readers.
//
// Once the manifest naming the output is written the compaction is
// installed: nothing after that step removes a directory or undoes it. A
// failed write is followed by a reload; a manifest that lists the output
// counts as written (the rename may have landed before the error).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "compaction/compaction_merge.h"
#include "engine/compaction/compaction_stats.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "engine/lifecycle/manifest_update.h"
#include "engine/runtime/background_work.h"
#include "engine/runtime/segment_set.h"
#include "util/result.h"

namespace velstrand {

struct CompactionInput {
  SegmentInfo info;
  std::string dir;
};

// One entry per segment reader of `segments`, newest first, with the first
// SegmentInfo of `manifest` that has the reader's id and its directory
// under `db_path`; a reader without one adds nothing (the caller compares
// the counts).
std::vector<CompactionInput> compaction_snapshot(const SegmentSet& segments,
                                                 const ManifestState& manifest,
                                                 const std::string& db_path);

// Each (index id, message) marks the first entry of that id and kind
// Failed with the message.
void mark_failed_index_builds(
    std::vector<SecondaryIndexManifestEntry>& entries,
    std::span<const std::pair<uint64_t, std::string>> failed_equality,
    std::span<const std::pair<uint64_t, std::string>> failed_range);

// Renames the build directory to the final one and syncs their parent.
// On failure what exists of the two is removed; `false` in `gone` tells
// that a directory could not be removed.
struct CompactionRenameFailure {
  EngineError error;
  bool dirs_gone = true;
};
std::optional<CompactionRenameFailure> rename_compaction_output(Env& env,
                                                                const std::string& build_dir,
                                                                const std::string& final_dir);

// True when the opened output has its degree sidecar.
bool compaction_output_has_degree_sidecar(const SegmentReader& reader);

// Removes a directory with everything below it; true when it is gone.
bool remove_compaction_dir(Env& env, const std::string& dir);

// The manifest update of an installation.
struct CompactionManifestChange {
  std::vector<SegmentInfo> inputs;
  SegmentInfo output;
  std::vector<std::pair<uint64_t, std::string>> failed_equality_indexes;
  std::vector<std::pair<uint64_t, std::string>> failed_range_indexes;
  // Background only: the index ids whose sidecars the output lists; the
  // other indexes of each kind are demoted to Building.
  std::optional<std::pair<std::set<uint64_t>, std::set<uint64_t>>> covered;
  // Background only: every input must still be listed with its
  // segment_data_id, or nothing is written.
  bool check_inputs = false;
};

struct CompactionManifestWritten {
  std::vector<uint64_t> demoted_equality;
  std::vector<uint64_t> demoted_range;
};

enum class CompactionManifestFailure : uint8_t {
  LoadFailed,     // nothing written
  InputsChanged,  // nothing written
  WriteFailed,    // a reload proved the output unlisted
  Unknown,        // the write failed and no reload could tell
};

struct CompactionManifestError {
  CompactionManifestFailure failure;
  std::optional<EngineError> error;
};

// Under the manifest mutex: load, replace the inputs by the output (at the
// place of the oldest input; the inputs are adjacent), mark failed builds, demote uncovered
// indexes, raise the counters and write. On success the written manifest
// is the runtime's copy.
std::variant<CompactionManifestWritten, CompactionManifestError> write_compaction_manifest(
    RuntimeManifest& manifest, const CompactionManifestChange& change);

// After the manifest is written: installs `indexes` from `manifest` (a
// failure is printed with `what`; the next applied flush installs it
// again), drops the input readers from `segments`, appends the output
// reader at the inputs' place in the age order and queues the input directories for
// removal, each held by its old reader (matched by its directory under
// `db_path`) until no view or snapshot has it.
void install_compaction_readers(SecondaryIndexRuntime& indexes, const ManifestState& manifest,
                                SegmentSet& segments, PendingRemovals& removals,
                                const std::string& db_path, const std::set<uint64_t>& input_ids,
                                const std::vector<std::string>& input_dirs,
                                SegmentReaderHandle output, const char* what);

// The wall clock in milliseconds since the epoch, 0 before it.
int64_t compaction_wall_clock_ms();

// seconds * 1000 + nanoseconds / 1000000 of a monotonic interval.
uint64_t compaction_elapsed_ms(std::chrono::steady_clock::time_point start);

// The statistics of a merge: inputs summed against the output's counts.
CompactionStats compaction_stats(uint64_t inputs, uint64_t input_nodes, uint64_t input_edges,
                                 const SegmentInfo& output, uint64_t duration_ms,
                                 uint64_t nodes_auto_pruned, uint64_t edges_auto_pruned);

}  // namespace velstrand
