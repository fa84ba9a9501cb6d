// dense_search_sources, in order: the request checks; the prune cutoffs;
// the list of segments with a usable graph; a small or selective scope is
// scored directly; otherwise the memtables (their candidates scored, their
// ids shadowing every segment), the exact scans of segments without a
// usable graph, the graph iterations (beam doubled while fewer than k hits
// were found; a light pass over centred codes is seeded by the codes'
// nearest estimates instead where they give k hits) and the threshold pass
// that makes the top k exact.
#include "engine/vector/dense_search.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "core/prune_cutoff.h"
#include "engine/prune/read_prune.h"
#include "engine/vector/undecided_ids.h"
#include "engine/vector/vector_sources.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_vector_reads.h"
#include "segment/format/segment_layout.h"
#include "segment/read/segment_metadata.h"
#include "segment/read/segment_reader.h"
#include "segment/read/segment_source.h"
#include "segment/read/segment_vectors.h"
#include "util/cpu_pool.h"
#include "vector/dense_hnsw_search.h"

namespace velstrand {
namespace {

using enum ComponentKindCode;

constexpr uint64_t kDefaultEf = 128;
constexpr uint64_t kMinEf = 8;
constexpr size_t kScopeDirectLimit = 2049;
// The first beam of a search that needs a threshold pass.
constexpr uint64_t kNarrowBeam = 16;
// Points scored beyond k when the codes seed the threshold pass, so that
// a few shadowed or filtered ones still leave k hits.
constexpr size_t kSeedSpare = 4;

struct Search : VectorSearchSources {
  std::span<const float> query;
  float query_norm = 0.0f;
  DenseMetric metric = DenseMetric::Cosine;

  float score(std::span<const float> v) const { return dense_score(metric, query, query_norm, v); }

  // Row `row` of a segment: a hit when it has a dense vector and passes the
  // filter and the cutoffs.
  Result<std::optional<VectorHit>> score_row(const LoadedSegment& seg, const NodeMetadataRow& meta,
                                             uint64_t row) const {
    const NodeVectorEntry e = VS_TRY(read_node_vector_metadata(VS_TRY(seg.bytes(NodeVectorMetadata)), row));
    if ((e.flags & kNodeVectorFlagDense) == 0) return std::optional<VectorHit>{};
    if (!eligible(meta.labels, meta.updated_at, meta.weight)) return std::optional<VectorHit>{};
    const auto v = VS_TRY(dense_vector_slice(VS_TRY(seg.bytes(NodeDenseVectorBlob)), e.dense_offset, e.dense_len));
    return std::optional<VectorHit>{VectorHit{meta.node_id, score(v)}};
  }
};

// Scores `ids` from the newest version the sources hold: memtables first
// (a tombstone or a visible version decides an id), then segments newest
// first (a tombstone or a metadata row decides). Undecided ids give no hit.
Result<std::vector<VectorHit>> score_dense_candidates(const Search& s, const NodeIdSet& ids) {
  std::vector<VectorHit> hits;
  if (ids.empty()) return hits;
  UndecidedIds open(ids);
  for (const Memtable* m : s.memtables) {
    if (open.empty()) break;
    open.start_source();
    memtable_decide_nodes(*m, open.ids(), s.snapshot, [&](size_t i, const NodeRecord* r) {
      open.decide(i);
      if (r != nullptr && r->dense_vector && s.eligible(r->labels, r->updated_at, r->weight)) {
        hits.push_back({r->id, s.score(*r->dense_vector)});
      }
    });
    open.finish_source();
  }
  for (const LoadedSegment* seg : s.segments) {
    if (open.empty()) break;
    open.start_source();
    const PayloadBytes meta = VS_TRY(seg->bytes(NodeMetadata));
    const auto layout = VS_TRY(parse_node_metadata_layout(meta));
    // The rows are in id order: an id outside the first and last row's is
    // not looked for (segments a flush leaves hold disjoint id ranges).
    NodeId lowest = 1, highest = 0;
    if (layout && leading_count(meta) > 0) {
      lowest = VS_TRY(node_metadata_id_at(meta, *layout, 0));
      highest = VS_TRY(node_metadata_id_at(meta, *layout, leading_count(meta) - 1));
    }
    for (size_t i = 0; i < open.size(); ++i) {
      if (seg->node_tombstones().contains(open[i])) {
        open.decide(i);
        continue;
      }
      if (!layout || open[i] < lowest || open[i] > highest) continue;
      const std::optional<uint64_t> row = VS_TRY(find_node_metadata_row(meta, *layout, open[i]));
      if (!row) continue;
      open.decide(i);
      const NodeMetadataRow m = VS_TRY(decode_node_metadata_row(meta, *layout, *row));
      if (auto hit = VS_TRY(s.score_row(*seg, m, *row))) hits.push_back(*hit);
    }
    open.finish_source();
  }
  sort_vector_hits(hits);
  return hits;
}

// Every row of segment `si` exactly; hits of ids not yet seen are appended.
Result<void> scan_segment_dense_vectors(const Search& s, size_t si, const NodeIdSet& skip,
                                        const NodeIdSet* scope, NodeIdSet& seen,
                                        std::vector<VectorHit>& hits) {
  const LoadedSegment& seg = *s.segments[si];
  const PayloadBytes meta = VS_TRY(seg.bytes(NodeMetadata));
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

// The compact codes of a graph segment's points (built on its first
// scan), or null when they cannot be read or do not cover every point.
const DenseCodes* graph_codes(const Search& s, const GraphSegment& g) {
  const Result<DenseHnswSegment> segment = s.segments[g.position]->dense_hnsw_segment();
  if (!segment) return nullptr;
  const DenseHnswSegment& view = *segment;
  const auto points = view.state->points(view.meta);
  if (!points) return nullptr;
  const DenseCodes* c = view.state->codes(*points, view.dense_blob);
  return c != nullptr && c->size() == points->size() ? c : nullptr;
}

// Points per piece of the threshold pass: a segment's points are scanned
// in pieces on the shared CPU pool.
constexpr size_t kThresholdPiece = 8192;
constexpr size_t kBallPiece = 1024;  // for codes with balls
// A pass with balls over at most this many points runs on the searching
// thread alone.
constexpr uint64_t kLightPoints = 131072;

// The threshold pass over the graph segments that the first beam will not
// cover, in pieces of kThresholdPiece points (kBallPiece where the codes
// have balls). Its pieces start on the pool while the graph iterations
// run. A piece taken up before any threshold is known keeps its code sums (which need none) for later; one taken up once
// a provisional threshold is known (the k-th hit of a first, narrow beam:
// never above the final one, as the hits only grow) keeps the points its
// codes cannot rule out under it; one taken up after the iterations ended
// is scanned in full at once. However a piece went, it finally keeps
// exactly the points that rank before the final k-th hit, so the result
// does not depend on how the pieces and the graph search interleaved.
class ThresholdPass {
 public:
  ThresholdPass(const Search& s, std::span<const GraphSegment> graphs, uint64_t first_ef,
                const NodeIdSet* scope)
      : s_(s), graphs_(graphs), scope_(scope), first_ef_(first_ef), cq_(DenseCodes::query(s.query)) {}

  bool empty() const { return pieces_.empty(); }

  // Finds the codes of the segments the pass covers (building them on a
  // segment's first scan) and cuts them into pieces. Called once, before
  // anything else.
  void find_codes() {
    codes_.assign(graphs_.size(), nullptr);
    uint64_t points = 0;
    bool balls = s_.metric != DenseMetric::Cosine;
    for (size_t g = 0; g < graphs_.size(); ++g) {
      if (graphs_[g].points <= first_ef_) continue;  // every beam covers it
      codes_[g] = graph_codes(s_, graphs_[g]);
      const bool has_balls = codes_[g] != nullptr && codes_[g]->has_balls();
      balls = balls && has_balls;
      points += graphs_[g].points;
      // The balls leave the points near the query, in a few blocks side
      // by side: small pieces spread their reads over the pool.
      const uint64_t piece = has_balls ? kBallPiece : kThresholdPiece;
      for (uint64_t b = 0; b < graphs_[g].points; b += piece) {
        pieces_.push_back({g, b, std::min<uint64_t>(graphs_[g].points, b + piece)});
      }
    }
    state_.resize(pieces_.size());
    light_ = !pieces_.empty() && balls && points <= kLightPoints;
  }
  // True when every piece's codes have balls and the pieces are few: once
  // the threshold is known the pass is a small fraction of the search,
  // cheaper on this thread than handed to the pool. Over many points the
  // few blocks the balls leave still hold more points to read than one
  // thread reads quickly.
  bool light() const { return light_; }

  // The codes of graph segment `g` (after find_codes): null where the
  // pass has none (a segment every beam covers, codes that cannot be
  // read).
  const DenseCodes* codes_of(size_t g) const { return codes_[g]; }
  const DenseCodes::Query& code_query() const { return cq_; }

  // Runs on the pool beside the graph iterations and leaves each piece
  // summed, narrowed or scanned by what was published when it was taken
  // up; nothing once no pass is needed. Segments whose points or codes
  // cannot be read are left to finish(), which reports what it meets.
  void start() {
    const std::vector<const DenseCodes*>& codes = codes_;
    pieces_out(pieces_.size(), [&](size_t t) {
      const Piece& p = pieces_[t];
      const int phase = phase_.load(std::memory_order_acquire);
      const DenseCodes* c = codes[p.graph];
      if (phase == kNoPass || c == nullptr) return;
      // Codes with balls skip most blocks once a threshold is known: their
      // sums are not taken ahead of it.
      if (phase == kPending && c->has_balls()) return;
      PieceState& st = state_[t];
      if (phase == kReady) {
        if (!complete_[p.graph]) st.kept = scan(p, nullptr);
        st.how = PieceState::kScanned;
      } else if (phase == kProvisional) {
        st.scored = narrow(p, *c);
        st.how = PieceState::kNarrowed;
      } else {
        st.sums.resize((p.end - p.begin + DenseCodes::kBlock - 1) / DenseCodes::kBlock * DenseCodes::kBlock);
        c->code_sums(p.begin, p.end, cq_, st.sums.data());
        st.how = PieceState::kSummed;
      }
    });
  }

  // The k-th score of hits that the final hit list will hold too.
  void publish_provisional(float score) {
    if (!std::isfinite(score)) return;
    provisional_ = score;
    phase_.store(kProvisional, std::memory_order_release);
  }
  // Called once the graph iterations ended: `last` is the k-th hit and
  // `complete` the flags of the last iteration, or no pass at all.
  void publish(const std::vector<uint8_t>& complete, const VectorHit& last) {
    complete_ = complete;
    last_ = last;
    phase_.store(kReady, std::memory_order_release);
  }
  void publish_none() { phase_.store(kNoPass, std::memory_order_release); }

  // After start() and the iterations returned (and publish() was called):
  // the ids of points that rank before the k-th hit and were not seen
  // before (they are added to `seen`).
  Result<NodeIdSet> finish(NodeIdSet& seen) {
    for (size_t g = 0; g < graphs_.size(); ++g) {
      if (complete_[g]) continue;
      const DenseHnswSegment view = VS_TRY(segment(g));
      const auto points = VS_TRY(view.state->points(view.meta));
      view.state->codes(points, view.dense_blob);
    }
    pieces_out(pieces_.size(), [&](size_t t) {
      PieceState& st = state_[t];
      if (complete_[pieces_[t].graph]) return;
      switch (st.how) {
        case PieceState::kScanned: return;
        case PieceState::kNarrowed: st.kept = keep_before_last(std::move(st.scored)); return;
        case PieceState::kSummed: st.kept = scan(pieces_[t], st.sums.data()); return;
        case PieceState::kUntouched: st.kept = scan(pieces_[t], nullptr); return;
      }
    });
    NodeIdSet result;
    for (size_t t = 0; t < pieces_.size(); ++t) {
      if (complete_[pieces_[t].graph]) continue;
      auto& r = state_[t].kept;
      if (!r) return Err(std::move(r).error());
      for (uint64_t id : *r) {
        if (seen.insert(id).second) result.insert(id);
      }
    }
    return result;
  }

 private:
  static constexpr int kPending = 0, kProvisional = 1, kReady = 2, kNoPass = 3;
  struct Piece {
    size_t graph;
    size_t begin, end;  // point indexes
  };
  struct PieceState {
    enum How : uint8_t { kUntouched, kSummed, kNarrowed, kScanned } how = kUntouched;
    std::vector<int32_t> sums;   // kSummed: the code sums
    // kNarrowed: the points that may rank before the provisional threshold,
    // with their scores as the final threshold compares them.
    Result<std::vector<VectorHit>> scored = std::vector<VectorHit>{};
    Result<std::vector<uint64_t>> kept = std::vector<uint64_t>{};
  };

  Result<DenseHnswSegment> segment(size_t g) const { return s_.segments[graphs_[g].position]->dense_hnsw_segment(); }

  template <typename F>
  void pieces_out(size_t n, F&& fn) {
    if (light_) {
      for (size_t i = 0; i < n; ++i) fn(i);
    } else {
      fan_out(n, fn);
    }
  }

  // The points a bound kept lie scattered over the blob: their vectors are
  // asked for a few points ahead of their scores.
  static constexpr size_t kVerifyAhead = 6;
  void prefetch_vector(const DenseHnswSegment& view, std::span<const DenseHnswPoint> points,
                       std::span<const uint32_t> open, size_t o) const {
    if (o >= open.size() || open[o] >= points.size()) return;
    const uint64_t at = points[open[o]].vector_offset;
    const uint64_t bytes = s_.query.size() * sizeof(float);
    if (at > view.dense_blob.size() || view.dense_blob.size() - at < bytes) return;
    for (uint64_t b = 0; b < bytes; b += 64) __builtin_prefetch(view.dense_blob.data() + at + b);
  }

  // Whether a point with vector `v` may rank before a k-th hit of score
  // `t`, and if so its score as the threshold compares it.
  std::optional<float> threshold_score(std::span<const float> v, float t) const {
    if (std::isfinite(t)) {
      const DenseScoreEstimate e = dense_score_estimate(s_.metric, s_.query.data(), s_.query_norm, v.data(),
                                                        std::min(s_.query.size(), v.size()));
      if (double(e.score) + e.bound < double(t)) return std::nullopt;
    }
    float score = s_.score(v);
    if (s_.metric == DenseMetric::Cosine) score = (score + -1.0f) + 1.0f;
    return score;
  }

  // The points of `piece` that its codes and scores cannot rule out under
  // the provisional threshold, with their threshold scores.
  Result<std::vector<VectorHit>> narrow(const Piece& piece, const DenseCodes& codes) const {
    std::vector<uint32_t> open;
    codes.may_exceed(piece.begin, piece.end, s_.metric, cq_, provisional_, open);
    std::vector<VectorHit> out;
    VS_TRY(each_open_point(piece, open, [&](const DenseHnswPoint& p, std::span<const float> v) {
      // A score below the provisional threshold is below the final one.
      const std::optional<float> score = threshold_score(v, provisional_);
      if (score && !(*score < provisional_)) out.push_back({p.node_id, *score});
    }));
    return out;
  }

  Result<std::vector<uint64_t>> keep_before_last(Result<std::vector<VectorHit>> scored) const {
    if (!scored) return Err(std::move(scored).error());
    std::vector<uint64_t> out;
    for (const VectorHit& h : *scored) {
      if (score_before(h.score, h.node_id, last_.score, last_.node_id)) out.push_back(h.node_id);
    }
    return out;
  }

  // The node ids of the points `open` (of `piece`'s segment) that rank
  // before the k-th hit.
  Result<std::vector<uint64_t>> verify(const Piece& piece, std::span<const uint32_t> open) const {
    std::vector<uint64_t> out;
    VS_TRY(each_open_point(piece, open, [&](const DenseHnswPoint& p, std::span<const float> v) {
      const std::optional<float> score = threshold_score(v, last_.score);
      if (score && score_before(*score, p.node_id, last_.score, last_.node_id)) out.push_back(p.node_id);
    }));
    return out;
  }

  // `take(point, vector)` for each point of `open` (rows of `piece`'s
  // segment) inside the scope, in the order of `open`.
  template <typename Take>
  Result<void> each_open_point(const Piece& piece, std::span<const uint32_t> open, Take&& take) const {
    const DenseHnswSegment view = VS_TRY(segment(piece.graph));
    const auto points = VS_TRY(view.state->points(view.meta));
    for (size_t o = 0; o < open.size(); ++o) {
      prefetch_vector(view, points, open, o + kVerifyAhead);
      const DenseHnswPoint& p = points[open[o]];
      if (scope_ != nullptr && !scope_->contains(p.node_id)) continue;
      const auto v = VS_TRY(dense_vector_slice(view.dense_blob, p.vector_offset, s_.query.size()));
      take(p, v);
    }
    return {};
  }

  // The same over all of `piece`'s points; `sums`, when given, are its
  // code sums.
  Result<std::vector<uint64_t>> scan(const Piece& piece, const int32_t* sums) const {
    const DenseHnswSegment view = VS_TRY(segment(piece.graph));
    const auto points = VS_TRY(view.state->points(view.meta));
    const DenseCodes* codes = view.state->codes(points, view.dense_blob);
    if (codes != nullptr && codes->size() != points.size()) codes = nullptr;
    std::vector<uint32_t> open;
    const size_t end = std::min(piece.end, points.size());
    if (codes == nullptr) {
      for (size_t i = piece.begin; i < end; ++i) open.push_back(static_cast<uint32_t>(i));
    } else {
      // Most points are ruled out by their codes alone.
      codes->may_exceed(piece.begin, end, s_.metric, cq_, last_.score, open, sums);
    }
    return verify(piece, open);
  }

  const Search& s_;
  std::span<const GraphSegment> graphs_;
  const NodeIdSet* scope_;
  uint64_t first_ef_;
  const DenseCodes::Query cq_;
  std::vector<Piece> pieces_;
  std::vector<PieceState> state_;
  std::vector<const DenseCodes*> codes_;  // per graph segment; null: none usable
  bool light_ = false;
  std::atomic<int> phase_{kPending};
  // Written before phase_ turns to what reads them.
  float provisional_ = 0.0f;
  std::vector<uint8_t> complete_;
  VectorHit last_{};
};

std::atomic<DensePassOrder> pass_order{DensePassOrder::kConcurrent};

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

void set_dense_pass_order_for_tests(DensePassOrder order) { pass_order.store(order); }

// Adds a segment's tombstoned ids and all of its node ids to `set`.
Result<void> shadow_segment_nodes(const LoadedSegment& seg, NodeIdSet& set) {
  for (const auto& [id, mark] : seg.node_tombstones()) set.insert(id);
  const PayloadBytes meta = VS_TRY(seg.bytes(NodeMetadata));
  const auto layout = VS_TRY(parse_node_metadata_layout(meta));
  if (!layout) return {};
  const uint64_t rows = leading_count(meta);
  for (uint64_t row = 0; row < rows; ++row) set.insert(VS_TRY(node_metadata_id_at(meta, *layout, row)));
  return {};
}

namespace {

Result<Search> prepare_search(const SourceList& sources, const DenseSearchRequest& request) {
  Search s;
  s.query = *request.dense_query;
  s.query_norm = dense_norm(s.query);
  s.metric = sources.published->dense_vector->metric;
  VS_TRY(collect_vector_search_sources(sources, request.label_filter, "dense search", s));
  return s;
}

std::vector<GraphSegment> graph_segments(const Search& s) {
  std::vector<GraphSegment> graphs;
  for (size_t i = 0; i < s.segments.size(); ++i) {
    const LoadedSegment& seg = *s.segments[i];
    if (seg.dense_hnsw_state().header() && seg.dense_hnsw_usable()) {
      graphs.push_back({i, seg.dense_hnsw_state().header()->point_count});
    }
  }
  return graphs;
}

// A small scope, or one selective against the vectors there are, is
// scored directly.
bool scope_scored_directly(const Search& s, const NodeIdSet& scope) {
  uint64_t total = 0;
  for (const Memtable* m : s.memtables) {
    memtable_for_each_visible_node(*m, s.snapshot, [&](NodeId, const NodeRecord* r) {
      total += r != nullptr && r->dense_vector;
    });
  }
  for (const LoadedSegment* seg : s.segments) total += seg->dense_vector_count();
  return scope.size() < kScopeDirectLimit || scope.size() <= total / 20;
}

// What a search has so far: the ids that shadow the segments, the ids
// already scored and the hits, best first.
struct Candidates {
  NodeIdSet shadow;
  NodeIdSet seen;
  std::vector<VectorHit> hits;
};

// Memtables: every id they hold shadows the segments; their dense
// candidates are scored exactly.
Result<Candidates> memtable_candidates(const Search& s, const NodeIdSet* scope) {
  Candidates c;
  NodeIdSet active_live;
  const IdSet active_deleted = memtable_deleted_node_ids(*s.memtables[0], s.snapshot);
  c.shadow.insert(active_deleted.begin(), active_deleted.end());
  auto wanted = [&](const NodeRecord& r) {
    return r.dense_vector && label_filter_matches(*s.filter, r.labels) &&
           (scope == nullptr || scope->contains(r.id));
  };
  memtable_for_each_visible_node(*s.memtables[0], s.snapshot, [&](NodeId id, const NodeRecord* r) {
    c.shadow.insert(id);
    if (r == nullptr) return;
    active_live.insert(id);
    if (wanted(*r)) c.seen.insert(id);
  });
  for (size_t m = 1; m < s.memtables.size(); ++m) {
    const IdSet deleted = memtable_deleted_node_ids(*s.memtables[m], s.snapshot);
    c.shadow.insert(deleted.begin(), deleted.end());
    memtable_for_each_visible_node(*s.memtables[m], s.snapshot, [&](NodeId id, const NodeRecord* r) {
      c.shadow.insert(id);
      if (r == nullptr || active_deleted.contains(id) || active_live.contains(id)) return;
      if (wanted(*r)) c.seen.insert(id);
    });
  }
  c.hits = VS_TRY(score_dense_candidates(s, c.seen));
  return c;
}

// Segments without a usable graph are scanned exactly, each past the ids
// of the newer segments. Those ids are gathered only up to the last
// segment to scan: with a graph on every segment (the usual case) no
// segment's ids are listed at all.
Result<void> scan_graphless_segments(const Search& s, std::span<const GraphSegment> graphs, const NodeIdSet* scope,
                                     Candidates& c) {
  std::vector<uint8_t> scanned(s.segments.size(), 0);
  size_t g = 0;
  std::optional<size_t> last_scanned;
  for (size_t i = 0; i < s.segments.size(); ++i) {
    const bool has_graph = g < graphs.size() && graphs[g].position == i;
    if (has_graph) {
      ++g;
    } else if (s.segments[i]->dense_vector_count() > 0) {
      scanned[i] = 1;
      last_scanned = i;
    }
  }
  if (!last_scanned) return {};
  NodeIdSet skip = c.shadow;
  for (size_t i = 0; i <= *last_scanned; ++i) {
    if (scanned[i]) VS_TRY(scan_segment_dense_vectors(s, i, skip, scope, c.seen, c.hits));
    if (i < *last_scanned) VS_TRY(shadow_segment_nodes(*s.segments[i], skip));
  }
  sort_vector_hits(c.hits);
  return {};
}

// Where every segment the beam would not cover has balls on its codes, the
// threshold pass after the beam costs little and the beam only seeds its
// threshold: the narrow beam serves. (The pass reads every point of the
// clusters near the query whatever the threshold; a wider beam only adds
// distances.)
uint64_t first_beam(const Search& s, const DenseSearchRequest& request, uint64_t k,
                    std::span<const GraphSegment> graphs) {
  const uint64_t ef = std::max({request.ef_search.value_or(kDefaultEf), k, kMinEf});
  if (request.ef_search || s.metric == DenseMetric::Cosine) return ef;
  const uint64_t light_ef = std::max({k, kNarrowBeam, kMinEf});
  bool balls = light_ef < ef;
  for (const GraphSegment& g : graphs) {
    if (!balls) break;
    if (g.points <= light_ef) continue;
    const DenseCodes* c = graph_codes(s, g);
    balls = c != nullptr && c->has_balls();
  }
  return balls ? light_ef : ef;
}

// The graph iterations beside the threshold pass: beams over the graph
// segments (doubled while fewer than k hits were found), then, when some
// graph was not searched whole, the pass that makes the top k exact.
class GraphIterations {
 public:
  GraphIterations(const Search& s, std::span<const GraphSegment> graphs, const NodeIdSet* scope, uint64_t k,
                  uint64_t ef, Candidates& c)
      : s_(s), graphs_(graphs), scope_(scope), k_(k), ef_(ef), first_ef_(ef), c_(c), pass_(s, graphs, ef, scope),
        failed_(graphs.size(), 0) {}

  Result<void> run() {
    // The threshold pass starts on the pool while the graph iterations
    // find its threshold.
    pass_.find_codes();
    // Where the codes' own estimates cannot seed it, a light pass takes its
    // threshold from the beam over the largest segment alone: the k-th hit of a part of the data bounds the pass as
    // well as one over all of it would, since the pass reads the clusters
    // near the query in every segment either way, and the other segments'
    // beams would only add distances. Fewer than k hits there and every
    // segment is searched.
    if (pass_.light() && graphs_.size() > 1) {
      only_ = 0;
      for (size_t g = 1; g < graphs_.size(); ++g) {
        if (graphs_[g].points > graphs_[*only_].points) only_ = g;
      }
    }
    order_ = pass_order.load(std::memory_order_relaxed);
    // A light pass runs after the beam, against the final threshold.
    if (order_ == DensePassOrder::kConcurrent && pass_.light()) order_ = DensePassOrder::kPiecesLast;
    if (pass_.light() && VS_TRY(seed_from_codes())) {
      threshold_pass_ = true;
      complete_.assign(graphs_.size(), 0);
      pass_.publish(complete_, c_.hits[k_ - 1]);
      pass_.start();
      return finish_pass();
    }
    Result<void> iterated;
    auto iterate_and_publish = [&] {
      iterated = iterate();
      if (iterated && threshold_pass_) {
        pass_.publish(complete_, c_.hits[k_ - 1]);
      } else {
        pass_.publish_none();
      }
    };
    switch (order_) {
      case DensePassOrder::kConcurrent:
        shared_cpu_pool().join([&] { pass_.start(); }, iterate_and_publish);
        break;
      case DensePassOrder::kPiecesFirst:
        pass_.start();
        iterate_and_publish();
        break;
      case DensePassOrder::kAfterProvisional:
      case DensePassOrder::kPiecesLast:
        iterate_and_publish();
        if (!pass_started_) pass_.start();
        break;
    }
    VS_TRY(std::move(iterated));
    return finish_pass();
  }

 private:
  Result<void> finish_pass() {
    if (threshold_pass_) {
      const NodeIdSet extra = VS_TRY(pass_.finish(c_.seen));
      std::vector<VectorHit> more = VS_TRY(score_dense_candidates(s_, extra));
      c_.hits.insert(c_.hits.end(), more.begin(), more.end());
      sort_vector_hits(c_.hits);
    }
    return {};
  }

  // A light pass over centred codes may take its threshold from the codes
  // instead of a beam: the points they put nearest the query in every
  // segment are scored (as any candidate is, through the newest version
  // the sources hold), and the k-th of all hits so far bounds the pass as
  // a beam's would. False when some segment's codes give no estimates or
  // fewer than k hits came of them; the beams then run as before, past
  // the ids scored here.
  Result<bool> seed_from_codes() {
    struct Near {
      float estimate;
      uint64_t id;
    };
    std::vector<Near> near;
    std::vector<DenseCodes::Estimate> found;
    const size_t want = k_ + kSeedSpare;
    for (size_t g = 0; g < graphs_.size(); ++g) {
      const DenseCodes* codes = pass_.codes_of(g);
      const Result<DenseHnswSegment> view = s_.segments[graphs_[g].position]->dense_hnsw_segment();
      if (codes == nullptr || !view) return false;
      const Result<std::span<const DenseHnswPoint>> points = view->state->points(view->meta);
      if (!points) return false;
      found.clear();
      codes->nearest_estimates(pass_.code_query(), want, found);
      if (found.empty()) return false;
      for (const DenseCodes::Estimate& e : found) {
        if (e.point >= points->size()) return false;
        const uint64_t id = (*points)[e.point].node_id;
        if (scope_ == nullptr || scope_->contains(id)) near.push_back({e.score, id});
      }
    }
    const size_t n = std::min(want, near.size());
    std::partial_sort(near.begin(), near.begin() + n, near.end(),
                      [](const Near& a, const Near& b) { return a.estimate > b.estimate; });
    NodeIdSet fresh;
    for (size_t i = 0; i < n; ++i) {
      if (c_.seen.insert(near[i].id).second) fresh.insert(near[i].id);
    }
    std::vector<VectorHit> more = VS_TRY(score_dense_candidates(s_, fresh));
    c_.hits.insert(c_.hits.end(), more.begin(), more.end());
    sort_vector_hits(c_.hits);
    return c_.hits.size() >= k_;
  }

  Result<void> iterate() {
    // A narrow first beam gives the pass a provisional threshold early.
    const uint64_t narrow = std::max(k_, kNarrowBeam);
    if (!pass_.empty() && !pass_.light() && narrow < ef_) {
      VS_TRY(search_graphs(narrow));
      if (c_.hits.size() >= k_) {
        pass_.publish_provisional(c_.hits[k_ - 1].score);
        if (order_ == DensePassOrder::kAfterProvisional) {
          pass_.start();
          pass_started_ = true;
        }
      }
    }
    for (;;) {
      VS_TRY(search_graphs(ef_));
      complete_.assign(graphs_.size(), 0);
      for (size_t g = 0; g < graphs_.size(); ++g) {
        complete_[g] = failed_[g] || graphs_[g].points == 0 || (ef_ >= graphs_[g].points && !left_to_pass(g));
      }
      if (std::all_of(complete_.begin(), complete_.end(), [](uint8_t c) { return c != 0; })) return {};
      if (c_.hits.size() < k_ && only_) {
        only_.reset();
        continue;
      }
      if (c_.hits.size() < k_) {
        if (ef_ == UINT64_MAX || ef_ == 0) return {};
        ef_ = ef_ >= (uint64_t{1} << 63) ? UINT64_MAX : ef_ * 2;
        continue;
      }
      threshold_pass_ = true;
      return {};
    }
  }

  // Whether segment g's beam is left out while one segment seeds a light
  // pass. Segments that every beam covers whole are still searched: the
  // pass has no pieces of them.
  bool left_to_pass(size_t g) const { return only_ && g != *only_ && graphs_[g].points > first_ef_; }

  // One beam over every graph segment whose graph has not failed in this
  // search; the new candidates are scored into the hits. A segment whose
  // search fails is scanned exactly instead and counts as complete from
  // then on.
  Result<void> search_graphs(uint64_t beam) {
    std::vector<Result<std::vector<VectorHit>>> found(graphs_.size(), std::vector<VectorHit>{});
    auto search_one = [&](size_t g) {
      const uint64_t want = std::min(beam, graphs_[g].points);
      if (want == 0 || failed_[g] || left_to_pass(g)) return;
      const Result<DenseHnswSegment> segment = s_.segments[graphs_[g].position]->dense_hnsw_segment();
      found[g] = segment ? search_dense_hnsw(*segment, s_.query, want, want, scope_)
                         : Result<std::vector<VectorHit>>(Err(segment.error()));
    };
    // The narrow beams of a light search take less than handing them to
    // the pool.
    if (pass_.light()) {
      for (size_t g = 0; g < graphs_.size(); ++g) search_one(g);
    } else {
      fan_out(graphs_.size(), search_one);
    }
    NodeIdSet fresh;
    for (size_t g = 0; g < graphs_.size(); ++g) {
      if (found[g]) {
        for (const VectorHit& h : *found[g]) {
          if (c_.seen.insert(h.node_id).second) fresh.insert(h.node_id);
        }
        continue;
      }
      // The graph retired itself; this segment is scanned exactly now and
      // in every later search.
      failed_[g] = 1;
      NodeIdSet skip = c_.shadow;
      for (size_t newer = 0; newer < graphs_[g].position; ++newer) {
        VS_TRY(shadow_segment_nodes(*s_.segments[newer], skip));
      }
      VS_TRY(scan_segment_dense_vectors(s_, graphs_[g].position, skip, scope_, c_.seen, c_.hits));
      sort_vector_hits(c_.hits);
    }
    if (!fresh.empty()) {
      std::vector<VectorHit> more = VS_TRY(score_dense_candidates(s_, fresh));
      c_.hits.insert(c_.hits.end(), more.begin(), more.end());
      sort_vector_hits(c_.hits);
    }
    return {};
  }

  const Search& s_;
  std::span<const GraphSegment> graphs_;
  const NodeIdSet* scope_;
  const uint64_t k_;
  uint64_t ef_;
  const uint64_t first_ef_;
  Candidates& c_;
  ThresholdPass pass_;
  DensePassOrder order_ = DensePassOrder::kConcurrent;
  bool pass_started_ = false;
  bool threshold_pass_ = false;
  // The one graph segment whose beam seeds a light pass; none: all.
  std::optional<size_t> only_;
  std::vector<uint8_t> complete_;
  std::vector<uint8_t> failed_;
};

}  // namespace

Result<std::vector<VectorHit>> dense_search_sources(const ReadView& view,
                                                    const DenseSearchRequest& request, uint64_t k,
                                                    const NodeIdSet* scope) {
  if (!request.dense_query) {
    return Err(EngineError::invalid_operation("vector_search(mode=\"dense\") requires dense_query"));
  }
  if (k == 0) return std::vector<VectorHit>{};
  const SourceList& sources = *view.sources;
  VS_TRY(check_request(sources, request));
  const Search s = VS_TRY(prepare_search(sources, request));
  const std::vector<GraphSegment> graphs = graph_segments(s);
  if (scope != nullptr && scope_scored_directly(s, *scope)) {
    std::vector<VectorHit> hits = VS_TRY(score_dense_candidates(s, *scope));
    if (hits.size() > k) hits.resize(k);
    return hits;
  }
  Candidates c = VS_TRY(memtable_candidates(s, scope));
  VS_TRY(scan_graphless_segments(s, graphs, scope, c));
  if (!c.seen.empty() || !graphs.empty()) {
    GraphIterations iterations(s, graphs, scope, k, first_beam(s, request, k, graphs), c);
    VS_TRY(iterations.run());
  }
  if (c.hits.size() > k) c.hits.resize(k);
  return std::move(c.hits);
}

}  // namespace velstrand
