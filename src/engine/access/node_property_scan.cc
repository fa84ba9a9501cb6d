// plan_node_property_scan picks the split ids and gathers the memtable
// ids and the tombstone lists once; scan_node_plain_values_range then reads
// one range: the memtable-held ids through the batch property visit, then
// each segment's walk with the ids answered for so far as its skip list.
#include "engine/access/node_property_scan.h"

#include <algorithm>
#include <limits>

#include "core/prune_cutoff.h"
#include "engine/access/fetch_rows.h"
#include "engine/access/source_list.h"
#include "memtable/memtable_listings.h"
#include "segment/read/segment_node_scan.h"
#include "segment/read/segment_source.h"

namespace velstrand {

namespace {

// Turns a missing loaded segment into an I/O error, so the planner and the range scan can use the
// pointer without a null check.
Result<const LoadedSegment*> scanned_segment(const SegmentReaderHandle& handle) {
  const LoadedSegment* seg = loaded_segment_of(*handle);
  if (seg == nullptr) return Err(EngineError::io_message("segment reader has no loaded segment"));
  return seg;
}

// Decides on the newest version of a node only: callers must first rule out ids that a newer
// source answers for. The label test runs first, and a node that matches the prune cutoffs is then
// rejected even when its labels fit.
[[gnu::always_inline]] inline bool scan_passes(const NodePropertyScan& scan, const NodeLabelSet& labels,
                                               int64_t updated_at, float weight) {
  // A node of the one label asked for, the common case, is told inline.
  const bool sole = scan.filter.kind == ResolvedNodeLabelFilter::Kind::Labels && scan.filter.labels.len == 1 &&
                    labels.len == 1 && labels.ids[0] == scan.filter.labels.ids[0];
  if (!sole && !label_filter_matches(scan.filter, labels)) return false;
  return !(scan.cutoffs && matches_prune_cutoffs(*scan.cutoffs, labels, updated_at, weight));
}

}  // namespace

// The result belongs to the `sources` it was planned from: segment_tombstones is indexed by
// segment position and memtable_held is taken at their snapshot, so scan_node_plain_values_range
// needs the same source list.
Result<NodePropertyScan> plan_node_property_scan(const SourceList& sources, const ResolvedNodeLabelFilter& filter,
                                                 PruneCutoffs cutoffs, std::vector<std::string> keys, size_t parts) {
  using Kind = ResolvedNodeLabelFilter::Kind;
  NodePropertyScan scan;
  scan.filter = filter;
  scan.cutoffs = std::move(cutoffs);
  scan.keys = std::move(keys);
  // Returns before any range start is added, so a scan of any range ends at once.
  if (filter.kind == Kind::MatchNothing) return scan;
  if (filter.kind == Kind::Labels && (filter.labels.size() == 1 || filter.mode == NodeLabelFilterMode::All)) {
    // Every matching node carries the first label, so its postings list
    // them all.
    scan.posting_label = filter.labels.ids[0];
  }
  const EngineSeq snap = sources.snapshot_seq;
  // The held list must stay ascending and duplicate-free: set_union needs sorted inputs, and the
  // range scan cuts it by binary search.
  std::vector<NodeId> held = memtable_held_node_ids(*sources.active_memtable, snap);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    std::vector<NodeId> more = memtable_held_node_ids(*f.memtable, snap);
    std::vector<NodeId> both;
    both.reserve(held.size() + more.size());
    std::set_union(held.begin(), held.end(), more.begin(), more.end(), std::back_inserter(both));
    held = std::move(both);
  }
  scan.memtable_held = std::move(held);

  const std::span<const SegmentReaderHandle> segments = segment_readers(sources);
  const LoadedSegment* largest = nullptr;
  for (size_t i = 0; i < segments.size(); ++i) {
    const LoadedSegment* seg = VS_TRY(scanned_segment(segments[i]));
    // The last segment gets an empty list because no older segment follows that its tombstones
    // could hide; the slot keeps positions aligned.
    scan.segment_tombstones.push_back(i + 1 < segments.size() ? segment_node_tombstone_ids(*seg)
                                                              : std::vector<NodeId>{});
    if (largest == nullptr || seg->node_count() > largest->node_count()) largest = seg;
  }
  scan.lows.push_back(0);
  std::vector<NodeId> splits;
  // Splits come from whichever is larger, the biggest segment or the memtable-held ids, so that
  // the ranges divide the bulk of the nodes.
  if (largest != nullptr && largest->node_count() >= scan.memtable_held.size()) {
    splits = VS_TRY(segment_node_split_ids(*largest, parts));
  } else if (parts > 1) {
    const std::vector<NodeId>& ids = scan.memtable_held;
    for (size_t i = 1; i < parts; ++i) {
      // Dividing first leaves the remainder to the last range: 10 ids in 4 parts split at
      // positions 2, 4 and 6, and the last range takes four ids. With fewer ids than parts the
      // step is 0 and nothing is split.
      const size_t at = ids.size() / parts * i;
      if (at > 0 && at < ids.size() && (splits.empty() || splits.back() < ids[at])) splits.push_back(ids[at]);
    }
  }
  // Keeps the starts strictly ascending, which the upper bound of a range (next start minus one)
  // relies on. There may thus be fewer ranges than `parts`; the size of `lows` is the real count.
  for (NodeId id : splits) {
    if (id > scan.lows.back()) scan.lows.push_back(id);
  }
  return scan;
}

// Visits the held ids first, then the segments in order, so ids do not arrive ascending across the
// whole range. A visitor that returns false ends this range with success, not an error.
Result<void> scan_node_plain_values_range(const SourceList& sources, const NodePropertyScan& scan, size_t range,
                                          NodePlainScanVisitor visit) {
  if (range >= scan.lows.size()) return {};
  const NodeId lo = scan.lows[range];
  // Both bounds are inclusive: starts 0, 100, 250 give 0 to 99, 100 to 249, and 250 to the largest
  // id.
  const NodeId hi = range + 1 < scan.lows.size() ? scan.lows[range + 1] - 1 : std::numeric_limits<NodeId>::max();
  const auto h0 = std::lower_bound(scan.memtable_held.begin(), scan.memtable_held.end(), lo);
  const auto h1 = std::upper_bound(h0, scan.memtable_held.end(), hi);
  const std::span<const NodeId> held(h0, h1);
  bool stopped = false;
  if (!held.empty()) {
    // Every held id is answered by a memtable: no segment is asked.
    std::vector<PlainPropValue> plain(scan.keys.size());
    VS_TRY(visit_node_properties(sources, held, scan.keys,
                                 [&](size_t i, const NodeLabelSet& labels, int64_t updated_at, float weight,
                                     std::span<const PropValue* const> values) {
                                   // This callback has no way to end the visit, so after a stop
                                   // the remaining rows are passed over here.
                                   if (stopped || !scan_passes(scan, labels, updated_at, weight)) return;
                                   for (size_t k = 0; k < values.size(); ++k) {
                                     // The buffer is reused for each row, so an absent property
                                     // must overwrite the previous row's value.
                                     plain[k] = values[k] == nullptr ? PlainPropValue{} : plain_prop_view(*values[k]);
                                   }
                                   stopped = !visit(held[i], plain);
                                 }));
    if (stopped) return {};
  }
  const std::span<const SegmentReaderHandle> segments = segment_readers(sources);
  std::vector<NodeId> answered(held.begin(), held.end());
  std::vector<NodeId> own, merged;
  for (size_t s = 0; s < segments.size(); ++s) {
    const LoadedSegment* seg = VS_TRY(scanned_segment(segments[s]));
    VS_TRY(scan_segment_node_plain_values(*seg, lo, hi, scan.posting_label, answered, scan.keys,
                                          [&](NodeId id, const NodeLabelSet& labels, int64_t updated_at, float weight,
                                              std::span<const PlainPropValue> values) {
                                            // Returning true skips this node but continues the
                                            // walk.
                                            if (!scan_passes(scan, labels, updated_at, weight)) return true;
                                            stopped = !visit(id, values);
                                            return !stopped;
                                          }));
    if (stopped || s + 1 == segments.size()) break;
    own.clear();
    // Takes the segment's ids without regard to the filter: a node rejected here, or deleted here,
    // must still hide its older versions in later segments. For example, answered {3, 7} and own
    // {5, 7} become {3, 5, 7}.
    VS_TRY(segment_node_ids_in_range(*seg, lo, hi, scan.segment_tombstones[s], own));
    merged.clear();
    std::set_union(answered.begin(), answered.end(), own.begin(), own.end(), std::back_inserter(merged));
    answered.swap(merged);
  }
  return {};
}

}  // namespace velstrand
