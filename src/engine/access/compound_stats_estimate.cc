// Estimates of a compound (field-list) index access from the view's merged
// planner statistics, shared by the node and edge planners.
#include "engine/access/compound_stats_estimate.h"

#include <algorithm>
#include <limits>

#include "core/value_keys.h"
#include "engine/access/segment_sidecar_counts.h"
#include "engine/access/source_list.h"
#include "util/saturating.h"

namespace velstrand {

// Statistics estimate of an equality prefix over the encoded tuple
// prefixes: (postings, exact).
std::pair<uint64_t, bool> compound_prefix_stats_estimate(const MergedCompoundIndexStats& entry,
                                                         const std::vector<Bytes>& prefixes, size_t p) {
  const CompoundPrefixStats* stats = nullptr;
  for (const CompoundPrefixStats& s : entry.prefix_stats) {
    // The loop runs to the end without a break, so if two entries carry the same prefix length the
    // later one is used.
    if (s.prefix_len == p) stats = &s;
  }
  if (stats == nullptr) return {entry.total_postings, false};
  uint64_t average = 0;
  if (stats->distinct_prefixes != 0) {
    // The division rounds up and the average is at least 1: 10 postings over 4 distinct prefixes
    // give 2 + 1 = 3.
    average = std::max<uint64_t>(1, entry.total_postings / stats->distinct_prefixes +
                                        (entry.total_postings % stats->distinct_prefixes != 0 ? 1 : 0));
  }
  const uint64_t fallback = std::max(stats->max_postings_per_prefix, average);
  // No prefixes means nothing can match, which is an exact zero. This is reached only once
  // statistics for the length exist; otherwise the whole index was already returned.
  if (prefixes.empty()) return {0, true};
  uint64_t sum = 0;
  bool exact = true;
  for (const Bytes& prefix : prefixes) {
    // The binary search needs `exact_prefix_postings` sorted ascending by encoded prefix. A prefix
    // passed twice is added twice.
    auto it = std::lower_bound(stats->exact_prefix_postings.begin(), stats->exact_prefix_postings.end(), prefix,
                               [](const CompoundExactPrefixStat& s, const Bytes& k) { return s.encoded_prefix < k; });
    if (it != stats->exact_prefix_postings.end() && it->encoded_prefix == prefix) {
      sum = saturating_add(sum, it->postings);
    } else {
      sum = saturating_add(sum, fallback);
      // One prefix without an exact count makes the whole sum inexact: a stored 5 plus a fallback
      // of 7 returns 12 and false.
      exact = false;
    }
  }
  return {sum, exact};
}

// A property field without a value, a value without a numeric sort key and every tag not listed
// all give none. count_compound_segments then leaves that end of the range open.
std::optional<RangeKey> compound_range_key(const CompoundFieldValue& v) {
  switch (v.tag()) {
    case CompoundFieldValue::Tag::Property: {
      const auto& p = std::get<std::optional<PropValue>>(v.v);
      return p ? numeric_range_sort_key(*p) : std::nullopt;
    }
    case CompoundFieldValue::Tag::Int: return numeric_range_sort_key(PropValue::int64(std::get<int64_t>(v.v)));
    case CompoundFieldValue::Tag::UInt: return numeric_range_sort_key(PropValue::uint64(std::get<uint64_t>(v.v)));
    case CompoundFieldValue::Tag::Float: return numeric_range_sort_key(PropValue::float64(std::get<double>(v.v)));
    default: return std::nullopt;
  }
}

namespace {
// An absent bound puts no key below it. A key equal to an exclusive bound counts as below, so ">
// 5" rejects 5 itself.
bool below_lower(const RangeKey& k, const std::optional<CompoundRangeEnd>& lo) {
  return lo && (k < lo->key || (k == lo->key && !lo->inclusive));
}
bool above_upper(const RangeKey& k, const std::optional<CompoundRangeEnd>& hi) {
  return hi && (k > hi->key || (k == hi->key && !hi->inclusive));
}
}  // namespace

// Statistics estimate of a range access: the share of the prefix's
// postings that the range's buckets hold, (estimate, exact).
std::pair<uint64_t, bool> compound_range_stats_estimate(const MergedCompoundIndexStats& entry,
                                                        const std::vector<Bytes>& prefixes, size_t p,
                                                        const std::optional<CompoundRangeEnd>& lo,
                                                        const std::optional<CompoundRangeEnd>& hi) {
  const CompoundRangeStats* stats = nullptr;
  for (const CompoundRangeStats& s : entry.range_stats) {
    // Both must equal `p`, since the ranged field is the one directly after `p` equality fields.
    if (s.equality_prefix_len == p && s.range_field_ordinal == p) stats = &s;
  }
  if (stats == nullptr) return {entry.total_postings, false};
  const uint64_t t = stats->total_numeric_entries;
  // Also keeps the division by `t` further down from dividing by zero.
  if (t == 0) return {0, false};
  uint64_t e = 0;
  bool d = true;
  // The range is empty when its ends are inverted, or when they meet and either one is exclusive,
  // as in 5 < x <= 5. `d` stays true, so the zero is reported as exact.
  if (lo && hi && (lo->key > hi->key || (lo->key == hi->key && (!lo->inclusive || !hi->inclusive)))) {
    e = 0;
  } else if (stats->max_key && below_lower(*stats->max_key, lo)) {
    e = 0;
  } else if (stats->min_key && above_upper(*stats->min_key, hi)) {
    e = 0;
  } else if (stats->min_key && stats->max_key && !below_lower(*stats->min_key, lo) &&
             !above_upper(*stats->max_key, hi)) {
    e = t;
  } else if (!stats->buckets.empty()) {
    uint64_t sum = 0;
    std::optional<RangeKey> start = stats->min_key;
    for (const RangeBucket& b : stats->buckets) {
      // A bucket reaches from the previous bucket's upper key (the smallest key for the first) to
      // its own, so the buckets must ascend. Overlapping buckets count in full: with smallest key
      // 0 and buckets up to 10 (4 entries) and 20 (6 entries), the range 12 to 15 skips the first
      // and adds 6.
      const bool counts = !below_lower(b.upper_key, lo) && (!start || !above_upper(*start, hi));
      if (counts) {
        sum = saturating_add(sum, b.count);
        const bool inside = (start ? !below_lower(*start, lo) : !lo) && !above_upper(b.upper_key, hi);
        d = d && inside;
      }
      start = b.upper_key;
    }
    e = std::min(t, sum);
  } else {
    e = t;
    d = false;
  }
  const uint64_t f = compound_prefix_stats_estimate(entry, prefixes, p).first;
  // The product is taken in 128 bits because `e * f` can exceed 64. With e = 25, t = 100 and f =
  // 10 the share is 2, rounded down.
  unsigned __int128 r = static_cast<unsigned __int128>(e) * f / t;
  uint64_t result = static_cast<uint64_t>(std::min<unsigned __int128>(r, std::numeric_limits<uint64_t>::max()));
  // Rounding must not turn a possible match into none: e = 1, t = 100, f = 10 divides to 0 and is
  // raised to 1.
  if (result == 0 && e != 0 && f != 0) result = 1;
  // The cap by `t` matters when the prefix has more postings than the field has numeric entries: e
  // = t = 5 and f = 20 scale to 20 and are cut to 5.
  result = std::min({result, f, t});
  return {result, e == 0 && d};
}

CompoundSegmentsCount count_compound_segments(const SourceList& sources, const PlannerStatsSnapshot* stats,
                                              const SecondaryIndexManifestEntry& d,
                                              const std::vector<CompoundKeyRange>& prefix_ranges,
                                              const std::vector<CompoundKeyRange>& walks, size_t matched,
                                              const std::optional<CompoundFieldRange>& range,
                                              uint64_t per_segment_fallback) {
  CompoundSegmentsCount out;
  const bool is_range = range.has_value();
  const MergedCompoundIndexStats* entry = nullptr;
  if (stats != nullptr) {
    auto it = stats->compound_index_stats.find(d.index_id);
    if (it != stats->compound_index_stats.end()) entry = &it->second;
  }
  std::optional<SegmentSelection> selection;
  bool probe = false;
  if (entry != nullptr) {
    std::vector<Bytes> prefixes;
    // The lower end of each prefix range is what the statistics are searched for, so it has to be
    // the encoded prefix itself.
    for (const CompoundKeyRange& r : prefix_ranges) prefixes.push_back(r.lower.value_or(Bytes{}));
    std::optional<CompoundRangeEnd> lo, hi;
    if (is_range && range->lower) {
      if (auto k = compound_range_key(*range->lower)) lo = CompoundRangeEnd{*k, range->lower_inclusive};
    }
    if (is_range && range->upper) {
      if (auto k = compound_range_key(*range->upper)) hi = CompoundRangeEnd{*k, range->upper_inclusive};
    }
    auto [n, exact] = is_range ? compound_range_stats_estimate(*entry, prefixes, matched, lo, hi)
                               : compound_prefix_stats_estimate(*entry, prefixes, matched);
    out.count = n;
    out.stats_exact = exact;
    out.stats_used = !entry->coverage.covered_segments.empty();
    if (!entry->coverage.unknown_segments.empty() || !entry->coverage.uncovered_segments.empty()) {
      // Restricts the probes to segments the statistics do not account for; probing a covered one
      // would count its postings twice.
      selection = SegmentSelection{entry->coverage.unknown_segments, entry->coverage.uncovered_segments};
      probe = true;
    }
  } else if (!segment_readers(sources).empty()) {
    // `selection` stays unset here, which lets the probe take in every segment.
    probe = true;
  }
  if (!probe) return out;
  out.probed = true;
  const std::vector<const LoadedSegment*> segments = loaded_segments(sources);
  uint64_t n = 0;
  if (is_range) {
    std::vector<CompoundRangeRequest> req;
    // The range request takes the upper end first, the equality request below the lower end first.
    for (const CompoundKeyRange& r : walks) req.push_back({r.upper, r.lower, r.lower_exclusive});
    n = compound_range_sidecar_estimate(segments, d, req, selection, per_segment_fallback);
  } else {
    std::vector<CompoundEqualityRequest> req;
    for (const CompoundKeyRange& r : walks) req.push_back({r.lower.value_or(Bytes{}), r.upper});
    n = compound_equality_sidecar_estimate(segments, d, req, selection, per_segment_fallback);
  }
  // `stats_exact` is left as it was, so once `probed` is set it no longer speaks for the whole
  // count.
  out.count = saturating_add(out.count, n);
  return out;
}

}  // namespace velstrand
