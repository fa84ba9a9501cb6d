// Edge label listings over the sources, whole and paged: an edge is listed
// where some source lists it under the label and no newer source holds a
// version or tombstone of it.
#include <algorithm>
#include <functional>
#include <span>

#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/read/read_listings.h"
#include "memtable/memtable_point_reads.h"

namespace velstrand {
namespace {

// The label's ids per source in read order, each list ascending: memtables
// at the snapshot, segments minus their own tombstones.
Result<std::vector<std::vector<EdgeId>>> edge_label_lists(const SourceList& sources,
                                                          LabelId label) {
  std::vector<std::vector<EdgeId>> lists;
  lists.push_back(memtable_edge_ids_by_label(*sources.active_memtable, label, sources.snapshot_seq));
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    lists.push_back(memtable_edge_ids_by_label(*f.memtable, label, sources.snapshot_seq));
  }
  for (const SegmentReaderHandle& seg : segment_readers(sources)) {
    const SegmentReadSource* s = VS_TRY(segment_read_source(*seg));
    lists.push_back(VS_TRY(s->collect_label_ids(LabelSpace::Edge, label)));
  }
  return lists;
}

// Ids per memtable read lock when testing for newer copies: short enough
// that a long listing never holds a writer back for long.
constexpr size_t kShadowBlock = 1024;

// edge_shadowed_at_position for each of `ids`, as 0 or 1: the newer
// memtables are asked a block of ids per lock, then the newer segments id
// by id in order, so a segment that fails the test fails it for the same
// id as the one-id test would.
Result<std::vector<uint8_t>> edges_shadowed_at_position(const SourceList& sources,
                                                        std::span<const EdgeId> ids,
                                                        size_t position) {
  std::vector<uint8_t> shadowed(ids.size(), 0);
  if (position == 0 || ids.empty()) return shadowed;
  const auto frozen = frozen_memtables(sources);
  const size_t newer_frozen = std::min(position - 1, frozen.size());
  const EngineSeq snapshot = sources.snapshot_seq;
  for (size_t at = 0; at < ids.size(); at += kShadowBlock) {
    const size_t n = std::min(kShadowBlock, ids.size() - at);
    auto block = ids.subspan(at, n);
    auto held = std::span(shadowed).subspan(at, n);
    memtable_mark_edges_held_at(*sources.active_memtable, block, snapshot, held);
    for (size_t i = 0; i < newer_frozen; ++i) {
      memtable_mark_edges_held_at(*frozen[i].memtable, block, snapshot, held);
    }
  }
  if (position <= frozen.size()) return shadowed;
  const size_t newer_segments = position - 1 - frozen.size();
  const auto segments = segment_readers(sources);
  for (size_t i = 0; i < ids.size(); ++i) {
    if (shadowed[i] != 0) continue;
    for (size_t j = 0; j < newer_segments && j < segments.size(); ++j) {
      const SegmentReadSource* s = VS_TRY(segment_read_source(*segments[j]));
      // An unreadable index of a newer segment is reported rather than
      // taken as "not here", as in the one-id test.
      if (s->edge_tombstones().contains(ids[i]) || VS_TRY(s->find_edge_record(ids[i]))) {
        shadowed[i] = 1;
        break;
      }
    }
  }
  return shadowed;
}

template <typename Record>
std::vector<Record> found_records(std::vector<std::optional<Record>> records) {
  std::vector<Record> out;
  out.reserve(records.size());
  for (auto& r : records) {
    if (r) out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace

Result<std::vector<EdgeId>> edges_by_label(const SourceList& sources, LabelId label) {
  auto lists = VS_TRY(edge_label_lists(sources, label));
  IdSet reported;
  std::vector<EdgeId> out;
  std::vector<EdgeId> fresh;
  for (size_t position = 0; position < lists.size(); ++position) {
    fresh.clear();
    for (EdgeId id : lists[position]) {
      if (!reported.contains(id)) fresh.push_back(id);
    }
    // A newer source that holds a version of the edge lists it itself
    // when that version has the label; otherwise it is not listed.
    auto shadowed = VS_TRY(edges_shadowed_at_position(sources, fresh, position));
    for (size_t i = 0; i < fresh.size(); ++i) {
      if (shadowed[i] != 0) continue;
      reported.insert(fresh[i]);
      out.push_back(fresh[i]);
    }
  }
  return out;
}

Result<uint64_t> count_edges_by_label(const SourceList& sources, LabelId label) {
  return VS_TRY(edges_by_label(sources, label)).size();
}

Result<std::vector<EdgeRecord>> get_edges_by_label(const SourceList& sources, LabelId label) {
  auto ids = VS_TRY(edges_by_label(sources, label));
  return found_records(VS_TRY(get_edges_batch(sources, ids)));
}

Result<IdPage> edges_by_label_paged(const SourceList& sources, LabelId label,
                                    const IdPageRequest& request) {
  auto lists = VS_TRY(edge_label_lists(sources, label));
  const uint64_t limit = request.limit.value_or(0);

  // Merge on (id, source position): equal ids pop newest source first, and
  // that source decides.
  using Entry = std::pair<EdgeId, size_t>;
  std::vector<Entry> heap;
  std::vector<size_t> next(lists.size(), 0);
  auto refill = [&](size_t p) {
    if (next[p] < lists[p].size()) {
      heap.emplace_back(lists[p][next[p]++], p);
      std::push_heap(heap.begin(), heap.end(), std::greater<>());
    }
  };
  for (size_t p = 0; p < lists.size(); ++p) {
    const auto& l = lists[p];
    if (request.after) {
      next[p] = static_cast<size_t>(std::upper_bound(l.begin(), l.end(), *request.after) - l.begin());
    }
    refill(p);
  }

  IdPage page;
  std::optional<EdgeId> previous;
  while (!heap.empty()) {
    if (limit != 0 && page.ids.size() >= limit) {
      page.next_cursor = page.ids.back();
      break;
    }
    std::pop_heap(heap.begin(), heap.end(), std::greater<>());
    auto [id, p] = heap.back();
    heap.pop_back();
    refill(p);
    bool repeat = previous == id;
    previous = id;
    if (repeat || VS_TRY(edge_shadowed_at_position(sources, id, p))) continue;
    page.ids.push_back(id);
  }
  return page;
}

Result<RecordPage<EdgeRecord>> get_edges_by_label_paged(const SourceList& sources, LabelId label,
                                                        const IdPageRequest& request) {
  IdPage page = VS_TRY(edges_by_label_paged(sources, label, request));
  RecordPage<EdgeRecord> out;
  out.records = found_records(VS_TRY(get_edges_batch(sources, page.ids)));
  out.next_cursor = page.next_cursor;
  return out;
}

}  // namespace velstrand
