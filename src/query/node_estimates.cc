// Leaf estimates: memtable counts at the snapshot, then per segment the
// planner statistics (value frequencies, range buckets, timestamp buckets),
// graded by how much of the view the figures describe.
#include "query/node_estimates.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "engine/find/index_observation.h"
#include "engine/find/node_candidates.h"
#include "engine/find/range_bounds.h"
#include "engine/find/range_sources.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "engine/sources/source_list.h"
#include "memtable/memtable.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_property_reads.h"
#include "query/node_segment_probes.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

// What a view is made of, as far as the grade of an estimate depends on it. `prune` and `frozen`
// tell that prune policies or frozen memtables exist; the staleness stays 3 when the view has no
// published state.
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

// The pointer is borrowed from the published state and must not outlive it. Null means that there
// are no statistics to use, which callers treat as no segment being covered.
const PlannerStatsSnapshot* planner_stats(const ReadView& view) {
  const SourceList& s = *view.sources;
  return s.published && s.published->planner_stats ? s.published->planner_stats.get() : nullptr;
}

// Whether the view's only segment holds no tombstones.
bool single_clean_segment(const ReadView& view) {
  auto segs = segment_readers(*view.sources);
  if (segs.size() != 1) return false;
  // A source that cannot be opened becomes null and counts as not clean, so the error lowers the
  // grade instead of failing the estimate.
  const SegmentReadSource* src = segment_read_source(*segs[0]).value_or(nullptr);
  return src != nullptr && src->node_tombstones().empty() && src->edge_tombstones().empty();
}

// The grades of a counted estimate: `probed` when some segment was read
// rather than answered from statistics, `stats_exact` when every segment's
// figure was exact.
CandidateEstimate grade(const ReadView& view, uint64_t count, const ViewShape& v, bool probed, bool stats_exact) {
  // With nothing but an active memtable and no prune policy, the memtable count is the whole
  // answer. This must come first, as the next line would grade such a view like a probed one.
  if (!v.frozen && v.segments == 0 && !v.prune) return CandidateEstimate::exact(count);
  if (probed || v.segments == 0) return {count, false, 3, 3, 2};
  // Needs all of it: no memtable data, no prune policy and a lone segment without tombstones, so
  // nothing else in the view can add to or hide what the segment's exact statistics count.
  if (stats_exact && v.active_empty && !v.frozen && !v.prune && single_clean_segment(view)) {
    return {count, false, 0, 1, 0};
  }
  if (v.active_empty && !v.frozen && !v.prune) return {count, false, v.stats_staleness, 2, 1};
  if (v.active_empty && !v.frozen) return {count, false, 2, 2, 3};
  return {count, false, static_cast<uint8_t>(v.prune ? 2 : 1), 2, static_cast<uint8_t>(v.prune ? 3 : 2)};
}

// One segment's figure: from statistics (exact or not) or from a probe of
// its index; `unavailable` when the index cannot answer there.
struct SegmentCount {
  // The first three fields are filled by position, as in {0, true} or {n, true, true}, so their
  // order matters.
  uint64_t count = 0;
  bool exact = false;
  bool probed = false;
  bool unavailable = false;
  std::optional<EngineError> error;
};

// The figures of every segment summed; the first unavailable one ends the
// walk and is returned as it is.
struct SegmentTotal {
  uint64_t count = 0;
  bool exact = true;
  bool probed = false;
  std::optional<SegmentCount> failed;
};

// Keeps two kinds of failure apart: an error Result from `per_segment` leaves through VS_TRY and
// fails the whole estimate, while an unavailable index comes back in `failed` and lets the caller
// answer with a warning. The count is then partial and must not be used.
template <typename Fn>
Result<SegmentTotal> sum_segments(const SourceList& s, Fn per_segment) {
  SegmentTotal t;
  for (const SegmentReaderHandle& seg : segment_readers(s)) {
    SegmentCount c = VS_TRY(per_segment(seg));
    if (c.unavailable) {
      t.failed = std::move(c);
      return t;
    }
    t.count = saturating_add(t.count, c.count);
    t.exact = t.exact && c.exact;
    t.probed = t.probed || c.probed;
  }
  return t;
}

SegmentCount unavailable(std::optional<EngineError> error) {
  SegmentCount c;
  c.unavailable = true;
  c.error = std::move(error);
  return c;
}

// `count` runs on the active memtable, if there is one, and on each frozen one. Sums saturate, so
// an enormous total stays enormous instead of wrapping to a small one that would look selective.
template <typename Fn>
uint64_t sum_memtables(const SourceList& s, Fn count) {
  uint64_t total = 0;
  if (s.active_memtable) total = saturating_add(total, count(*s.active_memtable));
  for (const ImmutableMemtable& f : frozen_memtables(s)) total = saturating_add(total, count(*f.memtable));
  return total;
}

// Empty when nothing is published, there is no catalog, the index is not declared or its state is
// not Ready. The equality and range estimates then stop at missing_index before any counting.
std::optional<SecondaryIndexManifestEntry> ready_declaration(const ReadView& view, LabelId label,
                                                             const std::string& key,
                                                             SecondaryIndexKind kind) {
  const SourceList& s = *view.sources;
  if (!s.published || !s.published->catalog) return std::nullopt;
  auto decl = find_property_index_declaration(*s.published->catalog, false, label, key, kind);
  if (!decl || decl->state != SecondaryIndexState::Ready) return std::nullopt;
  return decl;
}

// Text of one bound for the leaf's shape key. The tag is spelled out, so Int(5) and UInt(5) give
// different keys; an exclusive integer bound of 5 reads Some(Excluded(Int(5))).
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
SegmentCount value_frequency(const EqualityIndexSegmentSummary& s, uint64_t hash) {
  auto it = s.top_value_hashes.find(hash);
  if (it != s.top_value_hashes.end()) return {it->second, true};
  uint64_t top = s.top_value_hashes.size();
  // Every distinct value is among the top ones, so a value not found there does not occur in the
  // segment.
  if (s.value_group_count <= top) return {0, true};
  uint64_t rest = s.total_postings > s.top_value_postings ? s.total_postings - s.top_value_postings : 0;
  uint64_t groups = s.value_group_count - top;
  // The remaining postings are spread evenly over the remaining values, rounded up so that a
  // nonempty rest does not give 0. With 100 postings, 69 of them in 4 top values, and 14 values in
  // all, rest is 31 and groups 10, so the guess is 40 / 10 = 4.
  return {std::min(rest, (rest + groups - 1) / groups), false};
}

// Buckets of one segment's range summary against [lo, hi] (sort keys);
// exact when nothing or everything of the segment lies in the range.
SegmentCount range_buckets_count(const RangeIndexSegmentSummary& s,
                                 const std::optional<NumericRangeSortKey>& lo,
                                 const std::optional<NumericRangeSortKey>& hi) {
  if (s.total_entries == 0) return {0, true};
  if (lo && s.max_key && *lo > *s.max_key) return {0, true};
  if (hi && s.min_key && *hi < *s.min_key) return {0, true};
  // The range must reach strictly past both end keys. A bound equal to one of them may be
  // exclusive, which this function cannot see, so that case goes on to the buckets and comes out
  // inexact.
  if ((!lo || (s.min_key && *lo < *s.min_key)) && (!hi || (s.max_key && *hi > *s.max_key))) {
    return {s.total_entries, true};
  }
  uint64_t total = 0;
  std::optional<RangeKey> start = s.min_key;
  for (const RangeBucket& b : s.buckets) {
    // A bucket that overlaps the range counts in full. With min_key 0, upper keys 10, 20 and 30
    // and the range [12, 18], the first ends too early, the second (10 to 20) counts and the third
    // starts too late.
    bool meets = (!lo || b.upper_key >= *lo) && (!hi || !start || *start <= *hi);
    if (meets) total = saturating_add(total, b.count);
    start = b.upper_key;
  }
  return {std::min(total, s.total_entries), false};
}

// Bucket k spans (upper of bucket k - 1, upper_k], the first starting at
// min_ms; the sum is exact when every bucket that meets the range lies in it.
SegmentCount timestamp_buckets_count(const TimestampSegmentSummary& s, int64_t from, int64_t to) {
  if (to < from || s.count == 0) return {0, true};
  if (s.max_ms < from || to < s.min_ms) return {0, true};
  if (s.min_ms >= from && s.max_ms <= to) return {s.count, true};
  uint64_t total = 0;
  bool exact = true;
  std::optional<int64_t> start = s.min_ms;
  for (const TimestampBucket& b : s.buckets) {
    if (b.upper_ms >= from && (!start || *start <= to)) {
      total = saturating_add(total, b.count);
      // One bucket that sticks out of the range makes the sum a guess. With min_ms 0, upper bounds
      // 10 and 20 and the range [5, 20], both buckets count, but the first starts at 0, before 5,
      // so the result is not exact.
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

// A missing count does not qualify. Up to kCandidateCap a count passes whatever the universe;
// above kMaxCandidateCap it fails. Between the two it must be smaller than the universe's count,
// when that is known, and the staleness must not be 2.
bool within_candidate_cap(const CandidateEstimate& e, const std::optional<CandidateEstimate>& universe) {
  if (!e.count) return false;
  uint64_t c = *e.count;
  if (c <= kCandidateCap) return true;
  if (c > kMaxCandidateCap) return false;
  if (universe && universe->count && c >= *universe->count) return false;
  return e.staleness != 2;
}

// Memtable counts at the snapshot plus the node total of the planner statistics; no segment is
// probed. Gaps in the statistics lower the grade but the count is still returned, so it can be too
// small.
CandidateEstimate estimate_full_scan_candidates(const ReadView& view) {
  const SourceList& s = *view.sources;
  ViewShape v = view_shape(view);
  uint64_t count = sum_memtables(s, [&](const Memtable& m) { return memtable_visible_node_count(m, s.snapshot_seq); });
  if (!v.frozen && v.segments == 0 && !v.prune) return CandidateEstimate::exact(count);
  const PlannerStatsSnapshot* stats = planner_stats(view);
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

// Turns a failed segment walk into a health report plus a warning, so an index that cannot answer
// costs the plan this source rather than failing the estimate.
LabelSourceOutcome unavailable_index(const SourceList& s, uint64_t index_id, const SegmentCount& failed,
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
  // `budget_before` is the budget before this source spent any. If it was below kCandidateCap the
  // allowance was cut short, so the overflow does not show that the source is broad.
  return budget_before < kCandidateCap ? PlanWarning::PlanningProbeBudgetExceeded : broad;
}

}  // namespace

// Needs a Ready equality index. Memtable postings are counted first, then each segment answers
// from the merged statistics or, when not covered, from its sidecar. Unlike the range and
// timestamp estimates it takes no probe budget and applies no cap, so a broad value still gives a
// leaf.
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
    // A count of postings taken out under the read would prove the leaf
    // empty.
    if (!memtable_postings_intact(s)) return missing_index();
    leaf.estimate = CandidateEstimate::exact(n);
    out.leaf = NodePlanNode::of_leaf(std::move(leaf));
    return out;
  }
  uint64_t count = sum_memtables(s, [&](const Memtable& m) {
    return count_memtable_property_equals(m, decl->index_id, hash, s.snapshot_seq);
  });
  // Must follow the count: a check made before it would miss postings removed during the read.
  if (!memtable_postings_intact(s)) return missing_index();
  const PlannerStatsSnapshot* stats = planner_stats(view);
  const MergedEqualityIndexStats* merged = nullptr;
  if (stats != nullptr) {
    auto it = stats->equality_index_stats.find(decl->index_id);
    if (it != stats->equality_index_stats.end()) merged = &it->second;
  }
  const uint64_t index_id = decl->index_id;
  SegmentTotal total = VS_TRY(sum_segments(s, [&](const SegmentReaderHandle& seg) -> Result<SegmentCount> {
    if (merged != nullptr) {
      auto it = merged->segments.find(seg->segment_id());
      // Coverage is decided per segment, so one estimate can mix statistics and probes; a single
      // probe is enough for the lower grade.
      if (it != merged->segments.end()) return value_frequency(it->second, hash);
    }
    // Not covered: ask the segment's sidecar for the value's group size.
    auto n = segment_equality_value_count(seg, index_id, hash);
    if (!n) return unavailable(n.error());
    if (!*n) return unavailable(std::nullopt);
    return SegmentCount{**n, true, true};
  }));
  if (total.failed) return unavailable_index(s, index_id, *total.failed, false);
  leaf.estimate = grade(view, saturating_add(count, total.count), v, total.probed, total.exact);
  out.leaf = NodePlanNode::of_leaf(std::move(leaf));
  return out;
}

// Works in two stages. A first figure comes from memtables, statistics and capped segment cursors;
// if within_candidate_cap accepts it, the leaf keeps that graded estimate. Otherwise a bounded
// read of the real candidates, paid for from ctx.probe_budget, either replaces it with an exact
// count or drops the source with a warning.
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
  std::optional<MemtableRangeBound> lo, hi;
  std::optional<NumericRangeSortKey> lo_key, hi_key;
  if (lower) {
    lo_key = numeric_range_sort_key(lower->value);
    if (lo_key) lo = MemtableRangeBound{*lo_key, !lower->exclusive};
  }
  if (upper) {
    hi_key = numeric_range_sort_key(upper->value);
    if (hi_key) hi = MemtableRangeBound{*hi_key, !upper->exclusive};
  }
  uint64_t count = sum_memtables(s, [&](const Memtable& m) {
    return memtable_property_range_count(m, decl->index_id, lo, hi, std::nullopt, s.snapshot_seq);
  });
  if (!memtable_postings_intact(s)) return missing_index();
  LabelSourceOutcome out;
  const PlannerStatsSnapshot* stats = planner_stats(view);
  const MergedRangeIndexStats* merged = nullptr;
  if (stats != nullptr) {
    auto it = stats->range_index_stats.find(decl->index_id);
    if (it != stats->range_index_stats.end()) merged = &it->second;
  }
  RangeCursorSpec spec;
  spec.index_id = decl->index_id;
  spec.lower = VS_TRY(encode_range_bounds(lower));
  spec.upper = VS_TRY(encode_range_bounds(upper));
  spec.batch_size = 256;
  SegmentTotal total = VS_TRY(sum_segments(s, [&](const SegmentReaderHandle& seg) -> Result<SegmentCount> {
    if (merged != nullptr) {
      auto it = merged->segments.find(seg->segment_id());
      if (it != merged->segments.end()) return range_buckets_count(it->second, lo_key, hi_key);
    }
    // Not covered: count the segment's sidecar entries between the bounds,
    // no further than the widest cap.
    auto cursor = open_segment_range_cursor(seg, spec);
    SegmentCount c{0, true, true};
    // Stops at kMaxCandidateCap + 1, which is already enough for within_candidate_cap to refuse
    // the figure.
    while (c.count <= kMaxCandidateCap) {
      auto step = cursor->next();
      if (!step) return unavailable(step.error());
      if (step->kind == RangeStep::Kind::Unavailable) return unavailable(std::nullopt);
      if (step->kind == RangeStep::Kind::Exhausted) break;
      ++c.count;
    }
    return c;
  }));
  if (total.failed) return unavailable_index(s, decl->index_id, *total.failed, true);
  leaf.estimate = grade(view, saturating_add(count, total.count), v, total.probed, total.exact);
  if (within_candidate_cap(leaf.estimate, ctx.universe)) {
    out.leaf = NodePlanNode::of_leaf(std::move(leaf));
    return out;
  }
  // Over the cap by the figures: a bounded exact read decides.
  if (ctx.probe_budget == 0) {
    out.warning = PlanWarning::PlanningProbeBudgetExceeded;
    return out;
  }
  // Asking for m + 1 ids tells a full result from an overflowing one. With an allowance and budget
  // of 100, 40 ids leave 60 in the budget and an exact 40, while 101 ids use up the budget and
  // refuse the source.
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

// Looks up no declaration, so a missing index is not an outcome here. Either the candidates are
// read outright, or memtable counts are added to statistics and to reads of uncovered segments;
// the probe budget pays for both kinds of read.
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
  LabelSourceOutcome out;
  const uint64_t budget_before = ctx.probe_budget;
  const PlannerStatsSnapshot* stats = planner_stats(view);
  const MergedTimestampStats* merged = nullptr;
  if (stats != nullptr) {
    auto it = stats->timestamp_stats.find(label);
    if (it != stats->timestamp_stats.end()) merged = &it->second;
  }
  // Without usable figures the candidates are read, within the budget.
  bool label_counted = false;
  if (stats != nullptr) {
    auto it = stats->node_label_stats.find(label);
    label_counted = it != stats->node_label_stats.end() && it->second.node_count != 0;
  }
  bool no_coverage = stats == nullptr || stats->totals_coverage.covered_segments.empty();
  // Merged figures that list no segment are of no use. Without any for the label, reading is
  // needed if the statistics count nodes of this label or cover no segment; otherwise the covered
  // segments have none of its nodes, and the loop below can skip them.
  bool exact_path = merged != nullptr ? merged->segments.empty() : (label_counted || no_coverage);
  if (exact_path && v.segments > 0) {
    if (ctx.probe_budget == 0) {
      out.warning = PlanWarning::PlanningProbeBudgetExceeded;
      return out;
    }
    const uint64_t m = probe_allowance(ctx.probe_budget);
    std::vector<NodeId> ids = VS_TRY(node_timestamp_candidates(s, label, from_ms, to_ms, m + 1));
    if (ids.size() > m) {
      // An overflow is charged as m + 1 ids, limited to what is left because m may equal the whole
      // budget.
      ctx.probe_budget -= std::min(ctx.probe_budget, m + 1);
      out.warning = overflow_warning(budget_before, PlanWarning::TimestampCandidateCapExceeded);
      return out;
    }
    ctx.probe_budget -= ids.size();
    leaf.estimate = CandidateEstimate::exact(ids.size());
    out.leaf = NodePlanNode::of_leaf(std::move(leaf));
    return out;
  }
  uint64_t count = sum_memtables(s, [&](const Memtable& m) {
    return memtable_timestamp_range_count(m, label, from_ms, to_ms, s.snapshot_seq);
  });
  // Unknown segments in the coverage spoil exactness from the start; the segments below can take
  // it away but not restore it.
  bool exact = merged != nullptr ? merged->coverage.unknown_segments.empty()
                                 : stats != nullptr && stats->totals_coverage.unknown_segments.empty();
  bool probed = false;
  bool overflow = false;
  uint64_t probed_count = 0;
  const uint64_t m = probe_allowance(ctx.probe_budget);
  const std::vector<uint64_t>* covered = stats != nullptr ? &stats->totals_coverage.covered_segments : nullptr;
  for (const SegmentReaderHandle& seg : segment_readers(s)) {
    if (merged != nullptr) {
      auto it = merged->segments.find(seg->segment_id());
      if (it != merged->segments.end()) {
        SegmentCount c = timestamp_buckets_count(it->second, from_ms, to_ms);
        count = saturating_add(count, c.count);
        exact = exact && c.exact;
        continue;
      }
    } else if (covered != nullptr && std::binary_search(covered->begin(), covered->end(), seg->segment_id())) {
      // The binary search relies on covered_segments being in ascending order.
      continue;  // covered, and the label has no node there
    }
    // Not covered: read the segment's timestamp index.
    probed = true;
    // A zero budget gives up on the whole source, even if earlier segments were answered from
    // statistics.
    if (ctx.probe_budget == 0) {
      out.warning = PlanWarning::PlanningProbeBudgetExceeded;
      return out;
    }
    const SegmentReadSource* src = VS_TRY(segment_read_source(*seg));
    std::vector<NodeId> ids = VS_TRY(src->timestamp_range_ids(label, from_ms, to_ms));
    probed_count = saturating_add(probed_count, ids.size());
    // The allowance is shared by all uncovered segments: with m at 100, reads of 60 and 50 ids
    // overflow at the second.
    if (probed_count > m) {
      overflow = true;
      break;
    }
  }
  // Charged once after the loop and before the overflow return, so a refused source still pays, at
  // most m.
  if (probed) ctx.probe_budget -= std::min(ctx.probe_budget, std::min(probed_count, m));
  if (overflow) {
    out.warning = overflow_warning(budget_before, PlanWarning::TimestampCandidateCapExceeded);
    return out;
  }
  leaf.estimate = grade(view, saturating_add(count, probed_count), v, probed, exact);
  if (!within_candidate_cap(leaf.estimate, ctx.universe)) {
    out.warning = PlanWarning::TimestampCandidateCapExceeded;
    return out;
  }
  out.leaf = NodePlanNode::of_leaf(std::move(leaf));
  return out;
}

}  // namespace velstrand::query
