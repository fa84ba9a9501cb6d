// The stored form of every planner statistics record, written once: each
// record's name and fields in stored order (the encoder writes them as a
// positional array, the decoder takes them from an array, a bin or a map by
// these names and indexes), and each enumeration's variant names, stored in
// place of the number. A field marked `defaulted` may be left out of the
// stored record and then takes the member's default; an optional field may
// be left out of a map only.
#pragma once

#include <span>

#include "stats/planner_stats_record.h"
#include "util/field_list.h"


namespace velstrand::stats_fields {

// The position of a name in variants is the numeric value of its enumerator, since the decoder
// casts the one to the other. The span does not own the names, so they must outlive it.
struct StoredEnum {
  const char* name;
  std::span<const char* const> variants;
};

// These arrays take their order from the list macros, and that order must match the enumerators'
// values. As the names are what is stored, renaming a variant makes records that hold the old name
// unreadable.
inline constexpr const char* kBuildKinds[] = {VS_PLANNER_STATS_BUILD_KINDS(VS_ENUMERATOR_TEXT)};
inline constexpr const char* kDirections[] = {VS_PLANNER_STATS_DIRECTIONS(VS_ENUMERATOR_TEXT)};
inline constexpr const char* kIndexKinds[] = {VS_PLANNER_STATS_INDEX_KINDS(VS_ENUMERATOR_TEXT)};
inline constexpr const char* kTargets[] = {VS_PLANNER_STATS_INDEX_TARGETS(VS_ENUMERATOR_TEXT)};
inline constexpr const char* kCoverage[] = {VS_PLANNER_STATS_COVERAGE_STATES(VS_ENUMERATOR_TEXT)};
inline constexpr const char* kReasons[] = {VS_PLANNER_STATS_TRACKED_REASONS(VS_ENUMERATOR_TEXT)};

}  // namespace velstrand::stats_fields

namespace velstrand {

// The stored_enum overloads are chosen by parameter type alone. The decoder passes the variable it
// is about to fill, so its current value must not matter here.
constexpr stats_fields::StoredEnum stored_enum(PlannerStatsBuildKind) { return {"PlannerStatsBuildKind", stats_fields::kBuildKinds}; }
constexpr stats_fields::StoredEnum stored_enum(PlannerStatsDirection) { return {"PlannerStatsDirection", stats_fields::kDirections}; }
constexpr stats_fields::StoredEnum stored_enum(PlannerStatsDeclaredIndexKind) {
  return {"PlannerStatsDeclaredIndexKind", stats_fields::kIndexKinds};
}
constexpr stats_fields::StoredEnum stored_enum(PlannerStatsDeclaredIndexTarget) {
  return {"PlannerStatsDeclaredIndexTarget", stats_fields::kTargets};
}
constexpr stats_fields::StoredEnum stored_enum(DeclaredIndexRuntimeCoverageState) {
  return {"DeclaredIndexRuntimeCoverageState", stats_fields::kCoverage};
}
constexpr stats_fields::StoredEnum stored_enum(PropertyStatsTrackedReason) {
  return {"PropertyStatsTrackedReason", stats_fields::kReasons};
}

// In the stored_fields overloads the pointer is only a type tag and is passed as null, so it must
// not be dereferenced.
constexpr auto stored_fields(const DeclaredIndexStatsFingerprint*) {
  using T = DeclaredIndexStatsFingerprint;
  // A short array can leave out only its tail: five elements are accepted and default
  // field_fingerprint and field_count, while four fail at prop_key. The defaulted target sits at
  // position 1, so only a map can omit it; an array without it would have its kind read as the
  // target.
  return stored_record("DeclaredIndexStatsFingerprint", stored_field("index_id", &T::index_id),
                       defaulted_field("target", &T::target), stored_field("kind", &T::kind),
                       stored_field("target_label_id", &T::target_label_id),
                       stored_field("prop_key", &T::prop_key),
                       defaulted_field("field_fingerprint", &T::field_fingerprint),
                       defaulted_field("field_count", &T::field_count));
}
// The minimum and maximum of each pair are neighbours with like values, so exchanging them here
// would raise no decoding error and would silently swap the bounds of records already stored.
constexpr auto stored_fields(const NodeLabelPlannerStats*) {
  using T = NodeLabelPlannerStats;
  return stored_record("NodeLabelPlannerStats", stored_field("label_id", &T::label_id),
                       stored_field("node_count", &T::node_count),
                       stored_field("min_node_id", &T::min_node_id),
                       stored_field("max_node_id", &T::max_node_id),
                       stored_field("min_updated_at_ms", &T::min_updated_at_ms),
                       stored_field("max_updated_at_ms", &T::max_updated_at_ms));
}
constexpr auto stored_fields(const TimestampBucket*) {
  using T = TimestampBucket;
  // Position alone tells the two numbers apart in an array: [4000, 6] is upper_ms 4000 with count
  // 6.
  return stored_record("TimestampBucket", stored_field("upper_ms", &T::upper_ms),
                       stored_field("count", &T::count));
}
constexpr auto stored_fields(const TimestampPlannerStats*) {
  using T = TimestampPlannerStats;
  // The buckets are a nested list, each decoded by its own field list. For instance [7, 12, 1000,
  // 9000, [[4000, 6], [9000, 6]]] is label 7 with 12 timestamps from 1000 to 9000 in two buckets
  // of 6.
  return stored_record("TimestampPlannerStats", stored_field("label_id", &T::label_id),
                       stored_field("count", &T::count), stored_field("min_ms", &T::min_ms),
                       stored_field("max_ms", &T::max_ms), stored_field("buckets", &T::buckets));
}
constexpr auto stored_fields(const ValueKindCounts*) {
  using T = ValueKindCounts;
  // No count is defaulted, so an array of eight elements fails instead of taking the ninth as
  // zero. A map may use positions as keys: key 5 is string_count.
  return stored_record("ValueKindCounts", stored_field("null_count", &T::null_count),
                       stored_field("bool_count", &T::bool_count), stored_field("int_count", &T::int_count),
                       stored_field("uint_count", &T::uint_count),
                       stored_field("float_count", &T::float_count),
                       stored_field("string_count", &T::string_count),
                       stored_field("bytes_count", &T::bytes_count),
                       stored_field("array_count", &T::array_count),
                       stored_field("map_count", &T::map_count));
}
constexpr auto stored_fields(const ValueFrequency*) {
  using T = ValueFrequency;
  // The value itself is not stored, so a reader can look one up only by hashing it in the same way
  // as the build did.
  return stored_record("ValueFrequency", stored_field("value_hash", &T::value_hash),
                       stored_field("count", &T::count));
}
constexpr auto stored_fields(const RangeBucket*) {
  using T = RangeBucket;
  // A range key cannot come from a single byte, so this record is readable from an array or a map
  // but not from a bin.
  return stored_record("RangeBucket", stored_field("upper_key", &T::upper_key),
                       stored_field("count", &T::count));
}
constexpr auto stored_fields(const RangeValueSummary*) {
  using T = RangeValueSummary;
  // When the size budget empties the buckets, the count and both keys stay, and the empty list
  // still takes position 3 in the array.
  return stored_record("RangeValueSummary", stored_field("count", &T::count),
                       stored_field("min_key", &T::min_key), stored_field("max_key", &T::max_key),
                       stored_field("buckets", &T::buckets));
}
constexpr auto stored_fields(const PropertyPlannerStats*) {
  using T = PropertyPlannerStats;
  // tracked_reason decides whether the first size reduction removes the whole entry. Entries that
  // stay can later lose top_values and then the buckets inside numeric_summaries. Those bucket
  // lists lie six containers deep: segment record, property list, property record, summary list,
  // summary record, bucket list.
  return stored_record("PropertyPlannerStats", stored_field("label_id", &T::label_id),
                       stored_field("prop_key", &T::prop_key),
                       stored_field("tracked_reason", &T::tracked_reason),
                       stored_field("present_count", &T::present_count),
                       stored_field("null_count", &T::null_count),
                       stored_field("value_kind_counts", &T::value_kind_counts),
                       stored_field("exact_distinct_count", &T::exact_distinct_count),
                       stored_field("distinct_lower_bound", &T::distinct_lower_bound),
                       stored_field("top_values", &T::top_values),
                       stored_field("numeric_summaries", &T::numeric_summaries));
}
constexpr auto stored_fields(const EqualityIndexPlannerStats*) {
  using T = EqualityIndexPlannerStats;
  // The size reduction may empty top_value_hashes while total_postings, value_group_count and
  // max_group_postings stay, so an empty list here does not mean an index without postings.
  return stored_record("EqualityIndexPlannerStats", stored_field("index_id", &T::index_id),
                       stored_field("target_label_id", &T::target_label_id),
                       stored_field("prop_key", &T::prop_key),
                       stored_field("total_postings", &T::total_postings),
                       stored_field("value_group_count", &T::value_group_count),
                       stored_field("max_group_postings", &T::max_group_postings),
                       stored_field("top_value_hashes", &T::top_value_hashes),
                       stored_field("sidecar_present_at_build", &T::sidecar_present_at_build));
}
constexpr auto stored_fields(const RangeIndexPlannerStats*) {
  using T = RangeIndexPlannerStats;
  // This record has eight fields, as the equality record has, with the first three and the last at
  // the same positions. Positions 3 to 6 differ, so an array's length does not tell the two apart.
  // Its buckets may be emptied by the last size reduction.
  return stored_record("RangeIndexPlannerStats", stored_field("index_id", &T::index_id),
                       stored_field("target_label_id", &T::target_label_id),
                       stored_field("prop_key", &T::prop_key),
                       stored_field("total_entries", &T::total_entries), stored_field("min_key", &T::min_key),
                       stored_field("max_key", &T::max_key), stored_field("buckets", &T::buckets),
                       stored_field("sidecar_present_at_build", &T::sidecar_present_at_build));
}
constexpr auto stored_fields(const NodeFanoutFrequency*) {
  using T = NodeFanoutFrequency;
  // The array [42, 300] is node 42 with count 300. A map may give the two fields in either order
  // and yields the same record.
  return stored_record("NodeFanoutFrequency", stored_field("node_id", &T::node_id),
                       stored_field("count", &T::count));
}
constexpr auto stored_fields(const AdjacencyPlannerStats*) {
  using T = AdjacencyPlannerStats;
  // max_fanout at position 5 comes before the percentiles at 6 to 8, so the fan-out numbers are
  // not stored in ascending order. top_hubs may be empty in a reduced record although total_edges
  // is not zero.
  return stored_record("AdjacencyPlannerStats", stored_field("direction", &T::direction),
                       stored_field("edge_label_id", &T::edge_label_id),
                       stored_field("source_node_count", &T::source_node_count),
                       stored_field("total_edges", &T::total_edges),
                       stored_field("min_fanout", &T::min_fanout), stored_field("max_fanout", &T::max_fanout),
                       stored_field("p50_fanout", &T::p50_fanout), stored_field("p90_fanout", &T::p90_fanout),
                       stored_field("p99_fanout", &T::p99_fanout), stored_field("top_hubs", &T::top_hubs));
}
constexpr auto stored_fields(const CompoundExactPrefixStat*) {
  using T = CompoundExactPrefixStat;
  // Neither field is defaulted, so an array holding only the prefix fails at position 1.
  return stored_record("CompoundExactPrefixStat", stored_field("encoded_prefix", &T::encoded_prefix),
                       stored_field("postings", &T::postings));
}
constexpr auto stored_fields(const CompoundPrefixStats*) {
  using T = CompoundPrefixStats;
  // The list of exact prefixes comes last, after the three summary numbers. It has to be present
  // in an array even when it is empty, because it has no default.
  return stored_record("CompoundPrefixStats", stored_field("prefix_len", &T::prefix_len),
                       stored_field("distinct_prefixes", &T::distinct_prefixes),
                       stored_field("max_postings_per_prefix", &T::max_postings_per_prefix),
                       stored_field("exact_prefix_postings", &T::exact_prefix_postings));
}
constexpr auto stored_fields(const CompoundRangeStats*) {
  using T = CompoundRangeStats;
  // The keys lie at positions 3 and 4 here but at 1 and 2 in RangeValueSummary, so the two layouts
  // cannot stand in for each other although both end in min_key, max_key and buckets.
  return stored_record("CompoundRangeStats", stored_field("equality_prefix_len", &T::equality_prefix_len),
                       stored_field("range_field_ordinal", &T::range_field_ordinal),
                       stored_field("total_numeric_entries", &T::total_numeric_entries),
                       stored_field("min_key", &T::min_key), stored_field("max_key", &T::max_key),
                       stored_field("buckets", &T::buckets));
}
constexpr auto stored_fields(const CompoundIndexPlannerStats*) {
  using T = CompoundIndexPlannerStats;
  // Unlike in DeclaredIndexStatsFingerprint, target, field_fingerprint and field_count have no
  // default here, so an array that ends before any of them is rejected. No step of
  // degrade_planner_stats shortens these records.
  return stored_record("CompoundIndexPlannerStats", stored_field("index_id", &T::index_id),
                       stored_field("target", &T::target),
                       stored_field("target_label_id", &T::target_label_id), stored_field("kind", &T::kind),
                       stored_field("field_fingerprint", &T::field_fingerprint),
                       stored_field("field_count", &T::field_count),
                       stored_field("total_postings", &T::total_postings),
                       stored_field("distinct_full_keys", &T::distinct_full_keys),
                       stored_field("prefix_stats", &T::prefix_stats),
                       stored_field("range_stats", &T::range_stats), stored_field("coverage", &T::coverage));
}
constexpr auto stored_fields(const SegmentPlannerStatsV1*) {
  using T = SegmentPlannerStatsV1;
  // There are 21 positions, and only the last is defaulted: an array of 20 elements decodes with
  // the default compound_index_stats, while one of 19 fails at node_id_sample. A new field
  // therefore belongs at the end and marked defaulted if arrays already stored are to stay
  // readable; inserted earlier, it would shift every later position. A decoder that lacks the new
  // field rejects the longer array.
  return stored_record("SegmentPlannerStatsV1", stored_field("format_version", &T::format_version),
                       stored_field("segment_id", &T::segment_id), stored_field("build_kind", &T::build_kind),
                       stored_field("built_at_ms", &T::built_at_ms),
                       stored_field("declaration_fingerprint", &T::declaration_fingerprint),
                       stored_field("declared_indexes", &T::declared_indexes),
                       stored_field("node_count", &T::node_count), stored_field("edge_count", &T::edge_count),
                       stored_field("truncated", &T::truncated),
                       stored_field("general_property_stats_complete", &T::general_property_stats_complete),
                       stored_field("general_property_sampled_node_count", &T::general_property_sampled_node_count),
                       stored_field("general_property_sampled_raw_bytes", &T::general_property_sampled_raw_bytes),
                       stored_field("general_property_budget_exhausted", &T::general_property_budget_exhausted),
                       stored_field("node_label_stats", &T::node_label_stats),
                       stored_field("timestamp_stats", &T::timestamp_stats),
                       stored_field("property_stats", &T::property_stats),
                       stored_field("equality_index_stats", &T::equality_index_stats),
                       stored_field("range_index_stats", &T::range_index_stats),
                       stored_field("adjacency_stats", &T::adjacency_stats),
                       stored_field("node_id_sample", &T::node_id_sample),
                       defaulted_field("compound_index_stats", &T::compound_index_stats));
}

}  // namespace velstrand
