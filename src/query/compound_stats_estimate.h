// Estimates of a compound (field-list) index access from the view's merged
// planner statistics, shared by the node and edge planners: an equality
// prefix over its encoded key prefixes, and a range on the field after the
// prefix. Each returns the estimate and whether it is exact; they read the
// statistics only and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "index/compound_key.h"
#include "stats/planner_stats_snapshot.h"

namespace velstrand::query {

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

}  // namespace velstrand::query
