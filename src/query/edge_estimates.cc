// Edge source estimates. Segment lookups go through the read interface of
// each segment; a lookup that fails degrades the estimate (never the query).
#include "query/edge_estimates.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "engine/sources/source_list.h"
#include "memtable/memtable.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_listings.h"
#include "segment/segment_layout.h"
#include "segment/segment_read_primitives.h"
#include "segment/segment_reader.h"
#include "segment/segment_source.h"
#include "segment/source_list_segment.h"
#include "util/invariant.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Runs `count` on the active memtable, if there is one, and on each frozen one. Nothing matches
// ids between memtables, so an edge counted by two of them adds 2 to the sum.
template <typename Fn>
uint64_t sum_memtables(const SourceList& s, Fn count) {
  uint64_t total = 0;
  if (s.active_memtable) total = saturating_add(total, count(*s.active_memtable));
  for (const ImmutableMemtable& f : frozen_memtables(s)) total = saturating_add(total, count(*f.memtable));
  return total;
}

// A handle with no loaded segment behind it counts as 0: total_edge_count then adds nothing for
// it, and measure_edge_field_indexes passes it over.
uint64_t segment_edge_count(const SegmentReaderHandle& h) {
  const LoadedSegment* seg = loaded_segment_of(*h);
  return seg != nullptr ? seg->edge_count() : 0;
}

size_t memtable_count(const SourceList& s) { return (s.active_memtable ? 1 : 0) + frozen_memtables(s).size(); }

// Text for a source's name: label 7 gives "Some(7)", no label gives "None".
std::string label_diag(std::optional<LabelId> label) {
  return label ? fmt::format("Some({})", *label) : std::string("None");
}

template <typename T>
std::string end_diag(const std::optional<T>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

// The two digits are the inclusive flags, printed even for an absent end: a lower bound of 0.5, no
// upper bound and both flags true give "Some(0.5)..None:11".
std::string weight_diag(const EdgeWeightBounds& b) {
  return fmt::format("{}..{}:{}{}", end_diag(b.lower), end_diag(b.upper), b.lower_inclusive ? 1 : 0,
                     b.upper_inclusive ? 1 : 0);
}

std::string time_diag(const EdgeTimeBounds& b) {
  return fmt::format("{}..{}:{}{}", end_diag(b.lower), end_diag(b.upper), b.lower_inclusive ? 1 : 0,
                     b.upper_inclusive ? 1 : 0);
}

// An absent end stays unset in the result, and its inclusive flag is dropped with it.
TimeRange to_time_range(const EdgeTimeBounds& b) {
  TimeRange r;
  if (b.lower) r.lower = RangeBound<int64_t>{*b.lower, b.lower_inclusive};
  if (b.upper) r.upper = RangeBound<int64_t>{*b.upper, b.upper_inclusive};
  return r;
}

WeightRange to_weight_range(const EdgeWeightBounds& b) {
  WeightRange r;
  if (b.lower) r.lower = RangeBound<float>{*b.lower, b.lower_inclusive};
  if (b.upper) r.upper = RangeBound<float>{*b.upper, b.upper_inclusive};
  return r;
}

// Weight index rows: label u32, order key u32, edge id u64, sorted by
// (label, key, id). The first row not below (label, key).
Result<uint64_t> weight_seek(PayloadBytes p, uint64_t rows, uint64_t label, uint64_t key) {
  // Rows before `lo` are known to sort below the target, rows from `hi` on are known not to. The
  // result is `rows` when every row sorts below it.
  uint64_t lo = 0, hi = rows;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    // Rows start at byte 8 and take 16 bytes each: row 3 begins at 8 + 48 = 56, with its label at
    // 56 and its key at 60.
    const uint64_t at = 8 + mid * 16;
    const uint64_t l = VS_TRY(read_u32_at(p, at));
    const uint64_t k = VS_TRY(read_u32_at(p, at + 4));
    if (l < label || (l == label && k < key)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Rows of one label whose key lies in [lo, hi] (both order keys, inclusive).
Result<uint64_t> weight_run_count(PayloadBytes p, uint64_t rows, uint64_t label, uint64_t lo, uint64_t hi) {
  if (hi < lo) return uint64_t{0};
  // Two searches bound the run. If a label's keys are 10, 20, 20, 30 and the interval is [20, 29],
  // the searches stop at the run's rows 1 and 3, so the count is 2.
  const uint64_t first = VS_TRY(weight_seek(p, rows, label, lo));
  // The row after the run is the first one past `hi`. At the largest key that is the start of the
  // next label; the arguments are 64 bits wide, so adding 1 to a 32-bit label cannot wrap.
  const uint64_t end = hi == 0xFFFFFFFFu ? VS_TRY(weight_seek(p, rows, label + 1, 0))
                                         : VS_TRY(weight_seek(p, rows, label, hi + 1));
  // Rows out of order could put `end` before `first`; the test keeps the unsigned subtraction from
  // wrapping.
  return end > first ? end - first : 0;
}

// The inclusive order-key interval of a weight range, or nothing when it
// holds no weight at all.
std::optional<std::pair<uint64_t, uint64_t>> weight_key_interval(const EdgeWeightBounds& b) {
  // With no bounds the interval covers every 32-bit key.
  uint64_t lo = 0, hi = 0xFFFFFFFFu;
  if (b.lower) {
    // No weight compares with NaN, so such a bound matches nothing, and the caller counts 0 rows.
    if (std::isnan(*b.lower)) return std::nullopt;
    lo = weight_order_key(*b.lower);
    if (!b.lower_inclusive) {
      // Nothing lies above the largest key, and stepping past it would leave the 32-bit key range.
      if (lo == 0xFFFFFFFFu) return std::nullopt;
      // Keys are whole numbers, so an exclusive bound becomes an inclusive one a single step
      // further in: above key 100 means from 101.
      ++lo;
    }
  }
  if (b.upper) {
    if (std::isnan(*b.upper)) return std::nullopt;
    hi = weight_order_key(*b.upper);
    if (!b.upper_inclusive) {
      // Nothing lies below key 0, and the decrement would wrap to the largest 64-bit value.
      if (hi == 0) return std::nullopt;
      --hi;
    }
  }
  // Catches crossed bounds, also those that cross only through the steps above: both ends
  // exclusive at key 100 give 101 and 99.
  if (hi < lo) return std::nullopt;
  return std::pair{lo, hi};
}

// Counts one label's rows with a single run count. Without a label the keys are sorted only inside
// each label's run, so the range has to be counted run by run.
Result<uint64_t> segment_weight_count(const LoadedSegment& seg, std::optional<LabelId> label,
                                      const EdgeWeightBounds& bounds, uint64_t rows) {
  auto keys = weight_key_interval(bounds);
  // Returns before the payload is touched when the range holds no weight or the index has no rows.
  if (!keys || rows == 0) return uint64_t{0};
  const PayloadBytes p = seg.bytes(ComponentKindCode::EdgeWeightIndex);
  if (label) return weight_run_count(p, rows, *label, keys->first, keys->second);
  // Every row qualifies, so the row count answers without reading any of them.
  if (!bounds.lower && !bounds.upper) return rows;
  uint64_t total = 0;
  uint64_t row = 0;
  // Jumps from run to run by binary search instead of reading each row: with label 3 in rows 0 to
  // 4 and label 7 in rows 5 to 8, `row` takes the values 0, 5 and 9.
  while (row < rows) {
    const uint64_t run_label = VS_TRY(read_u32_at(p, 8 + row * 16));
    total = saturating_add(total, VS_TRY(weight_run_count(p, rows, run_label, keys->first, keys->second)));
    const uint64_t next = VS_TRY(weight_seek(p, rows, run_label + 1, 0));
    // Rows out of order could send the search back to this row or before it; stopping here keeps
    // the loop from running forever.
    if (next <= row) break;
    row = next;
  }
  return total;
}

// The name that the segment probe in time_source looks the index up by. The default case stands
// for the valid-to index, so only the three time index kinds may be passed.
const char* time_index_name(EdgeLegalSourceKind kind) {
  switch (kind) {
    case EdgeLegalSourceKind::EdgeUpdatedAtIndex: return "edge_updated_at_index";
    case EdgeLegalSourceKind::EdgeValidFromIndex: return "edge_valid_from_index";
    default: return "edge_valid_to_index";
  }
}

uint64_t memtable_time_count(EdgeLegalSourceKind kind, const Memtable& m, std::optional<LabelId> label,
                             const TimeRange& r, EngineSeq snapshot) {
  switch (kind) {
    case EdgeLegalSourceKind::EdgeUpdatedAtIndex: return memtable_count_edges_updated_in_range(m, label, r, snapshot);
    case EdgeLegalSourceKind::EdgeValidFromIndex:
      return memtable_count_edges_valid_from_in_range(m, label, r, snapshot);
    default: return memtable_count_edges_valid_to_in_range(m, label, r, snapshot);
  }
}

// The fallback when an index cannot give a count. It ignores the weight or time range, so edges
// outside the range are counted too.
EdgeCandidateEstimate label_or_total(const ReadView& view, std::optional<LabelId> label) {
  if (label) return estimate_edge_label_count(view, *label);
  return EdgeCandidateEstimate::composed(total_edge_count(view));
}

// One time-field source: the index kind when its flag is set (even when the
// estimate had to fall back), the metadata scan otherwise.
EdgePlanNode time_source(const EdgePlanContext& ctx, EdgeLegalSourceKind index_kind, bool flag,
                         std::optional<LabelId> label, const EdgeTimeBounds& bounds) {
  const ReadView& view = *ctx.view;
  const SourceList& s = *view.sources;
  // Stays empty unless the index is in use and every segment has answered.
  std::optional<uint64_t> count;
  if (flag) {
    const TimeRange r = to_time_range(bounds);
    // The memtables are counted as of the view's snapshot; the segment probes below take no
    // snapshot.
    uint64_t sum = sum_memtables(s, [&](const Memtable& m) {
      return memtable_time_count(index_kind, m, label, r, s.snapshot_seq);
    });
    bool complete = true;
    for (const SegmentReaderHandle& h : segment_readers(s)) {
      auto src = segment_read_source(*h);
      if (!src) {
        complete = false;
        break;
      }
      auto n = (*src)->edge_field_index_probe(time_index_name(index_kind), label, r);
      if (!n) {
        complete = false;
        break;
      }
      sum = saturating_add(sum, *n);
    }
    // A sum that misses a segment would understate the source, so it is dropped whole and the
    // estimate falls back to the label or total count.
    if (complete) count = sum;
  }
  EdgeLegalSource src;
  src.estimate = count ? EdgeCandidateEstimate::composed(*count) : label_or_total(view, label);
  src.kind = flag ? index_kind : EdgeLegalSourceKind::EdgeMetadataScan;
  src.anchor.label = label;
  src.anchor.time = bounds;
  // The tag and the name follow the time field, not `src.kind`, so a metadata scan carries them as
  // well. Label 7 with inclusive bounds 100 and 200 on the update time gives
  // "edge_updated_at:Some(7):Some(100)..Some(200):11".
  switch (index_kind) {
    case EdgeLegalSourceKind::EdgeUpdatedAtIndex:
      src.anchor.tag = EdgeAnchorTag::UpdatedAtRange;
      src.name = fmt::format("edge_updated_at:{}:{}", label_diag(label), time_diag(bounds));
      break;
    case EdgeLegalSourceKind::EdgeValidFromIndex:
      src.anchor.tag = EdgeAnchorTag::ValidFromRange;
      src.name = fmt::format("edge_valid_from:{}:{}", label_diag(label), time_diag(bounds));
      break;
    default:
      src.anchor.tag = EdgeAnchorTag::ValidToRange;
      src.name = fmt::format("edge_valid_to:{}:{}", label_diag(label), time_diag(bounds));
      break;
  }
  return EdgePlanNode::of_source(std::move(src));
}

// Fills a missing end with the limit of int64_t, so both ends are set and the source's name shows
// a number there, not "None".
EdgeTimeBounds both_inclusive(const EdgeFilter& f) {
  EdgeTimeBounds b;
  b.lower = f.ms_lower.value_or(std::numeric_limits<int64_t>::min());
  b.upper = f.ms_upper.value_or(std::numeric_limits<int64_t>::max());
  return b;
}

}  // namespace

// Adds up what each source reports, with no snapshot and no matching of ids, so an edge counted by
// a memtable and by a segment adds 2.
uint64_t total_edge_count(const ReadView& view) {
  const SourceList& s = *view.sources;
  uint64_t total = sum_memtables(s, [](const Memtable& m) { return memtable_edge_count(m); });
  for (const SegmentReaderHandle& h : segment_readers(s)) total = saturating_add(total, segment_edge_count(h));
  return total;
}

EdgeCandidateEstimate estimate_edge_label_count(const ReadView& view, LabelId label) {
  const SourceList& s = *view.sources;
  uint64_t total = sum_memtables(s, [&](const Memtable& m) { return memtable_edge_label_count(m, label); });
  for (const SegmentReaderHandle& h : segment_readers(s)) {
    auto src = segment_read_source(*h);
    // One unreadable segment gives up the label count altogether: the total over all labels
    // replaces the partial sum.
    if (!src) return EdgeCandidateEstimate::composed(total_edge_count(view));
    auto range = (*src)->find_label_posting_range(LabelSpace::Edge, label);
    if (!range) return EdgeCandidateEstimate::composed(total_edge_count(view));
    // A lookup that succeeds without a range means the segment has no postings for the label and
    // adds nothing, unlike a failed lookup.
    if (*range) total = saturating_add(total, (*range)->count);
  }
  return EdgeCandidateEstimate::composed(total);
}

AdjacencyEstimateWithWork estimate_adjacency_candidates(const ReadView& view, std::span<const NodeId> nodes,
                                                        EdgeDirection direction,
                                                        const std::optional<std::vector<LabelId>>& labels) {
  const SourceList& s = *view.sources;
  // Works on a sorted copy without duplicates, so that a repeated node is neither counted nor
  // charged twice: 5, 3, 5 becomes 3, 5. std::unique drops only neighbours, hence the sort first.
  std::vector<NodeId> ids(nodes.begin(), nodes.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  // The memtables' share of the work is one unit per node, memtable and direction: 3 nodes, 2
  // memtables and both directions give 12. The segments add their own figures below.
  uint64_t work = saturating_mul(saturating_mul(ids.size(), memtable_count(s)), direction == EdgeDirection::Both ? 2 : 1);
  MemtableLabelFilter mfilter;
  AdjacencyLabelFilter sfilter;
  // Without `labels` both filters stay unset; a list that is present but empty still sets them, to
  // an empty span.
  if (labels) {
    mfilter = std::span<const LabelId>(*labels);
    sfilter = std::span<const LabelId>(*labels);
  }
  bool exact = true;
  uint64_t count = sum_memtables(s, [&](const Memtable& m) {
    AdjacencyEstimate e = memtable_adjacency_estimate(m, ids, direction, mfilter, s.snapshot_seq);
    // One inexact memtable clears the flag for good, whatever the later ones report.
    exact = exact && e.exact;
    return e.count;
  });
  // Has to come after the sum, whose lambda fills in `exact`. It reflects the memtables only, and
  // with none of them `exact` is still true.
  const uint8_t precision = exact ? 2 : 3;
  for (const SegmentReaderHandle& h : segment_readers(s)) {
    auto src = segment_read_source(*h);
    bool failed = !src;
    for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      if (failed) break;
      // A one-way query probes only its own direction; Both probes the two in turn and adds their
      // counts.
      if (direction != EdgeDirection::Both && d != direction) continue;
      auto probe = (*src)->probe_adjacency_index_batch(d, ids, sfilter);
      if (!probe) {
        failed = true;
        break;
      }
      count = saturating_add(count, probe->first);
      work = saturating_add(work, probe->second);
    }
    // A single failed probe discards the counts and the work gathered so far. The estimate becomes
    // the total edge count, at a fixed cost.
    if (failed) {
      EdgeCandidateEstimate e = EdgeCandidateEstimate::composed(total_edge_count(view));
      e.precision = 2;
      return {e, kEdgeUnreadableProbeCost};
    }
  }
  EdgeCandidateEstimate e{count, 0, 0, 3, 3, precision};
  return {e, work};
}

EdgeLegalSource build_endpoint_source(EdgeLegalSourceKind kind, std::shared_ptr<const std::vector<NodeId>> nodes,
                                      std::optional<std::vector<LabelId>> labels,
                                      const AdjacencyEstimateWithWork& estimate) {
  EdgeLegalSource src;
  switch (kind) {
    case EdgeLegalSourceKind::FromEndpointAdjacency: src.anchor.tag = EdgeAnchorTag::FromEndpoints; break;
    case EdgeLegalSourceKind::ToEndpointAdjacency: src.anchor.tag = EdgeAnchorTag::ToEndpoints; break;
    case EdgeLegalSourceKind::AnyEndpointAdjacency: src.anchor.tag = EdgeAnchorTag::AnyEndpoints; break;
    // Any other kind is an error of the caller, not a case to plan around.
    default: engine_invariant_failed("internal error: entered unreachable code: endpoint source kind required");
  }
  std::string restriction = "None";
  if (labels) restriction = fmt::format("Some([{}])", fmt::join(*labels, ", "));
  // Names the nodes by their number and a hash, which keeps the name short for long lists. It
  // reads `nodes`, which must not be null, and has to run before the moves below empty the
  // pointer.
  src.name = fmt::format("{}:{}:{:016x}:{}", edge_source_kind_name(kind), nodes->size(), fnv1a_ids(*nodes),
                         restriction);
  src.estimate = estimate.estimate;
  src.kind = kind;
  src.anchor.work = estimate.work;
  src.anchor.nodes = std::move(nodes);
  src.anchor.edge_labels = std::move(labels);
  return src;
}

// Collects each way the query's own fields offer to find candidates, in a fixed order: ids, label,
// endpoints, scan. The result is empty when the query offers none.
std::vector<EdgeLegalSource> build_basic_edge_sources(const ReadView& view, const NormalizedEdgeQuery& q) {
  std::vector<EdgeLegalSource> out;
  if (!q.ids.empty()) {
    EdgeLegalSource s;
    // The length of the list is the estimate; no id is looked up.
    s.estimate = EdgeCandidateEstimate::exact(q.ids.size());
    s.name = "edge_ids";
    s.anchor.tag = EdgeAnchorTag::Ids;
    s.anchor.ids = std::make_shared<const std::vector<EdgeId>>(q.ids);
    s.kind = EdgeLegalSourceKind::ExplicitEdgeIds;
    out.push_back(std::move(s));
  }
  if (q.label_id) {
    EdgeLegalSource s;
    s.estimate = estimate_edge_label_count(view, *q.label_id);
    s.name = fmt::format("label:{}", *q.label_id);
    s.anchor.tag = EdgeAnchorTag::Label;
    s.anchor.label = q.label_id;
    s.kind = EdgeLegalSourceKind::EdgeLabelIndex;
    out.push_back(std::move(s));
  }
  // The query's label also narrows the adjacency lookups, as a list of one.
  std::optional<std::vector<LabelId>> restriction;
  if (q.label_id) restriction = std::vector<LabelId>{*q.label_id};
  auto endpoint = [&](const std::vector<NodeId>& ids, EdgeDirection dir, EdgeLegalSourceKind kind) {
    if (ids.empty()) return;
    auto est = estimate_adjacency_candidates(view, ids, dir, restriction);
    out.push_back(build_endpoint_source(kind, std::make_shared<const std::vector<NodeId>>(ids), restriction, est));
  };
  endpoint(q.from_ids, EdgeDirection::Outgoing, EdgeLegalSourceKind::FromEndpointAdjacency);
  endpoint(q.to_ids, EdgeDirection::Incoming, EdgeLegalSourceKind::ToEndpointAdjacency);
  endpoint(q.endpoint_ids, EdgeDirection::Both, EdgeLegalSourceKind::AnyEndpointAdjacency);
  const bool metadata = edge_filter_has_metadata_predicate(q.filter);
  // A metadata predicate in the filter is enough to offer a scan even where full scans are not
  // allowed. When both hold, only the full scan is added.
  if (q.allow_full_scan || metadata) {
    EdgeLegalSource s;
    s.estimate = EdgeCandidateEstimate::composed(total_edge_count(view));
    s.anchor.tag = EdgeAnchorTag::Scan;
    if (q.allow_full_scan) {
      s.name = "fallback_full_edge_scan";
      s.kind = EdgeLegalSourceKind::FallbackFullEdgeScan;
    } else {
      s.name = "edge_metadata_filter_scan";
      s.kind = EdgeLegalSourceKind::EdgeMetadataScan;
    }
    out.push_back(std::move(s));
  }
  return out;
}

EdgeCandidateEstimate edge_weight_index_estimate(const ReadView& view, std::optional<LabelId> label,
                                                 const EdgeWeightBounds& range, bool use_index) {
  if (!use_index) return label_or_total(view, label);
  const SourceList& s = *view.sources;
  const WeightRange wr = to_weight_range(range);
  uint64_t count = sum_memtables(s, [&](const Memtable& m) {
    return memtable_count_edges_weight_in_range(m, label, wr, s.snapshot_seq);
  });
  for (const SegmentReaderHandle& h : segment_readers(s)) {
    const LoadedSegment* seg = loaded_segment_of(*h);
    // One segment without a usable index ends the attempt, since the sum would leave its edges
    // out.
    if (seg == nullptr || !seg->edge_field_index_available(ComponentKindCode::EdgeWeightIndex)) {
      return label_or_total(view, label);
    }
    const uint64_t rows = seg->edge_field_index_rows(ComponentKindCode::EdgeWeightIndex).value_or(0);
    auto n = segment_weight_count(*seg, label, range, rows);
    if (!n) {
      // A read error is recorded on the segment's component, then the estimate falls back; the
      // query itself goes on.
      seg->components().mark_failed(ComponentKind(ComponentKindCode::EdgeWeightIndex), n.error().to_string());
      return label_or_total(view, label);
    }
    count = saturating_add(count, *n);
  }
  return EdgeCandidateEstimate::composed(count);
}

// Sets the flags that probe_edge_metadata_filter reads, so it has to run first. An index counts as
// usable only if every segment with edges has it: one such segment without the weight index clears
// that flag and leaves the other three alone.
void measure_edge_field_indexes(EdgePlanContext& ctx) {
  bool any = false;
  bool flags[4] = {true, true, true, true};
  // Same order as `flags`, whose positions are read one by one below.
  constexpr ComponentKindCode kinds[4] = {ComponentKindCode::EdgeWeightIndex, ComponentKindCode::EdgeUpdatedAtIndex,
                                          ComponentKindCode::EdgeValidFromIndex, ComponentKindCode::EdgeValidToIndex};
  for (const SegmentReaderHandle& h : segment_readers(*ctx.view->sources)) {
    // A segment without edges needs no index and must not veto one.
    if (segment_edge_count(h) == 0) continue;
    any = true;
    const LoadedSegment* seg = loaded_segment_of(*h);
    for (int i = 0; i < 4; ++i) flags[i] = flags[i] && seg != nullptr && seg->edge_field_index_available(kinds[i]);
  }
  // Without a segment that holds edges the flags are still at their initial true; `any` turns them
  // off, and the metadata scan is planned.
  ctx.weight_index = any && flags[0];
  ctx.updated_at_index = any && flags[1];
  ctx.valid_from_index = any && flags[2];
  ctx.valid_to_index = any && flags[3];
}

std::optional<EdgePlanNode> probe_edge_metadata_filter(const EdgePlanContext& ctx, const EdgeFilter& f) {
  const std::optional<LabelId> label = ctx.query->label_id;
  switch (f.kind) {
    case FilterKind::WeightRange: {
      EdgeLegalSource src;
      src.anchor.weight.lower = f.weight_lower;
      src.anchor.weight.upper = f.weight_upper;
      src.estimate = edge_weight_index_estimate(*ctx.view, label, src.anchor.weight, ctx.weight_index);
      src.kind = ctx.weight_index ? EdgeLegalSourceKind::EdgeWeightIndex : EdgeLegalSourceKind::EdgeMetadataScan;
      src.anchor.tag = EdgeAnchorTag::WeightRange;
      src.anchor.label = label;
      // The name and the estimate are built from the anchor while `src` still owns it, before the
      // move.
      src.name = fmt::format("edge_weight:{}:{}", label_diag(label), weight_diag(src.anchor.weight));
      return EdgePlanNode::of_source(std::move(src));
    }
    case FilterKind::UpdatedAtRange:
      return time_source(ctx, EdgeLegalSourceKind::EdgeUpdatedAtIndex, ctx.updated_at_index, label, both_inclusive(f));
    case FilterKind::ValidFromRange:
      return time_source(ctx, EdgeLegalSourceKind::EdgeValidFromIndex, ctx.valid_from_index, label, both_inclusive(f));
    case FilterKind::ValidToRange:
      return time_source(ctx, EdgeLegalSourceKind::EdgeValidToIndex, ctx.valid_to_index, label, both_inclusive(f));
    // Valid at a moment means starting no later than it and ending after it, so this needs two
    // ranges that must both hold. The end is exclusive: at epoch 100 an edge with valid-to 100 is
    // out, one with 101 is in.
    case FilterKind::ValidAt: {
      EdgeTimeBounds from;
      from.upper = f.epoch_ms;
      EdgeTimeBounds to;
      to.lower = f.epoch_ms;
      to.lower_inclusive = false;
      std::vector<EdgePlanNode> both;
      // Each half checks its own flag, so one may use its index while the other is a metadata
      // scan.
      both.push_back(time_source(ctx, EdgeLegalSourceKind::EdgeValidFromIndex, ctx.valid_from_index, label, from));
      both.push_back(time_source(ctx, EdgeLegalSourceKind::EdgeValidToIndex, ctx.valid_to_index, label, to));
      return intersect_edge_plans(std::move(both));
    }
    // Other filter kinds get no plan here, which differs from a plan with an empty result.
    default: return std::nullopt;
  }
}

// Plans with equal keys keep the order they came in.
void sort_keyed_edge_plans(std::vector<KeyedEdgePlan>& plans) {
  std::stable_sort(plans.begin(), plans.end(),
                   [](const KeyedEdgePlan& a, const KeyedEdgePlan& b) { return a.key < b.key; });
}

// Keeps the order of the plans; any sorting by key has to happen before, as the keys are gone
// afterwards.
std::vector<EdgePlanNode> strip_plan_keys(std::vector<KeyedEdgePlan> plans) {
  std::vector<EdgePlanNode> out;
  out.reserve(plans.size());
  for (KeyedEdgePlan& p : plans) out.push_back(std::move(p.plan));
  return out;
}

// Lifts the inputs of a nested union into this one and drops empty results, which add nothing: A,
// Union(B, C) and an empty result become Union(A, B, C). Only one level is opened.
EdgePlanNode build_edge_union(std::vector<EdgePlanNode> inputs) {
  std::vector<EdgePlanNode> kept;
  for (EdgePlanNode& n : inputs) {
    if (n.kind == EdgePlanNode::Kind::Union) {
      for (EdgePlanNode& c : n.inputs) kept.push_back(std::move(c));
    } else if (n.kind != EdgePlanNode::Kind::EmptyResult) {
      kept.push_back(std::move(n));
    }
  }
  if (kept.empty()) return EdgePlanNode::empty();
  // A single input needs no union around it. The explicit move matters, because returning a vector
  // element would otherwise copy the plan.
  if (kept.size() == 1) return std::move(kept[0]);
  return EdgePlanNode::composite(EdgePlanNode::Kind::Union, std::move(kept), CompositionMode::Eager);
}

}  // namespace velstrand::query
