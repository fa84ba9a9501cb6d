// Leaf estimates: memtable counts at the snapshot, then per segment the
// planner statistics (value frequencies, range buckets, timestamp buckets),
// graded by how much of the view the figures describe.
#include "query/node_estimates.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/indexes/secondary_index_catalog.h"
#include "engine/sources/source_list.h"
#include "memtable/memtable.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_property_reads.h"

namespace velstrand::query {
namespace {

struct ViewShape {
  bool prune = false;
  bool active_empty = false;
  bool frozen = false;
  size_t segments = 0;
  uint8_t stats_staleness = 3;
};

ViewShape view_shape(const ReadView& view) {
  const SourceList& s = *view.sources;
  ViewShape out;
  const auto* policies = prune_policies(s);
  out.prune = policies != nullptr && !policies->empty();
  out.active_empty = s.active_memtable == nullptr || memtable_is_empty(*s.active_memtable);
  out.frozen = !frozen_memtables(s).empty();
  out.segments = segment_readers(s).size();
  out.stats_staleness = s.published ? static_cast<uint8_t>(s.published->staleness) : 3;
  return out;
}

const PlannerStatsSnapshot* planner_stats(const ReadView& view) {
  const SourceList& s = *view.sources;
  return s.published && s.published->planner_stats ? s.published->planner_stats.get() : nullptr;
}

// The grades of a counted estimate; `probed` when some segment was not
// answered from statistics.
CandidateEstimate grade(uint64_t count, const ViewShape& v, bool probed) {
  if (!v.frozen && v.segments == 0 && !v.prune) return CandidateEstimate::exact(count);
  if (probed || v.segments == 0) return {count, false, 3, 3, 2};
  if (v.active_empty && !v.frozen && !v.prune) return {count, false, v.stats_staleness, 2, 1};
  if (v.active_empty && !v.frozen) return {count, false, 2, 2, 3};
  return {count, false, static_cast<uint8_t>(v.prune ? 2 : 1), 2, static_cast<uint8_t>(v.prune ? 3 : 2)};
}

template <typename Fn>
uint64_t sum_memtables(const SourceList& s, Fn count) {
  uint64_t total = 0;
  if (s.active_memtable) total = sat_add(total, count(*s.active_memtable));
  for (const ImmutableMemtable& f : frozen_memtables(s)) total = sat_add(total, count(*f.memtable));
  return total;
}

std::optional<SecondaryIndexManifestEntry> ready_declaration(const ReadView& view, LabelId label,
                                                             const std::string& key,
                                                             SecondaryIndexKind kind) {
  const SourceList& s = *view.sources;
  if (!s.published || !s.published->catalog) return std::nullopt;
  auto decl = find_property_index_declaration(*s.published->catalog, false, label, key, kind);
  if (!decl || decl->state != SecondaryIndexState::Ready) return std::nullopt;
  return decl;
}

std::string bound_debug(const std::optional<ValueBound>& b) {
  if (!b) return "None";
  const PropValue& v = b->value;
  std::string value;
  switch (v.tag()) {
    case PropTag::Int: value = fmt::format("Int({})", v.as_int()); break;
    case PropTag::UInt: value = fmt::format("UInt({})", v.as_uint()); break;
    case PropTag::Float: value = fmt::format("Float({})", v.as_float()); break;
    default: value = "Other"; break;
  }
  return fmt::format("Some({}({}))", b->exclusive ? "Excluded" : "Included", value);
}

// Per-segment value frequency: exact when the value is among the top values
// or every distinct value is; otherwise the average of the rest.
uint64_t value_frequency(const EqualityIndexSegmentSummary& s, uint64_t hash) {
  auto it = s.top_value_hashes.find(hash);
  if (it != s.top_value_hashes.end()) return it->second;
  uint64_t top = s.top_value_hashes.size();
  if (s.value_group_count <= top) return 0;
  uint64_t rest = s.total_postings > s.top_value_postings ? s.total_postings - s.top_value_postings : 0;
  uint64_t groups = s.value_group_count - top;
  return std::min(rest, (rest + groups - 1) / groups);
}

// Buckets of one segment's range summary against [lo, hi] (sort keys).
uint64_t range_buckets_count(const RangeIndexSegmentSummary& s,
                             const std::optional<NumericRangeSortKey>& lo,
                             const std::optional<NumericRangeSortKey>& hi) {
  if (lo && s.max_key && *lo > *s.max_key) return 0;
  if (hi && s.min_key && *hi < *s.min_key) return 0;
  uint64_t total = 0;
  std::optional<RangeKey> start = s.min_key;
  for (const RangeBucket& b : s.buckets) {
    bool meets = (!lo || b.upper_key >= *lo) && (!hi || !start || *start <= *hi);
    if (meets) total = sat_add(total, b.count);
    start = b.upper_key;
  }
  return std::min(total, s.total_entries);
}

uint64_t timestamp_buckets_count(const TimestampSegmentSummary& s, int64_t from, int64_t to) {
  if (to < from || s.count == 0) return 0;
  if (s.max_ms < from || to < s.min_ms) return 0;
  if (s.min_ms >= from && s.max_ms <= to) return s.count;
  uint64_t total = 0;
  std::optional<int64_t> start = s.min_ms;
  for (const TimestampBucket& b : s.buckets) {
    if (b.upper_ms >= from && (!start || *start <= to)) total = sat_add(total, b.count);
    start = b.upper_ms;
  }
  return std::min(total, s.count);
}

LabelSourceOutcome missing_index() {
  LabelSourceOutcome out;
  out.warning = PlanWarning::MissingReadyIndex;
  return out;
}

NodePlanNode unknown_leaf(NodePlanLeaf leaf) {
  leaf.estimate = CandidateEstimate::combined(std::nullopt);
  return NodePlanNode::of_leaf(std::move(leaf));
}

}  // namespace

bool within_candidate_cap(const CandidateEstimate& e, const std::optional<CandidateEstimate>& universe) {
  if (!e.count) return false;
  uint64_t c = *e.count;
  if (c <= kCandidateCap) return true;
  if (c > kMaxCandidateCap) return false;
  if (universe && universe->count && c >= *universe->count) return false;
  return e.staleness != 2;
}

CandidateEstimate estimate_full_scan_candidates(const ReadView& view) {
  const SourceList& s = *view.sources;
  ViewShape v = view_shape(view);
  uint64_t count = sum_memtables(s, [&](const Memtable& m) { return memtable_visible_node_count(m, s.snapshot_seq); });
  if (!v.frozen && v.segments == 0 && !v.prune) return CandidateEstimate::exact(count);
  const PlannerStatsSnapshot* stats = planner_stats(view);
  bool incomplete = stats == nullptr || v.segments == 0;
  if (stats != nullptr) {
    count = sat_add(count, stats->total_node_count);
    const SegmentCoverage& cov = stats->totals_coverage;
    incomplete = incomplete || !cov.unknown_segments.empty() || !cov.uncovered_segments.empty() ||
                 cov.covered_segments.size() < v.segments;
  }
  if (incomplete) return {count, false, 3, 3, 2};
  if (v.active_empty && !v.frozen) {
    return v.prune ? CandidateEstimate{count, false, 2, 2, 3}
                   : CandidateEstimate{count, false, v.stats_staleness, 2, 1};
  }
  return v.prune ? CandidateEstimate{count, false, 2, 2, 3} : CandidateEstimate{count, false, 1, 2, 2};
}

Result<LabelSourceOutcome> estimate_property_equality_source(const EstimateContext& ctx,
                                                             LabelId label,
                                                             const std::string& prop_key,
                                                             const PropValue& value) {
  const ReadView& view = *ctx.view;
  auto decl = ready_declaration(view, label, prop_key, SecondaryIndexKind::Equality);
  if (!decl) return missing_index();
  const SourceList& s = *view.sources;
  ViewShape v = view_shape(view);
  uint64_t hash = prop_value_hash(value);
  NodePlanLeaf leaf;
  leaf.shape_key = fmt::format("eq:{}:{}:{}", label, prop_key, hash);
  leaf.materialization = NodeLeafMaterialization::PropertyEquality;
  leaf.source_kind = NodeSourceKind::PropertyEqualityIndex;
  leaf.label = label;
  leaf.index_id = decl->index_id;
  leaf.prop_key = prop_key;
  leaf.value = value;
  leaf.value_hash = hash;
  LabelSourceOutcome out;
  if (!v.frozen && v.segments == 0 && !v.prune) {
    uint64_t n = s.active_memtable ? count_memtable_property_value(*s.active_memtable, decl->index_id,
                                                                   prop_key, value, s.snapshot_seq)
                                   : 0;
    leaf.estimate = CandidateEstimate::exact(n);
    out.leaf = NodePlanNode::of_leaf(std::move(leaf));
    return out;
  }
  uint64_t count = sum_memtables(s, [&](const Memtable& m) {
    return count_memtable_property_equals(m, decl->index_id, hash, s.snapshot_seq);
  });
  const PlannerStatsSnapshot* stats = planner_stats(view);
  const MergedEqualityIndexStats* merged = nullptr;
  if (stats != nullptr) {
    auto it = stats->equality_index_stats.find(decl->index_id);
    if (it != stats->equality_index_stats.end()) merged = &it->second;
  }
  for (const SegmentReaderHandle& seg : segment_readers(s)) {
    const EqualityIndexSegmentSummary* summary = nullptr;
    if (merged != nullptr) {
      auto it = merged->segments.find(seg->segment_id());
      if (it != merged->segments.end()) summary = &it->second;
    }
    if (summary == nullptr) {
      out.leaf = unknown_leaf(std::move(leaf));
      return out;
    }
    count = sat_add(count, value_frequency(*summary, hash));
  }
  leaf.estimate = grade(count, v, false);
  out.leaf = NodePlanNode::of_leaf(std::move(leaf));
  return out;
}

Result<LabelSourceOutcome> estimate_property_range_source(EstimateContext& ctx, LabelId label,
                                                          const std::string& prop_key,
                                                          const std::optional<ValueBound>& lower,
                                                          const std::optional<ValueBound>& upper) {
  const ReadView& view = *ctx.view;
  auto decl = ready_declaration(view, label, prop_key, SecondaryIndexKind::Range);
  if (!decl) return missing_index();
  const SourceList& s = *view.sources;
  ViewShape v = view_shape(view);
  NodePlanLeaf leaf;
  leaf.shape_key = fmt::format("range:{}:{}:{}:{}", label, prop_key, bound_debug(lower), bound_debug(upper));
  leaf.materialization = NodeLeafMaterialization::PropertyRange;
  leaf.source_kind = NodeSourceKind::PropertyRangeIndex;
  leaf.label = label;
  leaf.index_id = decl->index_id;
  leaf.prop_key = prop_key;
  leaf.lower = lower;
  leaf.upper = upper;
  std::optional<RangeKeyBound> lo, hi;
  std::optional<NumericRangeSortKey> lo_key, hi_key;
  if (lower) {
    lo_key = numeric_range_sort_key(lower->value);
    if (lo_key) lo = RangeKeyBound{*lo_key, !lower->exclusive};
  }
  if (upper) {
    hi_key = numeric_range_sort_key(upper->value);
    if (hi_key) hi = RangeKeyBound{*hi_key, !upper->exclusive};
  }
  uint64_t count = sum_memtables(s, [&](const Memtable& m) {
    return memtable_property_range_count(m, decl->index_id, lo, hi, std::nullopt, s.snapshot_seq);
  });
  LabelSourceOutcome out;
  const PlannerStatsSnapshot* stats = planner_stats(view);
  const MergedRangeIndexStats* merged = nullptr;
  if (stats != nullptr) {
    auto it = stats->range_index_stats.find(decl->index_id);
    if (it != stats->range_index_stats.end()) merged = &it->second;
  }
  for (const SegmentReaderHandle& seg : segment_readers(s)) {
    const RangeIndexSegmentSummary* summary = nullptr;
    if (merged != nullptr) {
      auto it = merged->segments.find(seg->segment_id());
      if (it != merged->segments.end()) summary = &it->second;
    }
    if (summary == nullptr) {
      out.leaf = unknown_leaf(std::move(leaf));
      return out;
    }
    count = sat_add(count, range_buckets_count(*summary, lo_key, hi_key));
  }
  leaf.estimate = grade(count, v, false);
  if (!within_candidate_cap(leaf.estimate, ctx.universe)) {
    out.warning = PlanWarning::RangeCandidateCapExceeded;
    return out;
  }
  out.leaf = NodePlanNode::of_leaf(std::move(leaf));
  return out;
}

Result<LabelSourceOutcome> estimate_timestamp_range_source(EstimateContext& ctx, LabelId label,
                                                           int64_t from_ms, int64_t to_ms) {
  const ReadView& view = *ctx.view;
  const SourceList& s = *view.sources;
  ViewShape v = view_shape(view);
  NodePlanLeaf leaf;
  leaf.shape_key = fmt::format("time:{}:{}:{}", label, from_ms, to_ms);
  leaf.materialization = NodeLeafMaterialization::TimestampRange;
  leaf.source_kind = NodeSourceKind::TimestampIndex;
  leaf.label = label;
  leaf.from_ms = from_ms;
  leaf.to_ms = to_ms;
  uint64_t count = sum_memtables(s, [&](const Memtable& m) {
    return memtable_timestamp_range_count(m, label, from_ms, to_ms, s.snapshot_seq);
  });
  LabelSourceOutcome out;
  const PlannerStatsSnapshot* stats = planner_stats(view);
  const MergedTimestampStats* merged = nullptr;
  if (stats != nullptr) {
    auto it = stats->timestamp_stats.find(label);
    if (it != stats->timestamp_stats.end()) merged = &it->second;
  }
  for (const SegmentReaderHandle& seg : segment_readers(s)) {
    const TimestampSegmentSummary* summary = nullptr;
    if (merged != nullptr) {
      auto it = merged->segments.find(seg->segment_id());
      if (it != merged->segments.end()) summary = &it->second;
    }
    if (summary == nullptr) {
      out.leaf = unknown_leaf(std::move(leaf));
      return out;
    }
    count = sat_add(count, timestamp_buckets_count(*summary, from_ms, to_ms));
  }
  leaf.estimate = grade(count, v, false);
  if (!within_candidate_cap(leaf.estimate, ctx.universe)) {
    out.warning = PlanWarning::TimestampCandidateCapExceeded;
    return out;
  }
  out.leaf = NodePlanNode::of_leaf(std::move(leaf));
  return out;
}

}  // namespace velstrand::query
