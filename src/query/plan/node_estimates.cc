// Leaf estimates: memtable counts at the snapshot, then per segment the
// planner statistics (value frequencies, range buckets, timestamp buckets),
// graded by how much of the view the figures describe.
#include "query/plan/node_estimates.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/access/index_observation.h"
#include "engine/access/estimate_walks.h"
#include "engine/access/memtable_counts.h"
#include "engine/access/node_candidates.h"
#include "engine/access/range_bounds.h"
#include "engine/access/range_sources.h"
#include "engine/access/segment_sidecar_counts.h"
#include "query/plan/index_estimate_figures.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

// The grades of a counted estimate: `probed` when some segment was read
// rather than answered from statistics, `stats_exact` when every segment's
// figure was exact.
CandidateEstimate grade(uint64_t count, const EstimateViewShape& v, bool probed, bool stats_exact) {
  if (!v.frozen && v.segments == 0 && !v.prune) return CandidateEstimate::exact(count);
  if (probed || v.segments == 0) return {count, false, 3, 3, 2};
  if (stats_exact && v.active_empty && !v.frozen && !v.prune && v.single_clean_segment) {
    return {count, false, 0, 1, 0};
  }
  if (v.active_empty && !v.frozen && !v.prune) return {count, false, v.stats_staleness, 2, 1};
  if (v.active_empty && !v.frozen) return {count, false, 2, 2, 3};
  return {count, false, static_cast<uint8_t>(v.prune ? 2 : 1), 2, static_cast<uint8_t>(v.prune ? 3 : 2)};
}

// Buckets of one segment's range summary against [lo, hi] (sort keys);
// exact when nothing or everything of the segment lies in the range.
SegmentFigure range_buckets_count(const RangeIndexSegmentSummary& s,
                                 const std::optional<NumericRangeSortKey>& lo,
                                 const std::optional<NumericRangeSortKey>& hi) {
  if (s.total_entries == 0) return {0, true};
  if (lo && s.max_key && *lo > *s.max_key) return {0, true};
  if (hi && s.min_key && *hi < *s.min_key) return {0, true};
  if ((!lo || (s.min_key && *lo < *s.min_key)) && (!hi || (s.max_key && *hi > *s.max_key))) {
    return {s.total_entries, true};
  }
  uint64_t total = 0;
  std::optional<RangeKey> start = s.min_key;
  for (const RangeBucket& b : s.buckets) {
    bool meets = (!lo || b.upper_key >= *lo) && (!hi || !start || *start <= *hi);
    if (meets) total = saturating_add(total, b.count);
    start = b.upper_key;
  }
  return {std::min(total, s.total_entries), false};
}

// Bucket k spans (upper of bucket k - 1, upper_k], the first starting at
// min_ms; the sum is exact when every bucket that meets the range lies in it.
SegmentFigure timestamp_buckets_count(const TimestampSegmentSummary& s, int64_t from, int64_t to) {
  if (to < from || s.count == 0) return {0, true};
  if (s.max_ms < from || to < s.min_ms) return {0, true};
  if (s.min_ms >= from && s.max_ms <= to) return {s.count, true};
  uint64_t total = 0;
  bool exact = true;
  std::optional<int64_t> start = s.min_ms;
  for (const TimestampBucket& b : s.buckets) {
    if (b.upper_ms >= from && (!start || *start <= to)) {
      total = saturating_add(total, b.count);
      exact = exact && start && *start >= from && b.upper_ms <= to;
    }
    start = b.upper_ms;
  }
  return {std::min(total, s.count), exact};
}

LabelSourceOutcome missing_index() {
  LabelSourceOutcome out;
  out.warning = PlanWarning::MissingReadyIndex;
  return out;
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
  const EstimateViewShape v = estimate_view_shape(*view.sources);
  uint64_t count = memtables_visible_node_count(s);
  if (!v.frozen && v.segments == 0 && !v.prune) return CandidateEstimate::exact(count);
  const PlannerStatsSnapshot* stats = planner_stats(*view.sources);
  bool incomplete = stats == nullptr || v.segments == 0;
  if (stats != nullptr) {
    count = saturating_add(count, stats->total_node_count);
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

namespace {

LabelSourceOutcome unavailable_index(const SourceList& s, uint64_t index_id, const SegmentIndexTotal& failed,
                                     bool range) {
  LabelSourceOutcome out;
  out.health = observe_index_health_for_kind(s, index_id, failed.error, range);
  out.warning = PlanWarning::MissingReadyIndex;
  return out;
}

// The most one bounded probe reads, and the warning of a probe that
// overflowed: the budget ran short, or the source really is broad.
uint64_t probe_allowance(uint64_t budget) { return std::min(budget, kCandidateCap); }
PlanWarning overflow_warning(uint64_t budget_before, PlanWarning broad) {
  return budget_before < kCandidateCap ? PlanWarning::PlanningProbeBudgetExceeded : broad;
}

// The leaf of a secondary property index on one label, before its value
// or bounds and its estimate are known.
NodePlanLeaf property_index_leaf(std::string shape_key, NodeLeafMaterialization materialization,
                                 NodeSourceKind source_kind, LabelId label, uint64_t index_id,
                                 const std::string& prop_key) {
  return NodePlanLeaf{.shape_key = std::move(shape_key),
                      .materialization = materialization,
                      .source_kind = source_kind,
                      .label = label,
                      .index_id = index_id,
                      .prop_key = prop_key};
}

}  // namespace

Result<LabelSourceOutcome> estimate_property_equality_source(const EstimateContext& ctx,
                                                             LabelId label,
                                                             const std::string& prop_key,
                                                             const PropValue& value) {
  const ReadView& view = *ctx.view;
  auto decl = ready_property_index(view, false, label, prop_key, SecondaryIndexKind::Equality);
  if (!decl) return missing_index();
  const SourceList& s = *view.sources;
  const EstimateViewShape v = estimate_view_shape(*view.sources);
  uint64_t hash = prop_value_hash(value);
  NodePlanLeaf leaf = property_index_leaf(fmt::format("eq:{}:{}:{}", label, prop_key, hash),
                                          NodeLeafMaterialization::PropertyEquality,
                                          NodeSourceKind::PropertyEqualityIndex, label, decl->index_id, prop_key);
  leaf.value = value;
  leaf.value_hash = hash;
  LabelSourceOutcome out;
  if (!v.frozen && v.segments == 0 && !v.prune) {
    uint64_t n = active_memtable_node_value_count(s, decl->index_id, prop_key, value);
    // A count of postings taken out under the read would prove the leaf
    // empty.
    if (!memtable_postings_intact(s)) return missing_index();
    leaf.estimate = CandidateEstimate::exact(n);
    out.leaf = NodePlanNode::of_leaf(std::move(leaf));
    return out;
  }
  uint64_t count = memtables_node_equality_count(s, decl->index_id, hash);
  if (!memtable_postings_intact(s)) return missing_index();
  const PlannerStatsSnapshot* stats = planner_stats(*view.sources);
  const MergedEqualityIndexStats* merged = merged_index_stats(stats, &PlannerStatsSnapshot::equality_index_stats, decl->index_id);
  // A segment the statistics do not cover: its sidecar's group size.
  SegmentIndexProbe probe;
  probe.kind = SegmentIndexProbe::Kind::NodeEquality;
  probe.index_id = decl->index_id;
  probe.value_hash = hash;
  const SegmentIndexTotal total = sum_segment_index_counts(
      s, probe, stats_figure(merged, [hash](const EqualityIndexSegmentSummary& e) { return equality_value_frequency(e, hash); }));
  if (total.unavailable) return unavailable_index(s, decl->index_id, total, false);
  leaf.estimate = grade(saturating_add(count, total.count), v, total.probed, total.stats_exact);
  out.leaf = NodePlanNode::of_leaf(std::move(leaf));
  return out;
}

Result<LabelSourceOutcome> estimate_property_range_source(EstimateContext& ctx, LabelId label,
                                                          const std::string& prop_key,
                                                          const std::optional<ValueBound>& lower,
                                                          const std::optional<ValueBound>& upper) {
  const ReadView& view = *ctx.view;
  auto decl = ready_property_index(view, false, label, prop_key, SecondaryIndexKind::Range);
  if (!decl) return missing_index();
  const SourceList& s = *view.sources;
  const EstimateViewShape v = estimate_view_shape(*view.sources);
  NodePlanLeaf leaf = property_index_leaf(
      fmt::format("range:{}:{}:{}:{}", label, prop_key, value_bound_debug(lower), value_bound_debug(upper)),
      NodeLeafMaterialization::PropertyRange, NodeSourceKind::PropertyRangeIndex, label, decl->index_id, prop_key);
  leaf.lower = lower;
  leaf.upper = upper;
  std::optional<EncodedRangeBound> lo, hi;
  std::optional<NumericRangeSortKey> lo_key, hi_key;
  if (lower) {
    lo_key = numeric_range_sort_key(lower->value);
    if (lo_key) lo = EncodedRangeBound{*lo_key, !lower->exclusive};
  }
  if (upper) {
    hi_key = numeric_range_sort_key(upper->value);
    if (hi_key) hi = EncodedRangeBound{*hi_key, !upper->exclusive};
  }
  uint64_t count = saturating_add(active_memtable_range_count(s, decl->index_id, lo, hi),
                                  frozen_memtables_range_count(s, decl->index_id, lo, hi));
  if (!memtable_postings_intact(s)) return missing_index();
  LabelSourceOutcome out;
  const PlannerStatsSnapshot* stats = planner_stats(*view.sources);
  const MergedRangeIndexStats* merged = merged_index_stats(stats, &PlannerStatsSnapshot::range_index_stats, decl->index_id);
  // A segment the statistics do not cover: its sidecar entries between the
  // bounds, counted no further than one past the widest cap.
  SegmentIndexProbe probe;
  probe.kind = SegmentIndexProbe::Kind::NodeRange;
  probe.index_id = decl->index_id;
  probe.encoded_lower = VS_TRY(encode_range_bounds(lower));
  probe.encoded_upper = VS_TRY(encode_range_bounds(upper));
  probe.limit = kMaxCandidateCap + 1;
  const SegmentIndexTotal total = sum_segment_index_counts(
      s, probe, stats_figure(merged, [&lo_key, &hi_key](const RangeIndexSegmentSummary& r) {
        return range_buckets_count(r, lo_key, hi_key);
      }));
  if (total.unavailable) return unavailable_index(s, decl->index_id, total, true);
  leaf.estimate = grade(saturating_add(count, total.count), v, total.probed, total.stats_exact);
  if (within_candidate_cap(leaf.estimate, ctx.universe)) {
    out.leaf = NodePlanNode::of_leaf(std::move(leaf));
    return out;
  }
  // Over the cap by the figures: a bounded exact read decides.
  if (ctx.probe_budget == 0) {
    out.warning = PlanWarning::PlanningProbeBudgetExceeded;
    return out;
  }
  const uint64_t m = probe_allowance(ctx.probe_budget);
  RangeCandidatesRead read =
      VS_TRY(node_property_range_candidates(s, decl->index_id, lower, upper, m + 1));
  if (auto* refused = std::get_if<IndexRefusal>(&read)) {
    out.health = std::move(refused->observation);
    out.warning = PlanWarning::MissingReadyIndex;
    return out;
  }
  const uint64_t found = std::get<std::vector<NodeId>>(read).size();
  ctx.probe_budget -= std::min(found, m);
  if (found > m) {
    out.warning = PlanWarning::RangeCandidateCapExceeded;
    return out;
  }
  leaf.estimate = CandidateEstimate::exact(found);
  out.leaf = NodePlanNode::of_leaf(std::move(leaf));
  return out;
}

Result<LabelSourceOutcome> estimate_timestamp_range_source(EstimateContext& ctx, LabelId label,
                                                           int64_t from_ms, int64_t to_ms) {
  const ReadView& view = *ctx.view;
  const SourceList& s = *view.sources;
  const EstimateViewShape v = estimate_view_shape(*view.sources);
  NodePlanLeaf leaf;
  leaf.shape_key = fmt::format("time:{}:{}:{}", label, from_ms, to_ms);
  leaf.materialization = NodeLeafMaterialization::TimestampRange;
  leaf.source_kind = NodeSourceKind::TimestampIndex;
  leaf.label = label;
  leaf.from_ms = from_ms;
  leaf.to_ms = to_ms;
  LabelSourceOutcome out;
  const uint64_t budget_before = ctx.probe_budget;
  const PlannerStatsSnapshot* stats = planner_stats(*view.sources);
  const MergedTimestampStats* merged = merged_index_stats(stats, &PlannerStatsSnapshot::timestamp_stats, label);
  // Without usable figures the candidates are read, within the budget.
  bool label_counted = false;
  if (stats != nullptr) {
    auto it = stats->node_label_stats.find(label);
    label_counted = it != stats->node_label_stats.end() && it->second.node_count != 0;
  }
  bool no_coverage = stats == nullptr || stats->totals_coverage.covered_segments.empty();
  bool exact_path = merged != nullptr ? merged->segments.empty() : (label_counted || no_coverage);
  if (exact_path && v.segments > 0) {
    if (ctx.probe_budget == 0) {
      out.warning = PlanWarning::PlanningProbeBudgetExceeded;
      return out;
    }
    const uint64_t m = probe_allowance(ctx.probe_budget);
    std::vector<NodeId> ids = VS_TRY(node_timestamp_candidates(s, label, from_ms, to_ms, m + 1));
    if (ids.size() > m) {
      ctx.probe_budget -= std::min(ctx.probe_budget, m + 1);
      out.warning = overflow_warning(budget_before, PlanWarning::TimestampCandidateCapExceeded);
      return out;
    }
    ctx.probe_budget -= ids.size();
    leaf.estimate = CandidateEstimate::exact(ids.size());
    out.leaf = NodePlanNode::of_leaf(std::move(leaf));
    return out;
  }
  uint64_t count = memtables_timestamp_range_count(s, label, from_ms, to_ms);
  bool exact = merged != nullptr ? merged->coverage.unknown_segments.empty()
                                 : stats != nullptr && stats->totals_coverage.unknown_segments.empty();
  const uint64_t m = probe_allowance(ctx.probe_budget);
  const std::vector<uint64_t>* covered = stats != nullptr ? &stats->totals_coverage.covered_segments : nullptr;
  auto figure = [&](uint64_t segment_id) -> std::optional<SegmentFigure> {
    if (merged != nullptr) {
      auto it = merged->segments.find(segment_id);
      if (it == merged->segments.end()) return std::nullopt;
      return timestamp_buckets_count(it->second, from_ms, to_ms);
    }
    // Covered, and the label has no node there.
    if (covered != nullptr && std::binary_search(covered->begin(), covered->end(), segment_id)) {
      return SegmentFigure{0, true};
    }
    return std::nullopt;
  };
  // A segment the statistics do not cover: its timestamp index is read.
  const SegmentTimestampTotal total =
      VS_TRY(sum_segment_timestamp_counts(s, label, from_ms, to_ms, figure, ctx.probe_budget != 0, m));
  if (total.budget_stopped) {
    out.warning = PlanWarning::PlanningProbeBudgetExceeded;
    return out;
  }
  count = saturating_add(count, total.stats_count);
  exact = exact && total.stats_exact;
  if (total.probed) ctx.probe_budget -= std::min(ctx.probe_budget, std::min(total.probed_count, m));
  if (total.overflow) {
    out.warning = overflow_warning(budget_before, PlanWarning::TimestampCandidateCapExceeded);
    return out;
  }
  leaf.estimate = grade(saturating_add(count, total.probed_count), v, total.probed, exact);
  if (!within_candidate_cap(leaf.estimate, ctx.universe)) {
    out.warning = PlanWarning::TimestampCandidateCapExceeded;
    return out;
  }
  out.leaf = NodePlanNode::of_leaf(std::move(leaf));
  return out;
}

}  // namespace velstrand::query
