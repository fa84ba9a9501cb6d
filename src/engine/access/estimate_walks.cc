// The walks over a view's sources behind the planners' candidate estimates.
#include "engine/access/estimate_walks.h"

#include "engine/access/memtable_counts.h"
#include "engine/access/range_sources.h"
#include "engine/access/segment_sidecar_counts.h"
#include "engine/access/source_list.h"
#include "util/saturating.h"

namespace velstrand {
namespace {

// Describes the sources of a view and sums index figures over its segments for candidate
// estimates. Both sums ask the caller's statistics about a segment first and read the segment's
// own index only when these have no figure. A walk can end early, on an index that cannot answer,
// an error or a spent budget, and its total then covers just the segments before that point, so
// the flags have to be read together with the counts.
bool clean_segment(const SegmentReaderHandle& segment) {
  // A failed read source becomes null here, so a segment that cannot be read is graded as not
  // clean instead of raising an error.
  const SegmentReadSource* src = segment_read_source(*segment).value_or(nullptr);
  return src != nullptr && src->node_tombstones().empty() && src->edge_tombstones().empty();
}

// A segment's range sidecar entries between the bounds, counted through
// its cursor up to the limit.
Result<std::optional<uint64_t>> node_range_sidecar_count(const SegmentReaderHandle& segment,
                                                         const SegmentIndexProbe& probe) {
  RangeCursorSpec spec;
  spec.index_id = probe.index_id;
  spec.lower = probe.encoded_lower;
  spec.upper = probe.encoded_upper;
  spec.batch_size = 256;
  auto cursor = open_segment_range_cursor(segment, spec);
  uint64_t count = 0;
  // The count stops at the limit, so a result equal to it means at least that many: 250 entries
  // under a limit of 100 give 100. An Unavailable step discards what was counted, and a limit of
  // zero reads no entry.
  while (count < probe.limit) {
    RangeStep step = VS_TRY(cursor->next());
    if (step.kind == RangeStep::Kind::Unavailable) return std::optional<uint64_t>();
    if (step.kind == RangeStep::Kind::Exhausted) break;
    ++count;
  }
  return std::optional<uint64_t>(count);
}

Result<std::optional<uint64_t>> probe_segment_index(const SegmentReaderHandle& segment,
                                                    const SegmentIndexProbe& probe) {
  using Kind = SegmentIndexProbe::Kind;
  switch (probe.kind) {
    case Kind::NodeEquality: return segment_equality_value_count(segment, probe.index_id, probe.value_hash);
    case Kind::EdgeEquality: return edge_equality_sidecar_count(segment, probe.index_id, probe.value_hash);
    case Kind::NodeRange: return node_range_sidecar_count(segment, probe);
    case Kind::EdgeRange:
      // This kind needs both pointers set, since they are dereferenced here; the optionals they
      // point to may be empty for an open side.
      return edge_range_sidecar_count(segment, probe.index_id, *probe.lower, *probe.upper, probe.limit);
  }
  return std::optional<uint64_t>();
}

}  // namespace

SourceShape source_shape(const SourceList& sources) {
  SourceShape out;
  const auto* policies = prune_policies(sources);
  out.prune = policies != nullptr && !policies->empty();
  out.active_empty = active_memtable_empty(sources);
  out.frozen = frozen_memtables(sources).size();
  const auto segments = segment_readers(sources);
  out.segments = segments.size();
  out.single_clean_segment = segments.size() == 1 && clean_segment(segments[0]);
  return out;
}

uint64_t source_count(const SourceList& sources) {
  // The 1 stands for the active memtable, even an empty one: 2 frozen memtables and 3 segments
  // give 6. Keep this equal to SourceShape::source_count.
  return 1 + static_cast<uint64_t>(frozen_memtables(sources).size()) + segment_readers(sources).size();
}

SegmentIndexTotal sum_segment_index_counts(const SourceList& sources, const SegmentIndexProbe& probe,
                                           SegmentStatsFigure from_stats) {
  SegmentIndexTotal total;
  for (const SegmentReaderHandle& segment : segment_readers(sources)) {
    if (std::optional<SegmentFigure> f = from_stats(segment->segment_id())) {
      total.stats_answered = true;
      // This flag also stays true when no statistics answered, so it says something only together
      // with stats_answered.
      total.stats_exact = total.stats_exact && f->exact;
      total.count = saturating_add(total.count, f->count);
      continue;
    }
    // The probe's limit applies to each segment separately, so the total over several segments can
    // exceed it.
    Result<std::optional<uint64_t>> n = probe_segment_index(segment, probe);
    if (!n || !*n) {
      total.unavailable = true;
      if (!n) total.error = n.error();
      return total;
    }
    total.probed = true;
    total.count = saturating_add(total.count, **n);
  }
  return total;
}

Result<SegmentTimestampTotal> sum_segment_timestamp_counts(const SourceList& sources, LabelId label,
                                                           int64_t from_ms, int64_t to_ms,
                                                           SegmentStatsFigure from_stats, bool probe_allowed,
                                                           uint64_t probe_limit) {
  SegmentTimestampTotal total;
  for (const SegmentReaderHandle& segment : segment_readers(sources)) {
    if (std::optional<SegmentFigure> f = from_stats(segment->segment_id())) {
      total.stats_count = saturating_add(total.stats_count, f->count);
      total.stats_exact = total.stats_exact && f->exact;
      continue;
    }
    // Set before the budget test, so a walk stopped by the budget also reports that a segment
    // needed probing.
    total.probed = true;
    if (!probe_allowed) {
      total.budget_stopped = true;
      return total;
    }
    const SegmentReadSource* src = VS_TRY(segment_read_source(*segment));
    std::vector<NodeId> ids = VS_TRY(src->timestamp_range_ids(label, from_ms, to_ms));
    total.probed_count = saturating_add(total.probed_count, ids.size());
    // Unlike the index probe's limit, this one spans all probed segments, and it is tested after a
    // segment's ids are read in full. With a limit of 100, segments of 60 and 70 ids give 130 and
    // overflow, while exactly 100 does not. Statistics counts are left out of the test.
    if (total.probed_count > probe_limit) {
      total.overflow = true;
      break;
    }
  }
  return total;
}

}  // namespace velstrand
