// The statistics builds of a new segment: the label, timestamp, adjacency,
// node id sample and property sections of SegmentPlannerStatsV1 computed
// from the segment's node and edge records, and the assembly of the record.
//
// The flush build sees every node record and so examines every node's
// properties; the compaction build reads at most 1024 stored node records
// and 4 MiB of them for the property sections (the other sections always
// cover every record); the structure-only build (an existing segment whose
// statistics must be rebuilt from its metadata) has no property sections.
// All are pure functions of their inputs and never read a clock.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "absl/functional/function_ref.h"
#include "core/records.h"
#include "index/secondary_index.h"
#include "stats/planner_stats_record.h"
#include "util/result.h"

namespace velstrand {

// One node as the builds see it.
struct StatsNodeRow {
  NodeId id = 0;
  NodeLabelSet labels;
  int64_t updated_at = 0;
};

// One edge as the adjacency statistics see it.
struct StatsEdgeRow {
  NodeId from = 0;
  NodeId to = 0;
  LabelId label = 0;
};

// A compaction output node: where its winning stored record lies (offset
// and length inside the NodeRecords payload of source `source`).
struct CompactionStatsNodeRow : StatsNodeRow {
  uint64_t source = 0;
  uint64_t offset = 0;
  uint32_t length = 0;
};

// The sections and header fields a build computes: the label, timestamp,
// property, adjacency and sample sections and the counts and flags beside
// them, in a record whose identity fields and declared-index sections
// assemble_planner_stats fills in.
using PlannerStatsParts = SegmentPlannerStatsV1;

// Declared-index sections as the segment writer computed them with the
// sidecars (empty when the segment has none).
struct DeclaredIndexSections {
  std::vector<EqualityIndexPlannerStats> equality;
  std::vector<RangeIndexPlannerStats> range;
  std::vector<CompoundIndexPlannerStats> compound;
};

// Every node and edge record of a flush, each list ascending by id.
PlannerStatsParts build_flush_planner_stats(std::span<const NodeRecord> nodes,
                                            std::span<const EdgeRecord> edges,
                                            std::span<const SecondaryIndexManifestEntry> declarations);
// The same without the adjacency section, which the caller fills from the
// flush's adjacency groups (stats_detail::direction_stats_of_groups), for
// a flush of `edge_count` edges.
PlannerStatsParts build_flush_node_planner_stats(
    std::span<const NodeRecord> nodes, uint64_t edge_count,
    std::span<const SecondaryIndexManifestEntry> declarations);

// A compaction output: node rows ascending by id, the NodeRecords payload of
// each source, the output's edges. Fails with CorruptRecord for a stored
// record that does not parse, SerializationError for its property map.
Result<PlannerStatsParts> build_compaction_planner_stats(
    std::span<const std::span<const uint8_t>> source_node_records,
    std::span<const CompactionStatsNodeRow> nodes, std::span<const StatsEdgeRow> edges,
    std::span<const SecondaryIndexManifestEntry> declarations);

// The same over rows given one at a time, so that a large output's rows
// need no list of their own beside the caller's.
Result<PlannerStatsParts> build_compaction_planner_stats(
    std::span<const std::span<const uint8_t>> source_node_records, uint64_t node_count,
    absl::FunctionRef<CompactionStatsNodeRow(uint64_t)> node_at, uint64_t edge_count,
    absl::FunctionRef<StatsEdgeRow(uint64_t)> edge_at,
    std::span<const SecondaryIndexManifestEntry> declarations);

// Labels, timestamps, adjacency and the sample from metadata alone.
PlannerStatsParts build_structure_planner_stats(std::span<const StatsNodeRow> nodes,
                                                std::span<const StatsEdgeRow> edges);

// The record: format 2, built_at_ms 0, the Ready declarations' summaries and
// their hash, the parts and the declared-index sections.
SegmentPlannerStatsV1 assemble_planner_stats(PlannerStatsParts parts, DeclaredIndexSections indexes,
                                             uint64_t segment_id, PlannerStatsBuildKind kind,
                                             std::span<const SecondaryIndexManifestEntry> declarations);

// Summaries of the Ready declarations, as the record stores them.
std::vector<DeclaredIndexStatsFingerprint> declared_index_fingerprints(
    std::span<const SecondaryIndexManifestEntry> declarations);

// k = min(n, 64) equi-depth buckets over `sorted` (bytewise ascending).
std::vector<RangeBucket> equi_depth_range_buckets(std::span<const RangeKey> sorted);

// At most 32 (hash, count) pairs, count descending, hash ascending.
template <typename Map>
std::vector<ValueFrequency> top_value_frequencies(const Map& counts);

}  // namespace velstrand

#include "stats/planner_stats_build_inl.h"
