// PlannerStatsSnapshot: the planner statistics of one read view, merged
// from the loaded records of its segments. Every merged entry says which
// segments it covers, which it knows nothing about and which had unusable
// figures for it, so a reader can tell a complete figure from a partial one
// and add live counts for the rest. Memtables are never in it.
//
// merge_planner_stats is a pure function of its inputs and cannot fail;
// sums saturate instead of wrapping. A snapshot is built whole, then shared
// read-only until the next runtime build replaces it.
#pragma once

#include <cstdint>
#include <map>

#include <absl/container/btree_map.h>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "index/secondary_index.h"
#include "stats/planner_stats_file.h"

namespace velstrand {

struct SegmentCoverage {
  std::vector<uint64_t> covered_segments;    // ascending
  std::vector<uint64_t> unknown_segments;    // in the view's segment order
  std::vector<uint64_t> uncovered_segments;  // ascending
  bool operator==(const SegmentCoverage&) const = default;
};

struct TimestampSegmentSummary {
  int64_t min_ms = 0;
  int64_t max_ms = 0;
  std::vector<TimestampBucket> buckets;
  uint64_t count = 0;
  bool operator==(const TimestampSegmentSummary&) const = default;
};

struct MergedTimestampStats {
  std::optional<int64_t> min_ms;
  std::optional<int64_t> max_ms;
  SegmentCoverage coverage;
  uint64_t count = 0;
  std::map<uint64_t, TimestampSegmentSummary> segments;
  uint32_t label_id = 0;
};

struct MergedPropertyStats {
  std::string prop_key;
  SegmentCoverage coverage;
  uint64_t present_count = 0;
  uint64_t null_count = 0;
  absl::btree_map<uint64_t, uint64_t> top_values;
  uint32_t label_id = 0;
};

struct EqualityIndexSegmentSummary {
  uint64_t total_postings = 0;
  uint64_t value_group_count = 0;
  absl::btree_map<uint64_t, uint64_t> top_value_hashes;
  uint64_t top_value_postings = 0;
};

struct MergedEqualityIndexStats {
  std::string prop_key;
  SegmentCoverage coverage;
  uint64_t index_id = 0;
  uint64_t total_postings = 0;
  uint64_t value_group_count = 0;
  uint64_t max_group_postings = 0;
  absl::btree_map<uint64_t, uint64_t> top_value_hashes;
  std::map<uint64_t, EqualityIndexSegmentSummary> segments;
  uint32_t target_label_id = 0;
};

struct RangeIndexSegmentSummary {
  std::vector<RangeBucket> buckets;
  uint64_t total_entries = 0;
  std::optional<RangeKey> min_key;
  std::optional<RangeKey> max_key;
};

struct MergedRangeIndexStats {
  std::string prop_key;
  SegmentCoverage coverage;
  uint64_t index_id = 0;
  uint64_t total_entries = 0;
  std::map<uint64_t, RangeIndexSegmentSummary> segments;
  uint32_t target_label_id = 0;
  std::optional<RangeKey> min_key;
  std::optional<RangeKey> max_key;
};

struct MergedCompoundIndexStats {
  std::vector<CompoundPrefixStats> prefix_stats;
  std::vector<CompoundRangeStats> range_stats;
  SegmentCoverage coverage;
  uint64_t index_id = 0;
  uint64_t field_fingerprint = 0;
  uint64_t total_postings = 0;
  uint64_t distinct_full_keys = 0;
  std::map<uint64_t, CompoundIndexPlannerStats> segments;
  std::set<uint16_t> inexact_prefix_lens;
  uint32_t target_label_id = 0;
  uint16_t field_count = 0;
  PlannerStatsDeclaredIndexKind kind = PlannerStatsDeclaredIndexKind::Equality;
  PlannerStatsDeclaredIndexTarget target = PlannerStatsDeclaredIndexTarget::NodeFieldIndex;
};

struct MergedAdjacencyStats {
  std::vector<NodeFanoutFrequency> top_hubs;
  SegmentCoverage coverage;
  std::optional<uint32_t> edge_label_id;
  uint64_t source_node_count = 0;
  uint64_t total_edges = 0;
  uint32_t max_fanout = 0;
  uint32_t p99_fanout = 0;
  PlannerStatsDirection direction = PlannerStatsDirection::Outgoing;
};

// Outgoing before Incoming; the absent label before any label.
struct AdjacencyKey {
  PlannerStatsDirection direction = PlannerStatsDirection::Outgoing;
  std::optional<uint32_t> edge_label_id;
  auto operator<=>(const AdjacencyKey&) const = default;
};

struct PlannerStatsSnapshot {
  SegmentCoverage totals_coverage;
  uint64_t total_node_count = 0;
  uint64_t total_edge_count = 0;
  SegmentCoverage node_label_coverage;
  SegmentCoverage stats_coverage;
  uint64_t runtime_generation = 0;
  uint64_t segment_count = 0;
  uint64_t segments_with_stats = 0;
  uint64_t segments_missing_stats = 0;
  uint64_t segments_with_corrupt_stats = 0;
  std::map<std::pair<uint32_t, std::string>, MergedPropertyStats> property_stats;
  std::map<uint32_t, NodeLabelPlannerStats> node_label_stats;
  std::map<uint32_t, MergedTimestampStats> timestamp_stats;
  std::map<uint64_t, MergedEqualityIndexStats> equality_index_stats;
  std::map<uint64_t, MergedRangeIndexStats> range_index_stats;
  std::map<uint64_t, MergedCompoundIndexStats> compound_index_stats;
  std::map<AdjacencyKey, MergedAdjacencyStats> adjacency_stats;
  // Filled by the runtime build after the merge.
  std::map<uint64_t, uint8_t> segment_grades;
  uint8_t worst_segment_grade = 3;
};

// One segment of the view: its id and its reader's statistics outcome.
struct PlannerStatsSegmentInput {
  uint64_t segment_id = 0;
  const PlannerStatsLoad* stats = nullptr;
};

// (segment id, index id, target variant 0..3, kind 0 Equality / 1 Range).
using IndexCoverageKey = std::tuple<uint64_t, uint64_t, uint8_t, uint8_t>;
using IndexCoverageMap = std::map<IndexCoverageKey, DeclaredIndexRuntimeCoverageState>;

// Segments in the view's order (newest first).
PlannerStatsSnapshot merge_planner_stats(uint64_t runtime_generation,
                                         std::span<const PlannerStatsSegmentInput> segments,
                                         std::span<const SecondaryIndexManifestEntry> declarations,
                                         const IndexCoverageMap& index_coverage_by_segment);

}  // namespace velstrand
