// Estimates of a compound (field-list) index access from the view's merged
// planner statistics, shared by the node and edge planners: an equality
// prefix over its encoded key prefixes, and a range on the field after the
// prefix. Each returns the estimate and whether it is exact; they read the
// statistics only and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/view/read_view.h"
#include "index/compound_key.h"
#include "segment/sidecar/compound_sidecar_lookup.h"
#include "stats/planner_stats_snapshot.h"

namespace velstrand {

// At most this many equality tuples are expanded from in-lists.
inline constexpr size_t kCompoundMaxExpansions = 64;
// A label whose count is unknown counts as this many nodes or edges.
inline constexpr uint64_t kCompoundUnknownLabelCount = (uint64_t{1} << 62) - 1;
// The reason explain gives for a count the statistics do not fully cover.
inline constexpr std::string_view kCompoundCoverageNote =
    "compound planner stats coverage incomplete; conservative fallback estimate included";

// Postings under the encoded prefixes of `prefix_len` fields: each prefix's
// exact count where the statistics keep it, else the larger of the largest
// and the average posting count per prefix; without statistics for the
// prefix length, every posting of the index (inexact).
std::pair<uint64_t, bool> compound_prefix_stats_estimate(const MergedCompoundIndexStats& entry,
                                                         const std::vector<Bytes>& prefixes, size_t prefix_len);

// One end of a range in the statistics' numeric key order; absent:
// unbounded.
struct CompoundRangeEnd {
  RangeKey key{};
  bool inclusive = true;
};

// The numeric key of a bound, none when it has none (not a number).
std::optional<RangeKey> compound_range_key(const CompoundFieldValue& v);

// The share of the prefix's postings that the range's buckets hold, never
// more than the prefix's postings nor the range field's entries; exact
// only when the range provably holds nothing.
std::pair<uint64_t, bool> compound_range_stats_estimate(const MergedCompoundIndexStats& entry,
                                                        const std::vector<Bytes>& prefixes, size_t prefix_len,
                                                        const std::optional<CompoundRangeEnd>& lower,
                                                        const std::optional<CompoundRangeEnd>& upper);

// A range on the field after a compound prefix; absent ends unbounded.
struct CompoundFieldRange {
  std::optional<CompoundFieldValue> lower;
  bool lower_inclusive = true;
  std::optional<CompoundFieldValue> upper;
  bool upper_inclusive = true;
};

// What the segments add to a compound count: the merged statistics'
// estimate for the segments they cover, then capped probes of the compound
// sidecars of the segments they do not (of every segment when the
// statistics hold nothing for the index); a segment whose sidecar cannot
// serve counts as `per_segment_fallback`.
struct CompoundSegmentsCount {
  uint64_t count = 0;
  bool stats_exact = false;  // the statistics' part is exact
  bool stats_used = false;   // the statistics cover some segment
  bool probed = false;       // some sidecar was probed
};

// `prefix_ranges` are the key ranges of the equality tuples, `walks` those
// a range narrows (the same when `range` is absent), `matched` the
// prefix's field count; the probes read the sources' loaded segments.
CompoundSegmentsCount count_compound_segments(const SourceList& sources, const PlannerStatsSnapshot* stats,
                                              const SecondaryIndexManifestEntry& declaration,
                                              const std::vector<CompoundKeyRange>& prefix_ranges,
                                              const std::vector<CompoundKeyRange>& walks, size_t matched,
                                              const std::optional<CompoundFieldRange>& range,
                                              uint64_t per_segment_fallback);

}  // namespace velstrand
