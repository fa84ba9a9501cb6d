// Edge property probes. Estimate grades are written (count; exact_zero;
// probed_only, basis, confidence, precision) in the comments below.
#include "query/plan/edge_property_probes.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "engine/access/estimate_walks.h"
#include "engine/access/memtable_counts.h"
#include "engine/access/range_bounds.h"
#include "engine/access/segment_sidecar_counts.h"
#include "query/plan/edge_select.h"
#include "query/plan/index_estimate_figures.h"
#include "util/byte_order.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

// Counts distinct values, not list entries: 256 distinct values are accepted and the 257th ends
// the predicate.
constexpr size_t kMaxInValues = 256;

// The grades of a count that reached every segment: `sidecar` when some
// segment was counted by its sidecar, `stats_answered` when some was
// answered by statistics, `all_exact` when every statistics answer was.
EdgeCandidateEstimate edge_grade(uint64_t count, const EstimateViewShape& v, bool sidecar, bool stats_answered, bool all_exact) {
  // No grade in this function sets exact_zero, so a count of 0 that comes through here remains an
  // estimate and cannot turn the predicate into EmptyResult. The tests run in order: a sidecar
  // count decides the grade before the exactness of statistics is looked at.
  if (v.segments == 0) return {count, 0, 1, 3, 3, 2};
  if (sidecar) return {count, 0, static_cast<uint8_t>(stats_answered ? 0 : 1), 3, 3, 2};
  // The strongest grade needs every condition at once: exact statistics, an empty active memtable,
  // no frozen one, a single clean segment and no pruning. A count of 40 over two segments with
  // empty memtables and no pruning falls through to {40, 0, 0, stats_basis, 2, 1}; with entries in
  // the active memtable it becomes {40, 0, 0, 1, 2, 2}.
  if (all_exact && v.active_empty && !v.frozen && v.single_clean_segment && !v.prune) return {count, 0, 0, 0, 1, 0};
  if (v.active_empty && !v.frozen) {
    return v.prune ? EdgeCandidateEstimate{count, 0, 0, 2, 2, 3} : EdgeCandidateEstimate{count, 0, 0, v.stats_basis, 2, 1};
  }
  return v.prune ? EdgeCandidateEstimate{count, 0, 0, 2, 2, 3} : EdgeCandidateEstimate{count, 0, 0, 1, 2, 2};
}

// C(h): the estimate, or the probe that ends the predicate (no source,
// MissingReadyIndex, the observation); a range's count likewise.
struct IndexCount {
  // Exactly one side is meaningful. Callers test `estimate` first; when it is empty, `failure`
  // carries the warning and sometimes an observation.
  std::optional<EdgeCandidateEstimate> estimate;
  EdgeIndexProbe failure;
};

IndexCount equality_count(const EdgePlanContext& ctx, const SecondaryIndexManifestEntry& decl,
                             const std::string& key, const PropValue& value, uint64_t hash) {
  const SourceList& s = *ctx.view->sources;
  const EstimateViewShape v = estimate_view_shape(s);
  IndexCount out;
  // With the active memtable as the only source and no pruning, entries are counted by the value
  // itself. This is the only path here that can set exact_zero, which lets a count of 0 end the
  // query as empty.
  if (!v.frozen && v.segments == 0 && !v.prune) {
    const uint64_t n = active_memtable_edge_value_count(s, decl.index_id, key, value);
    // A count of postings taken out under the read would prove the
    // source empty.
    if (!memtable_postings_intact(s)) {
      out.failure.warning = PlanWarning::MissingReadyIndex;
      return out;
    }
    out.estimate = EdgeCandidateEstimate{n, static_cast<uint8_t>(n == 0 ? 1 : 0), 0, 0, 0, 0};
    return out;
  }
  // From here on the count goes by hash, so different values that share a hash are counted
  // together and the figure can exceed the real matches.
  uint64_t count = memtables_edge_equality_count(s, decl.index_id, hash);
  if (!memtable_postings_intact(s)) {
    out.failure.warning = PlanWarning::MissingReadyIndex;
    return out;
  }
  const PlannerStatsSnapshot* stats = planner_stats(s);
  const MergedEqualityIndexStats* merged = merged_index_stats(stats, &PlannerStatsSnapshot::equality_index_stats, decl.index_id);
  SegmentIndexProbe probe;
  probe.kind = SegmentIndexProbe::Kind::EdgeEquality;
  probe.index_id = decl.index_id;
  probe.value_hash = hash;
  const SegmentIndexTotal total = sum_segment_index_counts(
      s, probe, stats_figure(merged, [hash](const EqualityIndexSegmentSummary& e) { return equality_value_frequency(e, hash); }));
  // One segment that cannot be counted ends the predicate, because a total without it would be too
  // low and make the index look more selective than it is.
  if (total.unavailable) {
    out.failure.warning = PlanWarning::MissingReadyIndex;
    out.failure.observation = observe_equality_index_health(s, decl.index_id, total.error);
    return out;
  }
  // A plain sum could wrap round to a small number and pass the caps; the saturating one stays at
  // the maximum.
  count = saturating_add(count, total.count);
  out.estimate = edge_grade(count, v, total.probed, total.stats_answered, total.stats_exact);
  return out;
}

EdgeLegalSource equality_source(LabelId label, uint64_t index_id, const std::string& key, const PropValue& value,
                                uint64_t hash, EdgeCandidateEstimate estimate, bool bracketed) {
  EdgeLegalSource src;
  src.estimate = estimate;
  src.kind = EdgeLegalSourceKind::EdgePropertyEqualityIndex;
  src.anchor.tag = EdgeAnchorTag::PropertyEquals;
  src.anchor.label = label;
  src.anchor.index_id = index_id;
  src.anchor.prop_key = key;
  src.anchor.value = value;
  // One hash per source. probe_cost multiplies the size of this list by the number of sources, so
  // an equality source over three sources costs 3.
  src.anchor.value_hashes = {hash};
  // The brackets only change the name: a single-value probe gives edge_prop_eq:7:color:[123],
  // while one value of an IN list gives edge_prop_eq:7:color:123.
  src.name = bracketed ? fmt::format("edge_prop_eq:{}:{}:[{}]", label, key, hash)
                       : fmt::format("edge_prop_eq:{}:{}:{}", label, key, hash);
  return src;
}

// Range statistics of one segment: (count, exact).
SegmentFigure encoded_range_figure(const RangeIndexSegmentSummary& s, const std::optional<EncodedRangeBound>& lo,
                                   const std::optional<EncodedRangeBound>& hi) {
  const uint64_t e = s.total_entries;
  if (e == 0) return SegmentFigure{0, true};
  // Crossed bounds match nothing, and neither do equal bounds unless both are inclusive: from 5 to
  // 5 with one end exclusive is empty.
  if (lo && hi && (lo->key > hi->key ||
                   (lo->key == hi->key && (!lo->inclusive || !hi->inclusive)))) {
    return SegmentFigure{0, true};
  }
  auto below_lower = [&](const RangeKey& k) {
    return lo && (k < lo->key || (k == lo->key && !lo->inclusive));
  };
  auto above_upper = [&](const RangeKey& k) {
    return hi && (k > hi->key || (k == hi->key && !hi->inclusive));
  };
  if (s.min_key && hi && above_upper(*s.min_key)) return SegmentFigure{0, true};
  if (s.max_key && lo && below_lower(*s.max_key)) return SegmentFigure{0, true};
  // Both extremes pass, so every entry does: with keys from 10 to 50 and a range from 5 to 60 the
  // whole segment counts, exactly.
  if (s.min_key && s.max_key && !below_lower(*s.min_key) && !above_upper(*s.max_key)) return SegmentFigure{e, true};
  if (s.buckets.empty()) return SegmentFigure{e, false};
  uint64_t sum = 0;
  bool counted = false;
  std::optional<RangeKey> start = s.min_key;
  // A bucket runs from the previous bucket's upper key to its own, and its whole count is added
  // when it may overlap the range. With min 0, buckets ending at 10, 20 and 30 holding 4, 6 and 5,
  // and a range from 12 to 18, the first ends too low, the second adds 6 and the third starts at
  // 20, too high: the figure is 6, inexact.
  for (const RangeBucket& b : s.buckets) {
    const bool passes_lower = !below_lower(b.upper_key);
    // A first bucket without a known min key has no start to compare, so it is taken as
    // overlapping when its upper key passes the lower bound.
    if (passes_lower && (!hi || !start || !above_upper(*start))) {
      sum = saturating_add(sum, b.count);
      counted = true;
    }
    // Moves on for skipped buckets too; otherwise the next bucket would appear to start too early
    // and could be counted wrongly.
    start = b.upper_key;
  }
  // `counted` is kept apart from the sum because overlapping buckets may hold 0 entries. That case
  // gives an inexact 0, while no overlap at all gives an exact one.
  if (!counted) return SegmentFigure{0, true};
  return SegmentFigure{std::min(e, sum), false};
}

// The range's count over every source, graded; or the probe that ends the
// predicate.
IndexCount range_count(const SourceList& s, uint64_t index_id, const std::optional<ValueBound>& lower,
                          const std::optional<ValueBound>& upper, const std::optional<EncodedRangeBound>& lo,
                          const std::optional<EncodedRangeBound>& hi) {
  const EstimateViewShape v = estimate_view_shape(s);
  IndexCount out;
  EdgeCandidateEstimate estimate;
  const uint64_t active = active_memtable_range_count(s, index_id, lo, hi);
  // The check follows the read it covers, and it is repeated after the frozen memtables are
  // counted, so a count taken while postings were missing is not used.
  if (!memtable_postings_intact(s)) {
    out.failure.warning = PlanWarning::MissingReadyIndex;
    return out;
  }
  if (!v.frozen && v.segments == 0 && !v.prune) {
    estimate = EdgeCandidateEstimate{active, static_cast<uint8_t>(active == 0 ? 1 : 0), 0, 0, 0, 0};
  } else {
    uint64_t count = saturating_add(active, frozen_memtables_range_count(s, index_id, lo, hi));
    if (!memtable_postings_intact(s)) {
      out.failure.warning = PlanWarning::MissingReadyIndex;
      return out;
    }
    const PlannerStatsSnapshot* stats = planner_stats(s);
    const MergedRangeIndexStats* merged = merged_index_stats(stats, &PlannerStatsSnapshot::range_index_stats, index_id);
    // No statistics for a segment: its range sidecar counts, read no
    // further than one past the widest cap.
    SegmentIndexProbe probe;
    probe.kind = SegmentIndexProbe::Kind::EdgeRange;
    probe.index_id = index_id;
    probe.lower = &lower;
    probe.upper = &upper;
    probe.limit = kEdgeMaxCandidateCap + 1;
    const SegmentIndexTotal total = sum_segment_index_counts(
        s, probe, stats_figure(merged, [&lo, &hi](const RangeIndexSegmentSummary& r) { return encoded_range_figure(r, lo, hi); }));
    if (total.unavailable) {
      out.failure.warning = PlanWarning::MissingReadyIndex;
      out.failure.observation = observe_index_health(s, index_id, total.error);
      return out;
    }
    count = saturating_add(count, total.count);
    estimate = edge_grade(count, v, total.probed, total.stats_answered, total.stats_exact);
  }
  out.estimate = estimate;
  return out;
}

}  // namespace

// Gives the largest union total that probe_edge_property_in accepts when the union cannot be
// streamed.
uint64_t union_probe_limit(const std::optional<EdgeCandidateEstimate>& basic, bool widen,
                           std::optional<uint64_t> limit, const EdgeCandidateEstimate& e) {
  uint64_t c;
  // An unknown count, one no smaller than the basic estimate, or basis 2, which edge_grade gives
  // to pruned views, earns no widening and keeps the base cap.
  if (!e.count || (basic && basic->count && *e.count >= *basic->count) || e.basis == 2) {
    c = kEdgeCandidateCap;
  } else {
    c = kEdgeCandidateCap;
    // Only a precise estimate lets the query's limit raise the cap. A limit of 199 gives 64 x 200
    // = 12800, which is then clamped between the base and the maximum cap.
    if (e.precision <= 1 && limit && *limit != 0) {
      c = std::clamp(saturating_mul(64, saturating_add(*limit, 1)), kEdgeCandidateCap, kEdgeMaxCandidateCap);
    }
    if (widen) c = std::max(c, std::min(*e.count, kEdgeMaxCandidateCap));
  }
  // The doubled width is cut at the maximum cap before the floor is applied: a c widened to 40000
  // would double to 80000 and is cut, while a small result is raised to 8192.
  return std::max<uint64_t>(std::min(saturating_mul(2, c), kEdgeMaxCandidateCap), 8192);
}

EdgeIndexProbe probe_edge_property_equality(const EdgePlanContext& ctx, LabelId label, const std::string& key,
                                            const PropValue& value) {
  EdgeIndexProbe out;
  auto decl = ready_property_index(*ctx.view, true, label, key, SecondaryIndexKind::Equality);
  if (!decl) {
    out.warning = PlanWarning::MissingReadyIndex;
    return out;
  }
  const uint64_t hash = prop_value_hash(value);
  IndexCount c = equality_count(ctx, *decl, key, value, hash);
  if (!c.estimate) return std::move(c.failure);
  out.source = equality_source(label, decl->index_id, key, value, hash, *c.estimate, true);
  return out;
}

// Shared last step of a single-value or range probe: it passes on the warnings and turns the probe
// into an outcome. A missing source means verification, and a proved zero means an empty result
// that needs none.
FilterPlanOutcome finish_edge_index_probe(const EdgePlanContext& ctx, EdgeIndexProbe probe, const Bytes& key) {
  if (probe.warning) ctx.warn(*probe.warning);
  if (probe.observation) ctx.observations->push_back(std::move(*probe.observation));
  if (!probe.source) return FilterPlanOutcome::no_source(true);
  if (probe.source->estimate.exact_zero != 0) return FilterPlanOutcome::empty_result(false);
  // Copied first because the source is moved in the same call below, and the order in which
  // arguments are evaluated is not fixed.
  EdgeCandidateEstimate e = probe.source->estimate;
  return FilterPlanOutcome::planned(e, EdgePlanNode::of_source(std::move(*probe.source)), {}, key, true, false);
}

FilterPlanOutcome probe_edge_property_in(const EdgePlanContext& ctx, const std::string& key,
                                         const std::vector<PropValue>& values, const Bytes& predicate_key) {
  const auto& label = ctx.query->label_id;
  // Indexes are looked up by label and property, so without a label there is none to ask for and
  // the predicate is left to verification.
  if (!label) {
    ctx.warn(PlanWarning::MissingReadyIndex);
    return FilterPlanOutcome::no_source(true);
  }
  if (values.size() == 1) {
    return finish_edge_index_probe(ctx, probe_edge_property_equality(ctx, *label, key, values[0]), predicate_key);
  }
  // Repeated values must collapse, or their edges would be counted twice in `total`. The map also
  // fixes the order of the sources whatever the order of the list. It holds pointers into
  // `values`, which outlives it.
  std::map<Bytes, const PropValue*, BytesLess> distinct;
  for (const PropValue& v : values) {
    distinct.emplace(canonical_value_key(v), &v);
    if (distinct.size() > kMaxInValues) {
      ctx.warn(PlanWarning::PlanningProbeBudgetExceeded);
      return FilterPlanOutcome::no_source(true);
    }
  }
  auto decl = ready_property_index(*ctx.view, true, *label, key, SecondaryIndexKind::Equality);
  if (!decl) {
    ctx.warn(PlanWarning::MissingReadyIndex);
    return FilterPlanOutcome::no_source(true);
  }
  std::vector<EdgePlanNode> sources;
  uint64_t total = 0;
  bool over_cap = false;
  for (const auto& [bytes, value] : distinct) {
    const uint64_t hash = prop_value_hash(*value);
    IndexCount c = equality_count(ctx, *decl, key, *value, hash);
    // One value without a count gives up the whole list: a union lacking that branch would miss
    // its edges.
    if (!c.estimate) {
      if (c.failure.observation) ctx.observations->push_back(std::move(*c.failure.observation));
      ctx.warn(PlanWarning::MissingReadyIndex);
      return FilterPlanOutcome::no_source(true);
    }
    const EdgeCandidateEstimate& e = *c.estimate;
    if (!fits_candidate_cap(e, true, ctx.basic_estimate, ctx.limit())) over_cap = true;
    total = saturating_add(total, *e.count);
    // Only a proved zero is left out. A 0 from statistics is no proof, so that value stays in the
    // union.
    if (*e.count == 0 && e.exact_zero != 0) continue;
    sources.push_back(EdgePlanNode::of_source(equality_source(*label, decl->index_id, key, *value, hash, e, false)));
  }
  // Reached when every value was proved absent, and also for an empty list, which can match
  // nothing.
  if (sources.empty()) return FilterPlanOutcome::empty_result(false);
  const EdgeCandidateEstimate union_estimate = EdgeCandidateEstimate::composed(total);
  const uint64_t p = union_probe_limit(ctx.basic_estimate, true, ctx.limit(), union_estimate);
  bool broad_check = true;
  // Small unions skip this block. For a larger one no verdict means that each source can be read
  // as a stream, so the union is kept despite the caps and the broadness test is skipped too. With
  // a verdict, a value over its own cap is reported before a total over the probe limit.
  if (!(total <= kEdgeCandidateCap && !over_cap)) {
    auto verdict = scan_plan_stream_counts(ctx, sources);
    if (!verdict) {
      broad_check = false;
    } else {
      if (*verdict == 1) ctx.warn(PlanWarning::StreamedInputBufferCapExceeded);
      if (over_cap) {
        ctx.warn(PlanWarning::CandidateCapExceeded);
        return FilterPlanOutcome::no_source(true);
      }
      if (total > p) {
        ctx.warn(PlanWarning::PlanningProbeBudgetExceeded);
        return FilterPlanOutcome::no_source(true);
      }
    }
  }
  // An index that reads as many edges as the smallest basic source gains nothing. With a basic
  // estimate of 500, two values of 300 and 250 total 550 and the index is skipped.
  if (broad_check && ctx.basic_estimate && ctx.basic_estimate->count && total >= *ctx.basic_estimate->count) {
    ctx.warn(PlanWarning::IndexSkippedAsBroad);
    return FilterPlanOutcome::no_source(true);
  }
  return FilterPlanOutcome::planned(union_estimate, build_edge_union(std::move(sources)), {}, predicate_key, true,
                                    false);
}

Result<EdgeIndexProbe> probe_edge_property_range(EdgePlanContext& ctx, LabelId label, const std::string& key,
                                                 const std::optional<ValueBound>& lower,
                                                 const std::optional<ValueBound>& upper) {
  const ValidatedRange validated = VS_TRY(validate_range_bounds(lower, upper));
  EdgeIndexProbe out;
  // Settled before the index lookup, so an empty range needs no Ready index. The source has an
  // empty id list and exact_zero set, which finish_edge_index_probe turns into an empty result.
  if (validated.empty) {
    EdgeLegalSource src;
    src.estimate = EdgeCandidateEstimate{0, 1, 0, 0, 0, 0};
    src.kind = EdgeLegalSourceKind::EdgePropertyRangeIndex;
    src.anchor.tag = EdgeAnchorTag::Ids;
    src.anchor.ids = std::make_shared<const std::vector<EdgeId>>();
    src.name = fmt::format("edge_range_empty:{}:{}", label, key);
    out.source = std::move(src);
    return out;
  }
  auto decl = ready_property_index(*ctx.view, true, label, key, SecondaryIndexKind::Range);
  if (!decl) {
    out.warning = PlanWarning::MissingReadyIndex;
    return out;
  }
  const std::optional<EncodedRangeBound> lo = VS_TRY(encode_range_bounds(lower));
  const std::optional<EncodedRangeBound> hi = VS_TRY(encode_range_bounds(upper));
  const SourceList& s = *ctx.view->sources;
  IndexCount counted = range_count(s, decl->index_id, lower, upper, lo, hi);
  if (!counted.estimate) return std::move(counted.failure);
  const EdgeCandidateEstimate estimate = *counted.estimate;
  auto make_source = [&](EdgeCandidateEstimate e) {
    EdgeLegalSource src;
    src.estimate = e;
    src.kind = EdgeLegalSourceKind::EdgePropertyRangeIndex;
    src.anchor.tag = EdgeAnchorTag::PropertyRange;
    src.anchor.label = label;
    src.anchor.index_id = decl->index_id;
    src.anchor.prop_key = key;
    src.anchor.lower = lower;
    src.anchor.upper = upper;
    src.name = fmt::format("edge_prop_range:{}:{}:{}:{}:{}", label, decl->index_id, key, value_bound_debug(lower),
                           value_bound_debug(upper));
    return src;
  };
  // An estimate within the cap is used as it stands: no ids are read and the shared budget is left
  // for later ranges.
  if (fits_candidate_cap(estimate, true, ctx.basic_estimate, ctx.limit())) {
    out.source = make_source(estimate);
    return out;
  }
  const uint64_t budget = ctx.probe_budget;
  if (budget == 0) {
    out.warning = PlanWarning::PlanningProbeBudgetExceeded;
    return out;
  }
  // Reading one more than m tells exactly m matches from too many. With m at 1000, 1000 ids give a
  // source counted at 1000, while 1001 ids give the cap warning and no source.
  const uint64_t m = std::min(budget, kEdgeCandidateCap);
  EdgeRangeCandidatesRead read = VS_TRY(edge_property_range_candidates(s, decl->index_id, lower, upper, m + 1));
  out.observation = std::move(read.observation);
  if (!read.ids) {
    out.warning = PlanWarning::MissingReadyIndex;
    return out;
  }
  const uint64_t n = read.ids->size();
  // At most m is charged, so the subtraction cannot go below zero. The charge is made before the
  // cap test: a range that proves too wide still uses up its share.
  ctx.probe_budget = budget - std::min(n, m);
  if (n > m) {
    out.warning = PlanWarning::RangeCandidateCapExceeded;
    return out;
  }
  // The number of ids read replaces the estimate that failed the cap, and reading none proves the
  // range empty.
  out.source = make_source(EdgeCandidateEstimate{n, static_cast<uint8_t>(n == 0 ? 1 : 0), 0, 0, 0, 0});
  return out;
}

}  // namespace velstrand::query
