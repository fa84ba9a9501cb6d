// dense_search_sources, in order: the request checks; the prune cutoffs;
// the list of segments with a usable graph; a small or selective scope is
// scored directly; otherwise the memtables (their candidates scored, their
// ids shadowing every segment), the exact scans of segments without a
// usable graph, the graph iterations (beam doubled while fewer than k hits
// were found) and the threshold pass that makes the top k exact.
#include "engine/vector/dense_search.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/prune_cutoff.h"
#include "engine/prune/read_prune.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_vector_reads.h"
#include "segment/segment_layout.h"
#include "segment/segment_metadata.h"
#include "segment/segment_reader.h"
#include "segment/segment_source.h"
#include "segment/segment_vectors.h"
#include "util/cpu_pool.h"
#include "vector/dense_hnsw_search.h"

namespace velstrand {
namespace {

using enum ComponentKindCode;

constexpr uint64_t kDefaultEf = 128;
constexpr uint64_t kMinEf = 8;
constexpr size_t kScopeDirectLimit = 2049;

struct Search {
  EngineSeq snapshot = 0;
  std::span<const float> query;
  float query_norm = 0.0f;
  DenseMetric metric = DenseMetric::Cosine;
  const ResolvedNodeLabelFilter* filter = nullptr;
  std::optional<std::vector<PruneCutoff>> cutoffs;
  std::vector<const Memtable*> memtables;      // active first, then frozen newest first
  std::vector<const LoadedSegment*> segments;  // newest first

  bool eligible(const NodeLabelSet& labels, int64_t updated_at, float weight) const {
    if (!label_filter_matches(*filter, labels)) return false;
    return !cutoffs || !matches_prune_cutoffs(*cutoffs, labels, updated_at, weight);
  }

  float score(std::span<const float> v) const { return dense_score(metric, query, query_norm, v); }

  // Row `row` of a segment: a hit when it has a dense vector and passes the
  // filter and the cutoffs.
  Result<std::optional<VectorHit>> score_row(const LoadedSegment& seg, const NodeMetadataRow& meta,
                                             uint64_t row) const {
    const NodeVectorEntry e = VS_TRY(read_node_vector_metadata(seg.bytes(NodeVectorMetadata), row));
    if ((e.flags & kNodeVectorFlagDense) == 0) return std::optional<VectorHit>{};
    if (!eligible(meta.labels, meta.updated_at, meta.weight)) return std::optional<VectorHit>{};
    const auto v = VS_TRY(dense_vector_slice(seg.bytes(NodeDenseVectorBlob), e.dense_offset, e.dense_len));
    return std::optional<VectorHit>{VectorHit{meta.node_id, score(v)}};
  }
};

// Scores `ids` from the newest version the sources hold: memtables first
// (a tombstone or a visible version decides an id), then segments newest
// first (a tombstone or a metadata row decides). Undecided ids give no hit.
Result<std::vector<VectorHit>> score_dense_candidates(const Search& s, const NodeIdSet& ids) {
  std::vector<VectorHit> hits;
  if (ids.empty()) return hits;
  std::vector<NodeId> open(ids.begin(), ids.end());
  std::sort(open.begin(), open.end());
  std::vector<uint8_t> decided;
  auto keep_open = [&] {
    size_t w = 0;
    for (size_t i = 0; i < open.size(); ++i) {
      if (!decided[i]) open[w++] = open[i];
    }
    open.resize(w);
  };
  for (const Memtable* m : s.memtables) {
    if (open.empty()) break;
    decided.assign(open.size(), 0);
    memtable_decide_nodes(*m, open, s.snapshot, [&](size_t i, const NodeRecord* r) {
      decided[i] = 1;
      if (r != nullptr && r->dense_vector && s.eligible(r->labels, r->updated_at, r->weight)) {
        hits.push_back({r->id, s.score(*r->dense_vector)});
      }
    });
    keep_open();
  }
  for (const LoadedSegment* seg : s.segments) {
    if (open.empty()) break;
    decided.assign(open.size(), 0);
    const PayloadBytes meta = seg->bytes(NodeMetadata);
    const auto layout = VS_TRY(parse_node_metadata_layout(meta));
    for (size_t i = 0; i < open.size(); ++i) {
      if (seg->node_tombstones().contains(open[i])) {
        decided[i] = 1;
        continue;
      }
      if (!layout) continue;
      const std::optional<uint64_t> row = VS_TRY(find_node_metadata_row(meta, *layout, open[i]));
      if (!row) continue;
      decided[i] = 1;
      const NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, *layout, *row));
      if (auto hit = VS_TRY(s.score_row(*seg, m, *row))) hits.push_back(*hit);
    }
    keep_open();
  }
  sort_vector_hits(hits);
  return hits;
}

// Every row of segment `si` exactly; hits of ids not yet seen are appended.
Result<void> scan_segment_dense_vectors(const Search& s, size_t si, const NodeIdSet& skip,
                                        const NodeIdSet* scope, NodeIdSet& seen,
                                        std::vector<VectorHit>& hits) {
  const LoadedSegment& seg = *s.segments[si];
  const PayloadBytes meta = seg.bytes(NodeMetadata);
  if (meta.size() < 8 || leading_count(meta) == 0) return {};
  const auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return {};
  const uint64_t rows = leading_count(meta);
  for (uint64_t row = 0; row < rows; ++row) {
    const NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, *layout, row));
    const NodeId id = m.node_id;
    if (seg.node_tombstones().contains(id) || skip.contains(id)) continue;
    if (scope != nullptr && !scope->contains(id)) continue;
    const auto hit = VS_TRY(s.score_row(seg, m, row));
    if (hit && seen.insert(id).second) hits.push_back(*hit);
  }
  return {};
}

struct GraphSegment {
  size_t position;  // in Search::segments
  uint64_t points;
};

// Runs fn(i) for i in [0, n): on the shared CPU pool when n is 2 or more.
template <typename F>
void fan_out(size_t n, F&& fn) {
  if (n >= 2) {
    shared_cpu_pool().parallel_for(0, n, fn);
  } else if (n == 1) {
    fn(0);
  }
}

// Points per piece of the threshold pass: a segment's points are scanned
// in pieces on the shared CPU pool.
constexpr size_t kThresholdPiece = 8192;

// Whether `p` would rank before the k-th hit `last`. A vectorised estimate
// with its error bound rules out most points; the others are scored as the
// exact score is formed.
bool ranks_before_last(const Search& s, std::span<const float> v, const DenseHnswPoint& p,
                       const VectorHit& last) {
  if (std::isfinite(last.score)) {
    const DenseScoreEstimate e = dense_score_estimate(s.metric, s.query.data(), s.query_norm, v.data(),
                                                      std::min(s.query.size(), v.size()));
    if (double(e.score) + e.bound < double(last.score)) return false;
  }
  float score = s.score(v);
  if (s.metric == DenseMetric::Cosine) score = (score + -1.0f) + 1.0f;
  return score_before(score, p.node_id, last.score, last.node_id);
}

// Code sums of one graph segment's scan positions against the query, taken
// while the graph search finds the threshold; empty when not taken.
using CodeSums = std::unique_ptr<int32_t[]>;

// The code sums of the graph segments whose search at beam `ef` will not
// cover them, so that a threshold pass finds them ready. Segments whose
// points or codes cannot be read are left without (the pass reads them
// itself and reports what it meets).
void take_code_sums(const Search& s, std::span<const GraphSegment> graphs, uint64_t ef,
                    const DenseCodes::Query& cq, std::vector<CodeSums>& sums) {
  struct Piece {
    size_t graph;
    size_t begin, end;
  };
  std::vector<Piece> pieces;
  std::vector<const DenseCodes*> codes(graphs.size(), nullptr);
  for (size_t g = 0; g < graphs.size(); ++g) {
    if (graphs[g].points <= ef) continue;
    const DenseHnswSegment view = s.segments[graphs[g].position]->dense_hnsw_segment();
    const auto points = view.state->points(view.meta);
    if (!points) continue;
    codes[g] = view.state->codes(*points, view.dense_blob);
    if (codes[g] == nullptr || codes[g]->size() != points->size()) continue;
    const size_t n = points->size();
    sums[g].reset(new int32_t[(n + DenseCodes::kBlock - 1) / DenseCodes::kBlock * DenseCodes::kBlock]);
    for (size_t b = 0; b < n; b += kThresholdPiece) pieces.push_back({g, b, std::min(n, b + kThresholdPiece)});
  }
  fan_out(pieces.size(), [&](size_t t) {
    const Piece& p = pieces[t];
    codes[p.graph]->code_sums(p.begin, p.end, cq, sums[p.graph].get() + p.begin);
  });
}

// Ids of points in the incomplete graph segments that would rank before
// the k-th hit `last`, not seen before (they are added to `seen`). `sums`
// holds what take_code_sums() took for the same query `cq`.
Result<NodeIdSet> dense_threshold_pass(const Search& s, std::span<const GraphSegment> graphs,
                                       const std::vector<uint8_t>& complete, const VectorHit& last,
                                       NodeIdSet& seen, const NodeIdSet* scope, const DenseCodes::Query& cq,
                                       const std::vector<CodeSums>& sums) {
  struct Piece {
    size_t graph;
    size_t begin, end;  // point indexes
  };
  std::vector<Piece> pieces;
  for (size_t g = 0; g < graphs.size(); ++g) {
    if (complete[g]) continue;
    for (uint64_t b = 0; b < graphs[g].points; b += kThresholdPiece) {
      pieces.push_back({g, b, std::min<uint64_t>(graphs[g].points, b + kThresholdPiece)});
    }
  }
  // The codes are built (once per segment reader) before the pieces fan
  // out, so that building them has the whole pool.
  for (size_t g = 0; g < graphs.size(); ++g) {
    if (complete[g]) continue;
    const DenseHnswSegment view = s.segments[graphs[g].position]->dense_hnsw_segment();
    const auto points = VS_TRY(view.state->points(view.meta));
    view.state->codes(points, view.dense_blob);
  }
  std::vector<Result<std::vector<uint64_t>>> kept(pieces.size(), std::vector<uint64_t>{});
  fan_out(pieces.size(), [&](size_t t) {
    kept[t] = [&]() -> Result<std::vector<uint64_t>> {
      const Piece& piece = pieces[t];
      const LoadedSegment& seg = *s.segments[graphs[piece.graph].position];
      const DenseHnswSegment view = seg.dense_hnsw_segment();
      const auto points = VS_TRY(view.state->points(view.meta));
      const DenseCodes* codes = view.state->codes(points, view.dense_blob);
      if (codes != nullptr && codes->size() != points.size()) codes = nullptr;
      std::vector<uint64_t> out;
      auto consider = [&](size_t i) -> Result<void> {
        const DenseHnswPoint& p = points[i];
        if (scope != nullptr && !scope->contains(p.node_id)) return {};
        const auto v = VS_TRY(dense_vector_slice(view.dense_blob, p.vector_offset, s.query.size()));
        if (ranks_before_last(s, v, p, last)) out.push_back(p.node_id);
        return {};
      };
      const size_t end = std::min(piece.end, points.size());
      if (codes == nullptr) {
        for (size_t i = piece.begin; i < end; ++i) VS_TRY(consider(i));
      } else {
        // Most points are ruled out by their codes alone.
        std::vector<uint32_t> open;
        const int32_t* given = sums[piece.graph] ? sums[piece.graph].get() + piece.begin : nullptr;
        codes->may_exceed(piece.begin, end, s.metric, cq, last.score, open, given);
        for (uint32_t i : open) VS_TRY(consider(i));
      }
      return out;
    }();
  });
  NodeIdSet result;
  for (auto& r : kept) {
    if (!r) return Err(std::move(r).error());
    for (uint64_t id : *r) {
      if (seen.insert(id).second) result.insert(id);
    }
  }
  return result;
}

Result<void> check_request(const SourceList& sources, const DenseSearchRequest& request) {
  const auto& config = sources.published->dense_vector;
  if (!config) {
    return Err(EngineError::invalid_operation(
        "dense vector search is not configured; open the database with a dense vector dimension "
        "before using dense queries"));
  }
  VS_TRY(validate_dense_vector(*request.dense_query, *config));
  if (request.ef_search && *request.ef_search == 0) {
    return Err(EngineError::invalid_operation("vector_search ef_search must be > 0"));
  }
  return {};
}

}  // namespace

// Adds a segment's tombstoned ids and all of its node ids to `set`.
Result<void> shadow_segment_nodes(const LoadedSegment& seg, NodeIdSet& set) {
  for (const auto& [id, mark] : seg.node_tombstones()) set.insert(id);
  const PayloadBytes meta = seg.bytes(NodeMetadata);
  const auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return {};
  const uint64_t rows = leading_count(meta);
  for (uint64_t row = 0; row < rows; ++row) set.insert(VS_TRY(node_metadata_id_at(meta, *layout, row)));
  return {};
}

Result<std::vector<VectorHit>> dense_search_sources(const ReadView& view,
                                                    const DenseSearchRequest& request, uint64_t k,
                                                    const NodeIdSet* scope) {
  if (!request.dense_query) {
    return Err(EngineError::invalid_operation("vector_search(mode=\"dense\") requires dense_query"));
  }
  if (k == 0) return std::vector<VectorHit>{};
  const SourceList& sources = *view.sources;
  VS_TRY(check_request(sources, request));

  Search s;
  s.snapshot = sources.snapshot_seq;
  s.query = *request.dense_query;
  s.query_norm = dense_norm(s.query);
  s.metric = sources.published->dense_vector->metric;
  s.filter = &request.label_filter;
  if (!sources.published->prune_policies.empty()) {
    s.cutoffs = compile_prune_cutoffs(sources.published->prune_policies, prune_now_millis());
  }
  s.memtables.push_back(sources.active_memtable.get());
  for (const ImmutableMemtable& f : sources.published->frozen) s.memtables.push_back(f.memtable.get());
  for (const SegmentReaderHandle& h : sources.published->segments) {
    const LoadedSegment* seg = h ? loaded_segment_of(*h) : nullptr;
    if (seg == nullptr) return Err(EngineError::invalid_operation("dense search needs open segments"));
    s.segments.push_back(seg);
  }

  std::vector<GraphSegment> graphs;
  for (size_t i = 0; i < s.segments.size(); ++i) {
    const LoadedSegment& seg = *s.segments[i];
    if (seg.dense_hnsw_state().header() && seg.dense_hnsw_usable()) {
      graphs.push_back({i, seg.dense_hnsw_state().header()->point_count});
    }
  }

  // A small or selective scope: score its members directly.
  if (scope != nullptr) {
    uint64_t total = 0;
    for (const Memtable* m : s.memtables) {
      memtable_for_each_visible_node(*m, s.snapshot, [&](NodeId, const NodeRecord* r) {
        total += r != nullptr && r->dense_vector;
      });
    }
    for (const LoadedSegment* seg : s.segments) total += seg->dense_vector_count();
    if (scope->size() < kScopeDirectLimit || scope->size() <= total / 20) {
      std::vector<VectorHit> hits = VS_TRY(score_dense_candidates(s, *scope));
      if (hits.size() > k) hits.resize(k);
      return hits;
    }
  }

  // Memtables: every id they hold shadows the segments; their dense
  // candidates are scored exactly.
  NodeIdSet shadow, seen, active_live;
  const IdSet active_deleted = memtable_deleted_node_ids(*s.memtables[0], s.snapshot);
  shadow.insert(active_deleted.begin(), active_deleted.end());
  auto wanted = [&](const NodeRecord& r) {
    return r.dense_vector && label_filter_matches(*s.filter, r.labels) &&
           (scope == nullptr || scope->contains(r.id));
  };
  memtable_for_each_visible_node(*s.memtables[0], s.snapshot, [&](NodeId id, const NodeRecord* r) {
    shadow.insert(id);
    if (r == nullptr) return;
    active_live.insert(id);
    if (wanted(*r)) seen.insert(id);
  });
  for (size_t m = 1; m < s.memtables.size(); ++m) {
    const IdSet deleted = memtable_deleted_node_ids(*s.memtables[m], s.snapshot);
    shadow.insert(deleted.begin(), deleted.end());
    memtable_for_each_visible_node(*s.memtables[m], s.snapshot, [&](NodeId id, const NodeRecord* r) {
      shadow.insert(id);
      if (r == nullptr || active_deleted.contains(id) || active_live.contains(id)) return;
      if (wanted(*r)) seen.insert(id);
    });
  }
  std::vector<VectorHit> hits = VS_TRY(score_dense_candidates(s, seen));

  // Segments without a usable graph are scanned exactly.
  {
    NodeIdSet skip = shadow;
    size_t g = 0;
    for (size_t i = 0; i < s.segments.size(); ++i) {
      const bool has_graph = g < graphs.size() && graphs[g].position == i;
      if (has_graph) {
        ++g;
      } else if (s.segments[i]->dense_vector_count() > 0) {
        VS_TRY(scan_segment_dense_vectors(s, i, skip, scope, seen, hits));
      }
      if (i + 1 < s.segments.size()) VS_TRY(shadow_segment_nodes(*s.segments[i], skip));
    }
    sort_vector_hits(hits);
  }

  if (!seen.empty() || !graphs.empty()) {
    uint64_t ef = std::max({request.ef_search.value_or(kDefaultEf), k, kMinEf});
    // The code sums of the threshold pass need no threshold: they are
    // taken on the pool while the graph iterations run.
    const DenseCodes::Query cq = DenseCodes::query(s.query);
    std::vector<CodeSums> sums(graphs.size());
    std::vector<uint8_t> complete;
    bool threshold_pass = false;
    auto iterate = [&]() -> Result<void> {
      for (;;) {
        complete.assign(graphs.size(), 0);
        std::vector<Result<std::vector<VectorHit>>> found(graphs.size(), std::vector<VectorHit>{});
        fan_out(graphs.size(), [&](size_t g) {
          const uint64_t want = std::min(ef, graphs[g].points);
          if (want == 0) return;
          found[g] = search_dense_hnsw(s.segments[graphs[g].position]->dense_hnsw_segment(), s.query,
                                       want, want, scope);
        });
        NodeIdSet fresh;
        for (size_t g = 0; g < graphs.size(); ++g) {
          if (graphs[g].points == 0 || ef >= graphs[g].points) complete[g] = 1;
          if (found[g]) {
            for (const VectorHit& h : *found[g]) {
              if (seen.insert(h.node_id).second) fresh.insert(h.node_id);
            }
            continue;
          }
          // The graph retired itself; this segment is scanned exactly now
          // and in every later search.
          complete[g] = 1;
          NodeIdSet skip = shadow;
          for (size_t newer = 0; newer < graphs[g].position; ++newer) {
            VS_TRY(shadow_segment_nodes(*s.segments[newer], skip));
          }
          VS_TRY(scan_segment_dense_vectors(s, graphs[g].position, skip, scope, seen, hits));
          sort_vector_hits(hits);
        }
        if (!fresh.empty()) {
          std::vector<VectorHit> more = VS_TRY(score_dense_candidates(s, fresh));
          hits.insert(hits.end(), more.begin(), more.end());
          sort_vector_hits(hits);
        }
        if (std::all_of(complete.begin(), complete.end(), [](uint8_t c) { return c != 0; })) return {};
        if (hits.size() < k) {
          if (ef == UINT64_MAX || ef == 0) return {};
          ef = ef >= (uint64_t{1} << 63) ? UINT64_MAX : ef * 2;
          continue;
        }
        threshold_pass = true;
        return {};
      }
    };
    Result<void> iterated;
    const uint64_t first_ef = ef;
    shared_cpu_pool().join([&] { take_code_sums(s, graphs, first_ef, cq, sums); },
                           [&] { iterated = iterate(); });
    VS_TRY(std::move(iterated));
    if (threshold_pass) {
      const NodeIdSet extra =
          VS_TRY(dense_threshold_pass(s, graphs, complete, hits[k - 1], seen, scope, cq, sums));
      std::vector<VectorHit> more = VS_TRY(score_dense_candidates(s, extra));
      hits.insert(hits.end(), more.begin(), more.end());
      sort_vector_hits(hits);
    }
  }
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace velstrand
