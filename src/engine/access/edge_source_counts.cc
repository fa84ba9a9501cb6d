// Edge counts over a view's sources for the edge planner. Segment lookups
// go through the read interface of each segment.
#include "engine/access/edge_source_counts.h"

#include <cmath>

#include "engine/access/memtable_counts.h"
#include "memtable/memtable.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_listings.h"
#include "segment/format/segment_layout.h"
#include "segment/read/segment_read_primitives.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"
#include "segment/read/source_list_segment.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Adds up how many edges a view holds, in total or narrowed by label, adjacency, time or weight,
// with saturating sums. The counts take the memtables first through sum_memtables, then walk the
// segments one by one. A segment that cannot answer turns a label, time or weight count into no
// value, while the adjacency count returns its partial sums with a flag. Segments answer time
// ranges through a probe by index name, but weight is counted here by binary search over the raw
// index bytes, so that part depends on the row layout.
uint64_t segment_edge_count(const SegmentReaderHandle& h) {
  const LoadedSegment* seg = loaded_segment_of(*h);
  return seg != nullptr ? seg->edge_count() : 0;
}

size_t memtable_count(const SourceList& s) { return (s.active_memtable ? 1 : 0) + frozen_memtables(s).size(); }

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
  // Rows before lo sort below (label, key) and rows from hi on do not, so the loop ends on the
  // first match, or on `rows` if there is none. With rows (3,10), (3,20), (7,5), seeking (3,15)
  // returns 1 and seeking (8,0) returns 3.
  uint64_t lo = 0, hi = rows;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    // The rows follow 8 leading bytes and take 16 bytes each, so row 2 begins at byte 40.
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
  const uint64_t first = VS_TRY(weight_seek(p, rows, label, lo));
  // The run ends at the first row past hi. The highest key has no 32-bit successor, so the start
  // of the next label is sought instead; label is 64 bits wide here, so adding 1 to the largest
  // u32 label does not wrap.
  const uint64_t end = hi == 0xFFFFFFFFu ? VS_TRY(weight_seek(p, rows, label + 1, 0))
                                         : VS_TRY(weight_seek(p, rows, label, hi + 1));
  return end > first ? end - first : 0;
}

// The inclusive order-key interval of a weight range, or nothing when it
// holds no weight at all.
std::optional<std::pair<uint64_t, uint64_t>> weight_key_interval(const EdgeWeightBounds& b) {
  // The interval starts as the full 32-bit key range, so a missing bound leaves its side open. An
  // exclusive bound becomes inclusive by moving one key step: an exclusive lower key of 41 becomes
  // 42.
  uint64_t lo = 0, hi = 0xFFFFFFFFu;
  if (b.lower) {
    if (std::isnan(*b.lower)) return std::nullopt;
    lo = weight_order_key(*b.lower);
    if (!b.lower_inclusive) {
      // Nothing lies beyond the last key, so the interval is empty. The upper bound has the same
      // test at zero, where the decrement would wrap.
      if (lo == 0xFFFFFFFFu) return std::nullopt;
      ++lo;
    }
  }
  if (b.upper) {
    if (std::isnan(*b.upper)) return std::nullopt;
    hi = weight_order_key(*b.upper);
    if (!b.upper_inclusive) {
      if (hi == 0) return std::nullopt;
      --hi;
    }
  }
  if (hi < lo) return std::nullopt;
  return std::pair{lo, hi};
}

// With a label this is a single run. Without one, the key interval has to be cut out of each
// label's run, because rows sort by label first. An empty interval or an empty index returns zero
// before the payload is asked for.
Result<uint64_t> segment_weight_count(const LoadedSegment& seg, std::optional<LabelId> label,
                                      const EdgeWeightBounds& bounds, uint64_t rows) {
  auto keys = weight_key_interval(bounds);
  if (!keys || rows == 0) return uint64_t{0};
  const PayloadBytes p = VS_TRY(seg.bytes(ComponentKindCode::EdgeWeightIndex));
  if (label) return weight_run_count(p, rows, *label, keys->first, keys->second);
  if (!bounds.lower && !bounds.upper) return rows;
  uint64_t total = 0;
  uint64_t row = 0;
  // Each pass counts one label's run and seeks the start of the next. With labels 3, 3, 7 in three
  // rows, the passes start at rows 0 and 2, and the walk ends at 3.
  while (row < rows) {
    const uint64_t run_label = VS_TRY(read_u32_at(p, 8 + row * 16));
    total = saturating_add(total, VS_TRY(weight_run_count(p, rows, run_label, keys->first, keys->second)));
    const uint64_t next = VS_TRY(weight_seek(p, rows, run_label + 1, 0));
    // In sorted rows the seek moves forward. In damaged rows it may not, and this test keeps the
    // loop from running forever.
    if (next <= row) break;
    row = next;
  }
  return total;
}

// Must stay paired with memtable_time_count: both let the default case stand for ValidTo, so a new
// EdgeTimeField value needs a case in each.
const char* time_index_name(EdgeTimeField field) {
  switch (field) {
    case EdgeTimeField::UpdatedAt: return "edge_updated_at_index";
    case EdgeTimeField::ValidFrom: return "edge_valid_from_index";
    default: return "edge_valid_to_index";
  }
}

uint64_t memtable_time_count(EdgeTimeField field, const Memtable& m, std::optional<LabelId> label,
                             const TimeRange& r, EngineSeq snapshot) {
  switch (field) {
    case EdgeTimeField::UpdatedAt: return memtable_count_edges_updated_in_range(m, label, r, snapshot);
    case EdgeTimeField::ValidFrom: return memtable_count_edges_valid_from_in_range(m, label, r, snapshot);
    default: return memtable_count_edges_valid_to_in_range(m, label, r, snapshot);
  }
}

}  // namespace

// A reader without a loaded segment adds zero here rather than making the total unknown.
uint64_t source_edge_count(const SourceList& s) {
  uint64_t total = sum_memtables(s, [](const Memtable& m) { return memtable_edge_count(m); });
  for (const SegmentReaderHandle& h : segment_readers(s)) total = saturating_add(total, segment_edge_count(h));
  return total;
}

uint64_t memtables_edge_count(const SourceList& s) {
  return sum_memtables(s, [](const Memtable& m) { return memtable_edge_count(m); });
}

std::optional<uint64_t> source_edge_label_count(const SourceList& s, LabelId label) {
  uint64_t total = sum_memtables(s, [&](const Memtable& m) { return memtable_edge_label_count(m, label); });
  for (const SegmentReaderHandle& h : segment_readers(s)) {
    auto src = segment_read_source(*h);
    if (!src) return std::nullopt;
    auto range = (*src)->find_label_posting_range(LabelSpace::Edge, label);
    if (!range) return std::nullopt;
    // A lookup that succeeds without finding a range adds zero; only a failed one makes the count
    // unknown.
    if (*range) total = saturating_add(total, (*range)->count);
  }
  return total;
}

SourceAdjacencyCount source_adjacency_count(const SourceList& s, std::span<const NodeId> ids,
                                            EdgeDirection direction,
                                            const std::optional<std::vector<LabelId>>& labels) {
  SourceAdjacencyCount out;
  // One probe per id, memtable and direction: 10 ids over 3 memtables in both directions cost 60.
  out.work = saturating_mul(saturating_mul(ids.size(), memtable_count(s)), direction == EdgeDirection::Both ? 2 : 1);
  MemtableLabelFilter mfilter;
  AdjacencyLabelFilter sfilter;
  // The filters are spans into the caller's vector, not copies of it. An empty label list is still
  // passed on as a filter, unlike an absent one.
  if (labels) {
    mfilter = std::span<const LabelId>(*labels);
    sfilter = std::span<const LabelId>(*labels);
  }
  out.count = sum_memtables(s, [&](const Memtable& m) {
    AdjacencyEstimate e = memtable_adjacency_estimate(m, ids, direction, mfilter, s.snapshot_seq);
    out.memtables_exact = out.memtables_exact && e.exact;
    return e.count;
  });
  for (const SegmentReaderHandle& h : segment_readers(s)) {
    auto src = segment_read_source(*h);
    bool failed = !src;
    for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      if (failed) break;
      if (direction != EdgeDirection::Both && d != direction) continue;
      auto probe = (*src)->probe_adjacency_index_batch(d, ids, sfilter);
      if (!probe) {
        failed = true;
        break;
      }
      out.count = saturating_add(out.count, probe->first);
      out.work = saturating_add(out.work, probe->second);
    }
    if (failed) {
      // The sums so far go back with the flag and may include the outgoing half of the failing
      // segment, so `unreadable` has to be checked before the count is used.
      out.unreadable = true;
      return out;
    }
  }
  return out;
}

std::optional<uint64_t> source_edge_time_count(const SourceList& s, EdgeTimeField field, std::optional<LabelId> label,
                                               const EdgeTimeBounds& bounds) {
  const TimeRange r = to_time_range(bounds);
  uint64_t sum =
      sum_memtables(s, [&](const Memtable& m) { return memtable_time_count(field, m, label, r, s.snapshot_seq); });
  for (const SegmentReaderHandle& h : segment_readers(s)) {
    auto src = segment_read_source(*h);
    if (!src) return std::nullopt;
    auto n = (*src)->edge_field_index_probe(time_index_name(field), label, r);
    if (!n) return std::nullopt;
    sum = saturating_add(sum, *n);
  }
  return sum;
}

std::optional<uint64_t> source_edge_weight_count(const SourceList& s, std::optional<LabelId> label,
                                                 const EdgeWeightBounds& range) {
  // Memtables get the bounds as floats, while segments turn the same bounds into order keys, so
  // both paths have to treat inclusive and exclusive ends alike.
  const WeightRange wr = to_weight_range(range);
  uint64_t count = sum_memtables(s, [&](const Memtable& m) {
    return memtable_count_edges_weight_in_range(m, label, wr, s.snapshot_seq);
  });
  for (const SegmentReaderHandle& h : segment_readers(s)) {
    const LoadedSegment* seg = loaded_segment_of(*h);
    if (seg == nullptr || !seg->edge_field_index_available(ComponentKindCode::EdgeWeightIndex)) return std::nullopt;
    const uint64_t rows = seg->edge_field_index_rows(ComponentKindCode::EdgeWeightIndex).value_or(0);
    auto n = segment_weight_count(*seg, label, range, rows);
    if (!n) {
      seg->components().mark_failed(ComponentKind(ComponentKindCode::EdgeWeightIndex), n.error().to_string());
      return std::nullopt;
    }
    count = saturating_add(count, *n);
  }
  return count;
}

EdgeFieldIndexes edge_field_indexes(const SourceList& s) {
  bool any = false;
  // The flags start true and are only ever cleared, so one segment lacking an index rules it out
  // for all. The order of `kinds` must match the fields of EdgeFieldIndexes, which is filled by
  // position.
  bool flags[4] = {true, true, true, true};
  constexpr ComponentKindCode kinds[4] = {ComponentKindCode::EdgeWeightIndex, ComponentKindCode::EdgeUpdatedAtIndex,
                                          ComponentKindCode::EdgeValidFromIndex, ComponentKindCode::EdgeValidToIndex};
  for (const SegmentReaderHandle& h : segment_readers(s)) {
    // A segment without edges must not rule out an index that the others can serve.
    if (segment_edge_count(h) == 0) continue;
    any = true;
    const LoadedSegment* seg = loaded_segment_of(*h);
    for (int i = 0; i < 4; ++i) flags[i] = flags[i] && seg != nullptr && seg->edge_field_index_available(kinds[i]);
  }
  return EdgeFieldIndexes{any && flags[0], any && flags[1], any && flags[2], any && flags[3]};
}

}  // namespace velstrand
