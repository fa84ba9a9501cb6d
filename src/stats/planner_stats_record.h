// SegmentPlannerStatsV1: the planner statistics of one immutable segment
// (labels, update times, properties, declared indexes, adjacency fan-out and
// a node id sample). Plain values: built once by a flush, compaction or
// refresh build, encoded into planner_stats.dat, decoded and validated at
// segment open, merged into the view's snapshot. Nothing changes a finished
// record except the size budget of the file encoder.
//
// The member order of every record below is the stored field order: the
// encoder writes the members in exactly this order as positional
// MessagePack arrays, and the decoder's map form numbers fields by it.
// Enumerations are stored by variant name; their numbers are positions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/labels.h"
#include "util/enum_list.h"

namespace velstrand {

// Plain value structs for one segment's statistics, built bottom-up: small entries such as buckets
// and frequencies go into per-label, per-property and per-index sections, and the segment record
// at the end owns those sections by value in vectors. The structs hold data and defaulted
// comparisons, so records compare member by member. A bound that may not exist is an optional,
// which keeps "no value" apart from a real zero. The refresh code edits a decoded record's index
// sections and header before encoding it again, while the snapshot merge reads records without
// changing them.
inline constexpr uint32_t kPlannerStatsFormatVersion = 2;

// 24-byte order-preserving numeric range key, compared bytewise.
using RangeKey = std::array<uint8_t, 24>;

// Each list gives the enumerators, numbered from 0, and the variant names
// they are stored by (planner_stats_fields.h).
#define VS_PLANNER_STATS_BUILD_KINDS(X) X(Flush) X(Compaction) X(SecondaryIndexRefresh)
#define VS_PLANNER_STATS_DIRECTIONS(X) X(Outgoing) X(Incoming)
// A manifest declaration's kind is cast by number to this enumeration in the refresh and the
// merge, so these positions must stay in step with the manifest's own kinds.
#define VS_PLANNER_STATS_INDEX_KINDS(X) X(Equality) X(Range)
// Manifest target tags are cast by number to these positions. Inserting a name in the middle would
// make a declaration match sections of another target.
#define VS_PLANNER_STATS_INDEX_TARGETS(X) X(NodeProperty) X(EdgeProperty) X(NodeFieldIndex) X(EdgeFieldIndex)
// Available is the one state that lets a compound section survive a refresh or a segment's index
// section count in the merge; the other three are treated alike there.
#define VS_PLANNER_STATS_COVERAGE_STATES(X) X(Available) X(Missing) X(Corrupt) X(Unknown)
#define VS_PLANNER_STATS_TRACKED_REASONS(X) \
  X(DeclaredEquality) X(DeclaredRange) X(DeclaredEqualityAndRange) X(GeneralTopProperty)
enum class PlannerStatsBuildKind : uint8_t { VS_PLANNER_STATS_BUILD_KINDS(VS_ENUMERATOR) };
enum class PlannerStatsDirection : uint8_t { VS_PLANNER_STATS_DIRECTIONS(VS_ENUMERATOR) };
enum class PlannerStatsDeclaredIndexKind : uint8_t { VS_PLANNER_STATS_INDEX_KINDS(VS_ENUMERATOR) };
enum class PlannerStatsDeclaredIndexTarget : uint8_t { VS_PLANNER_STATS_INDEX_TARGETS(VS_ENUMERATOR) };
enum class DeclaredIndexRuntimeCoverageState : uint8_t { VS_PLANNER_STATS_COVERAGE_STATES(VS_ENUMERATOR) };
enum class PropertyStatsTrackedReason : uint8_t { VS_PLANNER_STATS_TRACKED_REASONS(VS_ENUMERATOR) };

// True for the edge form of both a single-property and a field-list target.
inline bool is_edge_target(PlannerStatsDeclaredIndexTarget t) {
  return t == PlannerStatsDeclaredIndexTarget::EdgeProperty ||
         t == PlannerStatsDeclaredIndexTarget::EdgeFieldIndex;
}

// Identifies one declaration as it stood when the statistics were built. The merge looks up the
// complete value, so a change in one member, such as the label going from 4 to 5, makes the old
// section unusable.
struct DeclaredIndexStatsFingerprint {
  uint64_t index_id = 0;
  PlannerStatsDeclaredIndexTarget target = PlannerStatsDeclaredIndexTarget::NodeProperty;
  PlannerStatsDeclaredIndexKind kind = PlannerStatsDeclaredIndexKind::Equality;
  uint32_t target_label_id = 0;
  std::string prop_key;
  // Both field members are 0 in the merge's lookup for a single-property index, so an entry for
  // such an index must hold 0 in both to be found.
  uint64_t field_fingerprint = 0;
  uint16_t field_count = 0;
  // The ordering lets these values be kept in a std::set. It compares members in declaration
  // order, so moving a member changes the sort order as well as the stored form.
  auto operator<=>(const DeclaredIndexStatsFingerprint&) const = default;
  bool operator==(const DeclaredIndexStatsFingerprint&) const = default;
};

struct NodeLabelPlannerStats {
  uint32_t label_id = 0;
  uint64_t node_count = 0;
  // An absent bound leaves the merged bound as it was, whereas a stored 0 would count as a real id
  // and pull the minimum down.
  std::optional<uint64_t> min_node_id;
  std::optional<uint64_t> max_node_id;
  std::optional<int64_t> min_updated_at_ms;
  std::optional<int64_t> max_updated_at_ms;
  bool operator==(const NodeLabelPlannerStats&) const = default;
};

// A bucket stores its upper end and count; where it starts has to be taken from the bucket before
// it.
struct TimestampBucket {
  int64_t upper_ms = 0;
  uint64_t count = 0;
  bool operator==(const TimestampBucket&) const = default;
};

struct TimestampPlannerStats {
  uint32_t label_id = 0;
  uint64_t count = 0;
  // These bounds are not optional, so the merge takes them as real times. An entry left at its
  // defaults would lower a merged minimum of 5000 to 0.
  int64_t min_ms = 0;
  int64_t max_ms = 0;
  std::vector<TimestampBucket> buckets;
  bool operator==(const TimestampPlannerStats&) const = default;
};

struct ValueKindCounts {
  uint64_t null_count = 0;
  uint64_t bool_count = 0;
  uint64_t int_count = 0;
  uint64_t uint_count = 0;
  uint64_t float_count = 0;
  uint64_t string_count = 0;
  uint64_t bytes_count = 0;
  uint64_t array_count = 0;
  uint64_t map_count = 0;
  bool operator==(const ValueKindCounts&) const = default;
};

// The value is known by its hash alone, so two values with equal hashes share one count once they
// are merged.
struct ValueFrequency {
  uint64_t value_hash = 0;
  uint64_t count = 0;
  bool operator==(const ValueFrequency&) const = default;
};

// Buckets sort by upper_key, byte by byte from the front, which gives numeric order because the
// key encoding preserves it.
struct RangeBucket {
  RangeKey upper_key{};
  uint64_t count = 0;
  bool operator==(const RangeBucket&) const = default;
};

struct RangeValueSummary {
  uint64_t count = 0;
  std::optional<RangeKey> min_key;
  std::optional<RangeKey> max_key;
  std::vector<RangeBucket> buckets;
  bool operator==(const RangeValueSummary&) const = default;
};

// The merge groups these by label_id and prop_key together and takes the present and null counts
// and top_values from them; the same key under two labels stays two entries.
struct PropertyPlannerStats {
  uint32_t label_id = 0;
  std::string prop_key;
  PropertyStatsTrackedReason tracked_reason = PropertyStatsTrackedReason::DeclaredEquality;
  uint64_t present_count = 0;
  uint64_t null_count = 0;
  ValueKindCounts value_kind_counts;
  std::optional<uint64_t> exact_distinct_count;
  std::optional<uint64_t> distinct_lower_bound;
  std::vector<ValueFrequency> top_values;
  std::vector<RangeValueSummary> numeric_summaries;
  bool operator==(const PropertyPlannerStats&) const = default;
};

struct EqualityIndexPlannerStats {
  uint64_t index_id = 0;
  uint32_t target_label_id = 0;
  std::string prop_key;
  uint64_t total_postings = 0;
  uint64_t value_group_count = 0;
  uint64_t max_group_postings = 0;
  std::vector<ValueFrequency> top_value_hashes;
  // When false, the refresh drops the entry and the merge marks the segment uncovered for this
  // index.
  bool sidecar_present_at_build = false;
  bool operator==(const EqualityIndexPlannerStats&) const = default;
};

struct RangeIndexPlannerStats {
  uint64_t index_id = 0;
  uint32_t target_label_id = 0;
  std::string prop_key;
  uint64_t total_entries = 0;
  std::optional<RangeKey> min_key;
  std::optional<RangeKey> max_key;
  std::vector<RangeBucket> buckets;
  bool sidecar_present_at_build = false;
  bool operator==(const RangeIndexPlannerStats&) const = default;
};

struct NodeFanoutFrequency {
  uint64_t node_id = 0;
  uint32_t count = 0;
  bool operator==(const NodeFanoutFrequency&) const = default;
};

struct AdjacencyPlannerStats {
  PlannerStatsDirection direction = PlannerStatsDirection::Outgoing;
  // Part of the merge key: an entry without a label forms its own group and is not added to the
  // labelled ones.
  std::optional<uint32_t> edge_label_id;
  uint64_t source_node_count = 0;
  uint64_t total_edges = 0;
  uint32_t min_fanout = 0;
  uint32_t max_fanout = 0;
  uint32_t p50_fanout = 0;
  uint32_t p90_fanout = 0;
  uint32_t p99_fanout = 0;
  std::vector<NodeFanoutFrequency> top_hubs;
  bool operator==(const AdjacencyPlannerStats&) const = default;
};

struct CompoundExactPrefixStat {
  std::vector<uint8_t> encoded_prefix;
  uint64_t postings = 0;
  bool operator==(const CompoundExactPrefixStat&) const = default;
};

struct CompoundPrefixStats {
  uint16_t prefix_len = 0;
  uint64_t distinct_prefixes = 0;
  uint64_t max_postings_per_prefix = 0;
  // Holds the complete list when its size equals distinct_prefixes. With 100 distinct prefixes and
  // 64 listed, the merge treats this prefix length as inexact.
  std::vector<CompoundExactPrefixStat> exact_prefix_postings;
  bool operator==(const CompoundPrefixStats&) const = default;
};

// The merge identifies one of these by equality_prefix_len and range_field_ordinal together, so
// the same range field after prefixes of length 1 and 2 gives two entries.
struct CompoundRangeStats {
  uint16_t equality_prefix_len = 0;
  uint16_t range_field_ordinal = 0;
  uint64_t total_numeric_entries = 0;
  std::optional<RangeKey> min_key;
  std::optional<RangeKey> max_key;
  std::vector<RangeBucket> buckets;
  bool operator==(const CompoundRangeStats&) const = default;
};

struct CompoundIndexPlannerStats {
  uint64_t index_id = 0;
  PlannerStatsDeclaredIndexTarget target = PlannerStatsDeclaredIndexTarget::NodeFieldIndex;
  uint32_t target_label_id = 0;
  PlannerStatsDeclaredIndexKind kind = PlannerStatsDeclaredIndexKind::Equality;
  uint64_t field_fingerprint = 0;
  uint16_t field_count = 0;
  uint64_t total_postings = 0;
  uint64_t distinct_full_keys = 0;
  std::vector<CompoundPrefixStats> prefix_stats;
  std::vector<CompoundRangeStats> range_stats;
  DeclaredIndexRuntimeCoverageState coverage = DeclaredIndexRuntimeCoverageState::Available;
  bool operator==(const CompoundIndexPlannerStats&) const = default;
};

struct SegmentPlannerStatsV1 {
  uint32_t format_version = kPlannerStatsFormatVersion;
  uint64_t segment_id = 0;
  PlannerStatsBuildKind build_kind = PlannerStatsBuildKind::Flush;
  int64_t built_at_ms = 0;
  uint64_t declaration_fingerprint = 0;
  // The merge accepts an index section when its declaration is found here, so this list has to be
  // replaced whenever the index sections are brought up to date.
  std::vector<DeclaredIndexStatsFingerprint> declared_indexes;
  uint64_t node_count = 0;
  uint64_t edge_count = 0;
  bool truncated = false;
  // When set, a property without an entry in this record counts as covered by the segment; when
  // clear, the same gap leaves the coverage unknown.
  bool general_property_stats_complete = false;
  uint64_t general_property_sampled_node_count = 0;
  uint64_t general_property_sampled_raw_bytes = 0;
  bool general_property_budget_exhausted = false;
  std::vector<NodeLabelPlannerStats> node_label_stats;
  std::vector<TimestampPlannerStats> timestamp_stats;
  std::vector<PropertyPlannerStats> property_stats;
  std::vector<EqualityIndexPlannerStats> equality_index_stats;
  std::vector<RangeIndexPlannerStats> range_index_stats;
  std::vector<AdjacencyPlannerStats> adjacency_stats;
  std::vector<NodeId> node_id_sample;
  std::vector<CompoundIndexPlannerStats> compound_index_stats;
  bool operator==(const SegmentPlannerStatsV1&) const = default;
};

}  // namespace velstrand
