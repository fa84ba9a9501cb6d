// Node label postings across the sources.
#include "engine/access/source_list_labels.h"

#include <algorithm>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_property_reads.h"

namespace velstrand {

// Opens one cursor per source, newest first. The cursors hold raw pointers into the sources, so
// those must outlive the scan.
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
    // A segment without postings for the label gets no cursor, so a place in the scan does not
    // give a segment's index.
    if (auto range = VS_TRY(s->find_label_posting_range(LabelSpace::Node, label))) {
      scan.push_back(SegmentLabelCursor{s, *range});
    }
  }
  return scan;
}

namespace {

// Memtable read-ahead blocks: the first one covers a short page, later ones
// double up to the largest.
constexpr size_t kFirstLabelBlock = 64;
constexpr size_t kLargestLabelBlock = 4096;

// Finds the smallest member above `after`, from the cached block if it can. The cursor is updated
// through a const reference, so two threads must not share one.
std::optional<NodeId> next_memtable_member(const MemtableLabelCursor& c, std::optional<NodeId> after) {
  // The block answers for any `after` at or above the one it was read
  // after: it holds every member in between.
  if (c.filled && (!c.block_after || (after && *after >= *c.block_after))) {
    if (!after) {
      c.at = 0;
    } else {
      // The entries before `at` lie at or below an earlier `after`; start
      // there unless this one went back.
      auto from = c.block.begin();
      if (c.at > 0 && c.block[c.at - 1] <= *after) from += static_cast<std::ptrdiff_t>(c.at);
      // With block {3, 7, 9}, `at` 1 and `after` 5, the search starts at index 1 and answers 7.
      c.at = static_cast<size_t>(std::upper_bound(from, c.block.end(), *after) - c.block.begin());
    }
    if (c.at < c.block.size()) return c.block[c.at];
    // A used-up block ends the listing only if it was the last; otherwise a new one is read from
    // `after` on.
    if (c.block_complete) return std::nullopt;
  }
  const size_t want = c.next_block == 0 ? kFirstLabelBlock : c.next_block;
  c.block.clear();
  c.at = 0;
  c.block_after = after;
  c.filled = true;
  memtable_label_members_after(*c.memtable, c.label, after, c.snapshot, want, c.block);
  // A full block cannot tell whether more members follow: with exactly 64 members, the second read
  // comes back empty and settles it.
  c.block_complete = c.block.size() < want;
  c.next_block = std::min(want * 2, kLargestLabelBlock);
  if (c.block.empty()) return std::nullopt;
  return c.block[0];
}

// The first posting index whose id is above `after`: a gallop from the
// cursor's index when `after` has not gone back, then a binary search.
Result<std::optional<NodeId>> next_segment_posting(const SegmentLabelCursor& c,
                                                   std::optional<NodeId> after) {
  auto at = [&c](uint64_t i) { return c.segment->label_posting_at(LabelSpace::Node, c.posting, i); };
  if (!after || c.posting.count == 0) return at(0);
  // Postings before the saved index are at or below `index_after`, so they can be skipped unless
  // `after` went back.
  uint64_t lo = c.index_after && *after >= *c.index_after ? c.index : 0;
  uint64_t hi = c.posting.count;
  uint64_t step = 1;
  while (lo < hi) {
    // From index 10 the probes go to 10, 12, 16 and so on; the cap keeps them below `hi`.
    const uint64_t probe = lo + std::min(step - 1, hi - lo - 1);
    auto id = VS_TRY(at(probe));
    if (id && *id <= *after) {
      lo = probe + 1;
      step *= 2;
    } else {
      hi = probe;
      break;
    }
  }
  // Everything before `lo` is at or below `after`, and `hi` is the count or a posting not at or
  // below it, so the loop closes on the first one above.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    auto id = VS_TRY(at(mid));
    if (id && *id <= *after) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Index and bound are saved as a pair, and only after the search; a failed read leaves the
  // earlier pair in place.
  c.index = lo;
  c.index_after = after;
  return at(lo);
}

}  // namespace

// The answer speaks for this one source: the id may come up in other cursors too, and newer
// sources are not asked whether it is deleted or relabeled.
Result<std::optional<NodeId>> next_node_label_ids(const NodeLabelCursor& cursor,
                                                  std::optional<NodeId> after) {
  if (const auto* m = std::get_if<MemtableLabelCursor>(&cursor)) return next_memtable_member(*m, after);
  return next_segment_posting(std::get<SegmentLabelCursor>(cursor), after);
}

// Gathers every source's postings, stale and repeated ones included, and leaves the sorting out to
// collect_labeled_node_ids.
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
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
  // With the active memtable alone, candidates return without a label check, so callers must pass
  // ids that it already lists under the label.
  if (frozen_memtables(sources).empty() && segment_readers(sources).empty()) return candidates;
  auto meta = VS_TRY(get_node_metadata_batch(sources, candidates));
  std::vector<NodeId> kept;
  kept.reserve(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Metadata comes from the newest source, so a node posted under the label in a segment but
    // relabeled in a memtable drops out here.
    if (meta[i].state == NodeMetadataState::Live && node_label_set_contains(meta[i].labels, label)) {
      kept.push_back(candidates[i]);
    }
  }
  return kept;
}

}  // namespace velstrand
