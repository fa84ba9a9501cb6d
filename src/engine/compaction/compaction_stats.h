// What a compaction reports: its statistics when it ends and, for the
// manual compaction with progress, one report between each of its steps.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace velstrand {

// Counts of one installed compaction. nodes_removed and edges_removed are
// the input counts minus the kept ones, never below 0; duration_ms is
// monotonic time.
struct CompactionStats {
  uint64_t segments_merged = 0;
  uint64_t nodes_kept = 0;
  uint64_t nodes_removed = 0;
  uint64_t edges_kept = 0;
  uint64_t edges_removed = 0;
  uint64_t duration_ms = 0;
  uint64_t output_segment_id = 0;
  uint64_t nodes_auto_pruned = 0;
  uint64_t edges_auto_pruned = 0;
  bool operator==(const CompactionStats&) const = default;
};

// In the order a compaction goes through them.
enum class CompactionPhase : uint8_t {
  CollectingTombstones = 0,
  MergingNodes = 1,
  MergingEdges = 2,
  WritingOutput = 3,
};

// "collecting_tombstones", "merging_nodes", "merging_edges", "writing_output".
std::string_view compaction_phase_name(CompactionPhase phase);

struct CompactionProgress {
  CompactionPhase phase = CompactionPhase::CollectingTombstones;
  uint64_t segments_processed = 0;
  uint64_t total_segments = 0;
  uint64_t records_processed = 0;
  uint64_t total_records = 0;
  bool operator==(const CompactionProgress&) const = default;
};

// Called on the compacting thread between steps, never inside a merge;
// false stops the compaction with CompactionCancelled.
using CompactionProgressCallback = std::function<bool(const CompactionProgress&)>;

}  // namespace velstrand
