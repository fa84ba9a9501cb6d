#include <algorithm>
#include <functional>

#include "engine/read/read_listings.h"
#include "engine/sources/source_list.h"
#include "engine/sources/source_list_batch.h"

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
  for (size_t position = 0; position < lists.size(); ++position) {
    for (EdgeId id : lists[position]) {
      if (reported.contains(id)) continue;
      // A newer source that holds a version of the edge lists it itself
      // when that version has the label; otherwise it is not listed.
      if (VS_TRY(edge_shadowed_at_position(sources, id, position))) continue;
      reported.insert(id);
      out.push_back(id);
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
