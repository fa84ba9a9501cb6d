// Edge candidate verification and the pagers that wrap it: a materialized
// candidate list, the label postings of every source merged, and the full
// metadata scan. Metadata is read for a whole chunk in one batch, endpoint
// visibility once per node and page, records only for the candidates the
// filter cannot decide on metadata, with only the properties it reads.
#include <algorithm>
#include <functional>
#include <limits>

#include "engine/access/fetch_rows.h"
#include "engine/access/merged_id_stream.h"
#include "engine/access/source_list.h"
#include "query/exec/ids/edge_exec.h"
#include "query/exec/ids/edge_pagers.h"

namespace velstrand::query {
namespace {

bool contains(const std::vector<uint64_t>& sorted, uint64_t id) {
  if (sorted.size() == 1) return sorted[0] == id;
  return std::binary_search(sorted.begin(), sorted.end(), id);
}

}  // namespace

uint64_t edge_page_target(const NormalizedEdgeQuery& q) {
  if (!q.has_limit()) return UINT64_MAX;
  return *q.limit == UINT64_MAX ? UINT64_MAX : *q.limit + 1;
}

uint64_t edge_scan_chunk(const NormalizedEdgeQuery& q) {
  if (!q.has_limit()) return kEdgeVerifyChunk;
  uint64_t n1 = *q.limit == UINT64_MAX ? UINT64_MAX : *q.limit + 1;
  uint64_t four = n1 > UINT64_MAX / 4 ? UINT64_MAX : n1 * 4;
  return std::max(four, n1);
}

void cut_edge_page(const NormalizedEdgeQuery& q, EdgeQueryPage& page) {
  if (q.has_limit() && page.rows.size() > *q.limit) {
    page.rows.resize(*q.limit);
    page.next_after = page.rows.back().id;
  }
}

namespace {

// One batch: metadata, endpoint visibility, then the records of the rows
// the filter cannot decide on metadata.
Result<bool> verify_batch(const SourceList& sources, std::span<const EdgeId> chunk, const NormalizedEdgeQuery& q,
                          const EdgePruneCutoffs& cutoffs, VisibilityCache& cache,
                          std::vector<EdgeMetadataRecord>& rows, uint64_t target) {
  if (chunk.empty()) return rows.size() >= target;
  auto metas = VS_TRY(get_edge_metadata_batch(sources, chunk));
  std::vector<EdgeMetadataRecord> found;
  for (auto& m : metas) {
    if (m) found.push_back(*m);
  }
  if (found.empty()) return rows.size() >= target;
  VS_TRY(verify_edge_visibility(cache, sources, found, cutoffs));

  // 0 dropped, 1 accepted, 2 waiting for its record.
  std::vector<uint8_t> state(found.size(), 0);
  std::vector<EdgeId> waiting;
  for (size_t i = 0; i < found.size(); ++i) {
    const EdgeMetadataRecord& r = found[i];
    if (!cache.endpoints_visible(r)) continue;
    if (q.label_id && r.label_id != *q.label_id) continue;
    if (!q.ids.empty() && !contains(q.ids, r.id)) continue;
    if (!q.from_ids.empty() && !contains(q.from_ids, r.from_id)) continue;
    if (!q.to_ids.empty() && !contains(q.to_ids, r.to_id)) continue;
    if (!q.endpoint_ids.empty() && !contains(q.endpoint_ids, r.from_id) && !contains(q.endpoint_ids, r.to_id)) continue;
    Truth t = eval_edge_filter_on_metadata(q.filter, r);
    if (t == Truth::No) continue;
    if (t == Truth::Yes) {
      state[i] = 1;
    } else {
      state[i] = 2;
      waiting.push_back(r.id);
    }
  }
  if (!waiting.empty()) VS_TRY(settle_edges_on_records(sources, q.filter, found, waiting, state));
  for (size_t i = 0; i < found.size(); ++i) {
    if (state[i] != 1) continue;
    rows.push_back(found[i]);
    if (rows.size() >= target) return true;
  }
  return false;
}

}  // namespace

Result<void> settle_edges_on_records(const SourceList& sources, const EdgeFilter& filter,
                                     std::span<const EdgeMetadataRecord> found, std::span<const EdgeId> waiting,
                                     std::vector<uint8_t>& state) {
  EdgeFetchOptions opts;
  std::vector<std::string> keys = collect_edge_filter_property_keys(filter);
  opts.props = keys.empty() ? PropertyNeeds::none() : PropertyNeeds::of_keys(std::move(keys));
  opts.include_created_at = edge_filter_needs_created_at(filter);
  auto fetched = VS_TRY(fetch_edges_by_ids(sources, waiting, opts));
  size_t w = 0;
  for (size_t i = 0; i < found.size(); ++i) {
    if (state[i] != 2) continue;
    const std::optional<EdgeRow>& row = fetched[w++];
    bool pass = false;
    if (row) {
      // The fetched version decides: it is the newest one, as the metadata is.
      EdgeMetadataRecord meta = found[i];
      meta.updated_at = row->updated_at;
      meta.weight = row->weight;
      meta.valid_from = row->valid_from;
      meta.valid_to = row->valid_to;
      int64_t created = row->created_at.value_or(0);
      // A creation time the fetch did not return fails its range.
      pass = (!opts.include_created_at || row->created_at) &&
             eval_edge_filter_on_record(filter, row->props, created, meta);
    }
    state[i] = pass ? 1 : 0;
  }
  return {};
}

// A page that needs few more rows reads the chunk in slices of twice what
// it still needs (at least 32 ids), so a short page stops reading early;
// the rows accepted are the same as for the whole chunk at once.
Result<bool> verify_edge_candidates(const SourceList& sources, std::span<const EdgeId> chunk,
                                    const NormalizedEdgeQuery& q, const EdgePruneCutoffs& cutoffs,
                                    VisibilityCache& cache, std::vector<EdgeMetadataRecord>& rows,
                                    uint64_t target) {
  constexpr uint64_t kMinSlice = 32;
  while (!chunk.empty()) {
    if (rows.size() >= target) return true;
    uint64_t need = target - rows.size();
    uint64_t slice = need > chunk.size() / 2 ? chunk.size() : std::max<uint64_t>(kMinSlice, need * 2);
    slice = std::min<uint64_t>(slice, chunk.size());
    bool full = VS_TRY(verify_batch(sources, chunk.first(slice), q, cutoffs, cache, rows, target));
    if (full) return true;
    chunk = chunk.subspan(slice);
  }
  return rows.size() >= target;
}

Result<EdgeQueryPage> page_edge_candidates(const SourceList& sources, std::span<const EdgeId> candidates,
                                           const NormalizedEdgeQuery& q, const EdgePruneCutoffs& cutoffs) {
  EdgeQueryPage page;
  auto it = candidates.begin();
  if (q.after) it = std::upper_bound(candidates.begin(), candidates.end(), *q.after);
  uint64_t target = edge_page_target(q);
  VisibilityCache cache;
  while (it != candidates.end()) {
    size_t n = std::min<size_t>(kEdgeVerifyChunk, static_cast<size_t>(candidates.end() - it));
    bool full = VS_TRY(verify_edge_candidates(sources, std::span<const EdgeId>(&*it, n), q, cutoffs, cache,
                                              page.rows, target));
    it += static_cast<ptrdiff_t>(n);
    if (full) break;
  }
  cut_edge_page(q, page);
  return page;
}

namespace {

// Pages a merged, ascending id source (`next` gives the next id above the
// previous one, or none), verifying in chunks.
Result<EdgeQueryPage> page_id_source(const SourceList& sources, const NormalizedEdgeQuery& q,
                                     const EdgePruneCutoffs& cutoffs,
                                     const std::function<Result<std::optional<EdgeId>>()>& next) {
  EdgeQueryPage page;
  uint64_t target = edge_page_target(q);
  uint64_t chunk_size = edge_scan_chunk(q);
  VisibilityCache cache;
  std::vector<EdgeId> chunk;
  std::optional<EdgeId> last;
  bool full = false;
  while (!full) {
    auto id = VS_TRY(next());
    if (!id) break;
    if (last && *id == *last) continue;
    last = id;
    chunk.push_back(*id);
    if (chunk.size() >= chunk_size) {
      full = VS_TRY(verify_edge_candidates(sources, chunk, q, cutoffs, cache, page.rows, target));
      chunk.clear();
    }
  }
  if (!full && !chunk.empty()) {
    VS_TRY(verify_edge_candidates(sources, chunk, q, cutoffs, cache, page.rows, target));
  }
  cut_edge_page(q, page);
  return page;
}

}  // namespace

Result<EdgeQueryPage> read_edge_label_page(const SourceList& sources, LabelId label, const NormalizedEdgeQuery& q,
                                           const EdgePruneCutoffs& cutoffs) {
  if (q.after && *q.after == UINT64_MAX) return EdgeQueryPage{};
  MergedIdStream stream = VS_TRY(open_edge_label_merge(sources, label));
  uint64_t x = q.after ? *q.after + 1 : 0;
  bool done = false;
  return page_id_source(sources, q, cutoffs, [&]() -> Result<std::optional<EdgeId>> {
    if (done) return std::optional<EdgeId>();
    auto y = VS_TRY(merge_edge_id_streams(stream, x));
    if (!y || *y == UINT64_MAX) done = true;
    if (y && *y != UINT64_MAX) x = *y + 1;
    return y;
  });
}

Result<EdgeQueryPage> read_edge_scan_page(const SourceList& sources, const NormalizedEdgeQuery& q,
                                          const EdgePruneCutoffs& cutoffs) {
  std::vector<EdgeScanCursor> cursors = VS_TRY(open_edge_scan_cursors(sources, q.after));
  using Entry = std::pair<EdgeId, size_t>;
  std::vector<Entry> heap;
  for (size_t i = 0; i < cursors.size(); ++i) {
    auto id = VS_TRY(scan_edge_metadata(cursors[i]));
    if (id) heap.emplace_back(*id, i);
  }
  std::make_heap(heap.begin(), heap.end(), std::greater<>());
  return page_id_source(sources, q, cutoffs, [&]() -> Result<std::optional<EdgeId>> {
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>());
      Entry top = heap.back();
      heap.pop_back();
      auto next = VS_TRY(scan_edge_metadata(cursors[top.second]));
      if (next) {
        heap.emplace_back(*next, top.second);
        std::push_heap(heap.begin(), heap.end(), std::greater<>());
      }
      if (q.after && top.first <= *q.after) continue;
      return std::optional<EdgeId>(top.first);
    }
    return std::optional<EdgeId>();
  });
}

}  // namespace velstrand::query
