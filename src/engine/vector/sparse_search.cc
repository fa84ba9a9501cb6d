// sparse_search_sources, in order: the request checks and the query's
// canonical form; the prune cutoffs; then either the small-scope path (the
// scope's ids decided source by source, newest first) or the general path:
// the memtables (their deleted and visible ids shadow everything older),
// then each segment newest first through its posting lists (accumulated on
// the CPU pool for all segments at once when two or more have usable files
// and none must be scanned) or by a scan of its stored vectors. Every hit
// goes through one bounded heap.
#include "engine/vector/sparse_search.h"

#include <algorithm>

#include "core/prune_cutoff.h"
#include "engine/prune/read_prune.h"
#include "engine/vector/undecided_ids.h"
#include "engine/vector/vector_sources.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_vector_reads.h"
#include "segment/format/segment_layout.h"
#include "segment/read/segment_metadata.h"
#include "segment/read/segment_read_primitives.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"
#include "segment/read/segment_vectors.h"
#include "segment/write/sparse_posting_components.h"
#include "util/cpu_pool.h"
#include "vector/sparse_postings.h"

namespace velstrand {
namespace {

using enum ComponentKindCode;

constexpr size_t kSmallScope = 2048;

struct Search : VectorSearchSources {
  SparseVector query;
  const NodeIdSet* scope = nullptr;

  bool in_scope(NodeId id) const { return scope == nullptr || scope->contains(id); }

  // A live memtable version: its score when it passes and has a vector.
  void score_record(const NodeRecord& r, SparseHitHeap& heap) const {
    if (!r.sparse_vector || r.sparse_vector->empty()) return;
    if (!eligible(r.labels, r.updated_at, r.weight)) return;
    const float score = sparse_dot(query, *r.sparse_vector);
    if (score > 0.0f) heap.push({r.id, score});
  }

  // Metadata row `row` of a segment: its score, or nothing.
  Result<std::optional<VectorHit>> score_row(const LoadedSegment& seg, const NodeMetadataRow& meta,
                                             uint64_t row) const {
    const NodeVectorEntry e = VS_TRY(read_node_vector_metadata(VS_TRY(seg.bytes(NodeVectorMetadata)), row));
    if ((e.flags & kNodeVectorFlagSparse) == 0 || e.sparse_count == 0) {
      return std::optional<VectorHit>{};
    }
    if (!eligible(meta.labels, meta.updated_at, meta.weight)) return std::optional<VectorHit>{};
    const SparseVector stored =
        VS_TRY(read_sparse_vector(VS_TRY(seg.bytes(NodeSparseVectorBlob)), e.sparse_offset, e.sparse_count));
    const float score = sparse_dot(query, stored);
    if (!(score > 0.0f)) return std::optional<VectorHit>{};
    return std::optional<VectorHit>{VectorHit{meta.node_id, score}};
  }
};

// The scope's ids decided source by source, newest first.
Result<void> search_small_scope(const Search& s, SparseHitHeap& heap) {
  UndecidedIds open(*s.scope);
  for (const Memtable* m : s.memtables) {
    if (open.empty()) return {};
    open.start_source();
    memtable_decide_nodes(*m, open.ids(), s.snapshot, [&](size_t i, const NodeRecord* r) {
      open.decide(i);
      if (r != nullptr) s.score_record(*r, heap);
    });
    open.finish_source();
  }
  for (const LoadedSegment* seg : s.segments) {
    if (open.empty()) return {};
    open.start_source();
    const PayloadBytes meta = VS_TRY(seg->bytes(NodeMetadata));
    const auto layout = VS_TRY(parse_node_metadata_layout(meta));
    std::vector<VectorHit> found;
    auto decide = [&](size_t i, uint64_t row) -> Result<void> {
      open.decide(i);
      const NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, *layout, row));
      if (auto hit = VS_TRY(s.score_row(*seg, m, row))) found.push_back(*hit);
      return {};
    };
    std::vector<size_t> lookup;  // positions in `open` not tombstoned here
    for (size_t i = 0; i < open.size(); ++i) {
      if (seg->node_tombstones().contains(open[i])) {
        open.decide(i);
      } else {
        lookup.push_back(i);
      }
    }
    const uint64_t rows = layout ? layout->row_count : 0;
    if (rows > 0 && !lookup.empty()) {
      // Rows are sorted by node id, like `open`: one merge walk when the
      // span of rows the candidates cover is small, else a search per id.
      const bool walk = VS_TRY(prefer_range_scan(meta, layout->fixed_table_offset, rows,
                                                 layout->fixed_entry_size, lookup.size(),
                                                 open[lookup.front()], open[lookup.back()]));
      if (walk) {
        // The walk starts at the first row not below the first candidate.
        uint64_t row = 0, hi = rows;
        while (row < hi) {
          const uint64_t mid = row + (hi - row) / 2;
          if (VS_TRY(node_metadata_id_at(meta, *layout, mid)) < open[lookup.front()]) {
            row = mid + 1;
          } else {
            hi = mid;
          }
        }
        for (size_t i : lookup) {
          while (row < rows && VS_TRY(node_metadata_id_at(meta, *layout, row)) < open[i]) ++row;
          if (row == rows) break;
          if (VS_TRY(node_metadata_id_at(meta, *layout, row)) == open[i]) VS_TRY(decide(i, row));
        }
      } else {
        for (size_t i : lookup) {
          const std::optional<uint64_t> row = VS_TRY(find_node_metadata_row(meta, *layout, open[i]));
          if (row) VS_TRY(decide(i, *row));
        }
      }
    }
    for (const VectorHit& h : found) heap.push(h);
    open.finish_source();
  }
  return {};
}

// Every row of a segment not shadowed, scored from its stored vector.
Result<void> scan_segment_sparse_vectors(const Search& s, const LoadedSegment& seg,
                                         const NodeIdSet& shadow, SparseHitHeap& heap) {
  const PayloadBytes meta = VS_TRY(seg.bytes(NodeMetadata));
  if (seg.sparse_vector_count() == 0 || meta.size() < 8 || leading_count(meta) == 0) return {};
  const auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return {};
  const uint64_t rows = leading_count(meta);
  std::vector<VectorHit> found;
  for (uint64_t row = 0; row < rows; ++row) {
    const NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, *layout, row));
    const NodeId id = m.node_id;
    if (seg.node_tombstones().contains(id) || shadow.contains(id) || !s.in_scope(id)) continue;
    if (auto hit = VS_TRY(s.score_row(seg, m, row))) found.push_back(*hit);
  }
  for (const VectorHit& h : found) heap.push(h);
  return {};
}

// One segment's accumulated scores turned into hits.
Result<void> collect_segment_posting_hits(const Search& s, const LoadedSegment& seg,
                                          SparseAccumulator acc, NodeIdSet& shadow,
                                          SparseHitHeap& heap) {
  std::vector<VectorHit> candidates;
  for (const auto& [id, score] : acc) {
    if (score > 0.0f && !shadow.contains(id) && s.in_scope(id)) candidates.push_back({id, score});
  }
  acc = {};
  std::sort(candidates.begin(), candidates.end(),
            [](const VectorHit& a, const VectorHit& b) { return a.node_id < b.node_id; });
  std::vector<BatchRequest> pending;
  for (const VectorHit& c : candidates) {
    if (seg.node_tombstones().contains(c.node_id)) {
      shadow.insert(c.node_id);
    } else {
      pending.push_back({pending.size(), c.node_id});
    }
  }
  // One batched read of the remaining candidates' metadata rows; the slots
  // of candidates without a row stay Absent.
  std::vector<NodeMetaSlot> slots(pending.size());
  VS_TRY(seg.node_metadata_batch(pending, slots));
  size_t at = 0;
  for (const VectorHit& c : candidates) {
    if (at == pending.size() || pending[at].id != c.node_id) continue;
    const NodeMetaSlot& slot = slots[at++];
    if (slot.state == NodeMetaState::Live && s.eligible(slot.labels, slot.updated_at, slot.weight)) {
      heap.push(c);
    }
  }
  return {};
}

bool postings_usable(const LoadedSegment& seg) {
  return seg.sparse_postings_usable() && !seg.unchecked_bytes(SparsePostingIndex).empty() &&
         !seg.unchecked_bytes(SparsePostings).empty();
}

Result<void> search_general(const Search& s, SparseHitHeap& heap) {
  NodeIdSet shadow;
  for (const Memtable* m : s.memtables) {
    const IdSet deleted = memtable_deleted_node_ids(*m, s.snapshot);
    shadow.insert(deleted.begin(), deleted.end());
  }
  // A memtable decides every id it holds a visible version or tombstone of;
  // `decided` holds the ids the newer memtables decided.
  NodeIdSet decided;
  for (const Memtable* m : s.memtables) {
    std::vector<NodeId> here;
    memtable_for_each_visible_node(*m, s.snapshot, [&](NodeId id, const NodeRecord* r) {
      if (decided.contains(id)) return;
      here.push_back(id);
      if (r != nullptr && s.in_scope(id)) s.score_record(*r, heap);
    });
    decided.insert(here.begin(), here.end());
  }
  shadow.insert(decided.begin(), decided.end());

  const size_t n = s.segments.size();
  size_t usable = 0;
  bool must_scan = false;
  for (const LoadedSegment* seg : s.segments) {
    if (postings_usable(*seg)) {
      ++usable;
    } else if (seg->sparse_vector_count() > 0) {
      must_scan = true;
    }
  }
  std::vector<std::optional<Result<SparseAccumulator>>> accumulated(n);
  auto accumulate = [&](size_t i) -> Result<SparseAccumulator> {
    SparseAccumulator acc;
    VS_TRY(accumulate_sparse_postings(*s.segments[i], s.query, acc));
    return acc;
  };
  if (usable >= 2 && !must_scan) {
    shared_cpu_pool().parallel_for(0, n, [&](size_t i) {
      if (postings_usable(*s.segments[i])) accumulated[i] = accumulate(i);
    });
  }
  for (size_t i = 0; i < n; ++i) {
    const LoadedSegment& seg = *s.segments[i];
    const bool older_follow = i + 1 < n;
    if (accumulated[i] || postings_usable(seg)) {
      Result<SparseAccumulator> acc = accumulated[i] ? std::move(*accumulated[i]) : accumulate(i);
      accumulated[i].reset();
      if (acc) {
        VS_TRY(collect_segment_posting_hits(s, seg, std::move(*acc), shadow, heap));
      } else {
        // The posting files retired themselves; the stored vectors answer.
        VS_TRY(scan_segment_sparse_vectors(s, seg, shadow, heap));
      }
    } else if (seg.sparse_vector_count() > 0) {
      VS_TRY(scan_segment_sparse_vectors(s, seg, shadow, heap));
    }
    if (older_follow) VS_TRY(shadow_segment_nodes(seg, shadow));
  }
  return {};
}

}  // namespace

void SparseHitHeap::push(VectorHit hit) {
  if (k_ == 0) return;
  // hit_before as the heap's "less": the top is the hit that ranks last.
  if (heap_.size() < k_) {
    heap_.push_back(hit);
    std::push_heap(heap_.begin(), heap_.end(), hit_before);
    return;
  }
  if (!hit_before(hit, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), hit_before);
  heap_.back() = hit;
  std::push_heap(heap_.begin(), heap_.end(), hit_before);
}

std::vector<VectorHit> SparseHitHeap::take_sorted() {
  std::vector<VectorHit> out = std::move(heap_);
  heap_.clear();
  sort_vector_hits(out);
  return out;
}

Result<std::vector<VectorHit>> sparse_search_sources(const ReadView& view,
                                                     const SparseSearchRequest& request, uint64_t k,
                                                     const NodeIdSet* scope) {
  if (!request.sparse_query) {
    return Err(EngineError::invalid_operation("vector_search(mode=\"sparse\") requires sparse_query"));
  }
  if (k == 0) return std::vector<VectorHit>{};
  std::optional<SparseVector> query = VS_TRY(normalize_sparse_vector(*request.sparse_query));
  if (!query) return std::vector<VectorHit>{};
  const SourceList& sources = *view.sources;

  Search s;
  s.query = std::move(*query);
  s.scope = scope;
  VS_TRY(collect_vector_search_sources(sources, request.label_filter, "sparse search", s));

  SparseHitHeap heap(k);
  if (scope != nullptr && scope->size() <= kSmallScope) {
    VS_TRY(search_small_scope(s, heap));
  } else {
    VS_TRY(search_general(s, heap));
  }
  return heap.take_sorted();
}

}  // namespace velstrand
