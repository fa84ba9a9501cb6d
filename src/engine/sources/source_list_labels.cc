/*
 * Finds the nodes that carry a label across the active memtable, the frozen memtables and the
 * segments of a source list. One path opens a cursor per source and steps each by id; the other
 * gathers the ids at once, then merges them. A cursor answers for its own source alone, so two can
 * yield the same node, and one can yield a node whose label a newer source has dropped. The
 * gathering path settles both by deduplicating and checking merged metadata.
 */
#include "engine/sources/source_list_labels.h"

#include <algorithm>

#include "engine/sources/source_list.h"
#include "engine/sources/source_list_batch.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_property_reads.h"

namespace velstrand {

// The cursors hold raw pointers into the sources, so `sources` must outlive them. A segment
// without postings for the label gets no cursor.
Result<std::vector<NodeLabelCursor>> open_node_label_scan(const SourceList& sources,
                                                          LabelId label) {
  auto frozen = frozen_memtables(sources);
  auto segments = segment_readers(sources);
  std::vector<NodeLabelCursor> scan;
  scan.reserve(1 + frozen.size() + segments.size());
  scan.push_back(MemtableLabelCursor{sources.active_memtable.get(), label, sources.snapshot_seq});
  for (const ImmutableMemtable& f : frozen) {
    scan.push_back(MemtableLabelCursor{f.memtable.get(), label, sources.snapshot_seq});
  }
  for (const SegmentReaderHandle& seg : segments) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    if (auto range = VS_TRY(s->find_label_posting_range(LabelSpace::Node, label))) {
      scan.push_back(SegmentLabelCursor{s, *range});
    }
  }
  return scan;
}

// Strictly above `after`: passing back the last id returned walks the source in ascending order
// without repeats.
Result<std::optional<NodeId>> next_node_label_ids(const NodeLabelCursor& cursor,
                                                  std::optional<NodeId> after) {
  if (const auto* m = std::get_if<MemtableLabelCursor>(&cursor)) {
    return memtable_next_label_member(*m->memtable, m->label, after, m->snapshot);
  }
  const auto& c = std::get<SegmentLabelCursor>(cursor);
  uint64_t index = 0;
  if (after && c.posting.count > 0) {
    // First index whose id is above `after`.
    uint64_t lo = 0, hi = c.posting.count;
    // Relies on postings ascending by id. With ids 3, 7, 9 and `after` 7, lo goes 0 to 2, hi drops
    // to 2, and index 2 yields 9. With `after` 9, the index ends equal to the count.
    while (lo < hi) {
      uint64_t mid = lo + (hi - lo) / 2;
      auto id = VS_TRY(c.segment->label_posting_at(LabelSpace::Node, c.posting, mid));
      if (id && *id <= *after) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    index = lo;
  }
  return c.segment->label_posting_at(LabelSpace::Node, c.posting, index);
}

Result<std::vector<NodeId>> collect_node_ids_by_labels(const SourceList& sources, LabelId label) {
  std::vector<NodeId> ids = memtable_node_ids_by_label_filter(*sources.active_memtable, label,
                                                              sources.snapshot_seq);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    auto more = memtable_node_ids_by_label_filter(*f.memtable, label, sources.snapshot_seq);
    ids.insert(ids.end(), more.begin(), more.end());
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    auto more = VS_TRY(s->collect_label_ids(LabelSpace::Node, label));
    ids.insert(ids.end(), more.begin(), more.end());
  }
  return collect_labeled_node_ids(sources, std::move(ids), label);
}

Result<std::vector<NodeId>> collect_labeled_node_ids(const SourceList& sources,
                                                     std::vector<NodeId> candidates,
                                                     LabelId label) {
  // std::unique drops only adjacent repeats, hence the sort; it also makes the result ascending.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // With the active memtable alone, no other source can contradict it, so candidates return
  // unchecked and must already be filtered by label.
  if (frozen_memtables(sources).empty() && segment_readers(sources).empty()) return candidates;
  auto meta = VS_TRY(get_node_metadata_batch(sources, candidates));
  std::vector<NodeId> kept;
  kept.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    // `meta` runs parallel to `candidates`, so neither may be reordered in between.
    if (meta[i].state == NodeMetadataState::Live && node_label_set_contains(meta[i].labels, label)) {
      kept.push_back(candidates[i]);
    }
  }
  return kept;
}

}  // namespace velstrand
