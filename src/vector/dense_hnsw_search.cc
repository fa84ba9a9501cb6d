// search_dense_hnsw: point records (loaded once per reader), the exact scan
// when the beam would cover the whole segment, otherwise the greedy descent
// from the entry point to level 1 and the beam search on level 0 (with the
// two-hop step past filtered-out points), then the result list. Every fault
// met after the records loaded retires the graph.
#include "vector/dense_hnsw_search.h"

#include <algorithm>

#include <fmt/format.h>

#include "vector/dense_distance.h"
#include "vector/dense_hnsw_select.h"

namespace velstrand {

// Keeps what searches of one segment share in DenseHnswState and does each search in a Searcher of
// its own, which holds the visited bits and both heaps. The order of steps matters:
// search_dense_hnsw tests the flag, then loads the points, then builds the Searcher, whose
// constructor uses the vector spacing worked out by that load. Smaller distances are better
// throughout, and they become scores, where larger is better, just as hits are produced. Faults
// travel up as Results to one disable call at the end, apart from load faults, which points()
// handles itself.
DenseHnswState::DenseHnswState(std::optional<DenseHnswHeader> header,
                               std::function<void(const std::string&)> on_disable)
    : header_(header), on_disable_(std::move(on_disable)), usable_(header.has_value()) {}

// The flag falls before the callback runs, so a search starting meanwhile already sees the graph
// as retired. The callback can run more than once, because searches under way at that moment may
// each meet a fault.
void DenseHnswState::disable(const std::string& reason) const {
  usable_.store(false, std::memory_order_release);
  if (on_disable_) on_disable_(reason);
}

// Concurrent first callers wait at the once-guard, so the returned span covers a vector that no
// longer changes and lives as long as this state. Later calls do not look at their `meta`.
Result<std::span<const DenseHnswPoint>> DenseHnswState::points(std::span<const uint8_t> meta) const {
  std::call_once(once_, [&] {
    const uint64_t n = header_ ? header_->point_count : 0;
    std::vector<DenseHnswPoint> out;
    // Grows with what the file holds, not with the stored count.
    for (uint64_t i = 0; i < n; ++i) {
      auto p = read_dense_hnsw_point(meta, i);
      if (!p) {
        // Returning here leaves points_ empty and spacing_ unset. The stored text makes this call
        // and later ones fail below, outside the guard.
        load_error_ = p.error().to_string();
        return;
      }
      out.push_back(*p);
    }
    if (!out.empty()) {
      // Offsets 0, 512, 1024 give first 0 and stride 512; 0, 512, 1536 leave the spacing absent,
      // as do two equal offsets. A single point counts as even with stride 0.
      const uint64_t first = out[0].vector_offset;
      const uint64_t stride = out.size() > 1 ? out[1].vector_offset - first : 0;
      bool even = out.size() > 1 ? out[1].vector_offset > first : true;
      for (size_t i = 1; even && i < out.size(); ++i) {
        even = out[i].vector_offset - out[i - 1].vector_offset == stride;
      }
      if (even) spacing_ = VectorSpacing{first, stride};
    }
    points_ = std::move(out);
  });
  if (load_error_) {
    disable(*load_error_);
    return Err(EngineError::corrupt_record(*load_error_));
  }
  return std::span<const DenseHnswPoint>(points_);
}

// The outcome of the first call is kept, null included, so the arguments of later calls have no
// effect.
const DenseCodes* DenseHnswState::codes(std::span<const DenseHnswPoint> points,
                                        std::span<const uint8_t> dense_blob) const {
  std::call_once(codes_once_, [&] {
    if (!header_ || points.size() != header_->point_count) return;
    std::vector<std::span<const float>> vectors;
    vectors.reserve(points.size());
    for (const DenseHnswPoint& p : points) {
      auto v = dense_vector_slice(dense_blob, p.vector_offset, header_->dimension);
      if (!v) return;
      vectors.push_back(*v);
    }
    codes_ = DenseCodes::build(vectors, header_->dimension, header_->metric);
  });
  return codes_ ? &*codes_ : nullptr;
}

namespace {

using Cand = std::pair<uint32_t, float>;
// The standard heap keeps its greatest element in front, so ordering farther pairs as smaller puts
// the nearest candidate there.
struct FartherFirst {
  bool operator()(const Cand& a, const Cand& b) const { return nearer(b, a); }
};
// The reverse order: the front is the farthest result held, the one to evict next.
struct NearerFirst {
  bool operator()(const Cand& a, const Cand& b) const { return nearer(a, b); }
};

EngineError index_out_of_range(uint64_t i, uint64_t len) {
  return EngineError::corrupt_record(
      fmt::format("dense HNSW point index {} out of range for cache length {}", i, len));
}

// Turns a distance back into a score: a cosine distance of 0.25 scores 0.75, and a dot product of
// 5, held as distance -5, scores 5.
float score_of(DenseMetric metric, float d) { return metric == DenseMetric::Cosine ? 1.0f - d : -d; }

// Built for one query and used by one thread. It keeps references to the segment and header and a
// view of the points, so these must outlive it.
class Searcher {
 public:
  Searcher(const DenseHnswSegment& seg, const DenseHnswHeader& h, std::span<const DenseHnswPoint> points,
           std::span<const float> query, const absl::flat_hash_set<uint64_t>* allowed)
      : seg_(seg), h_(h), points_(points), query_(query), allowed_(allowed),
        n_(std::min<size_t>(query.size(), h.dimension)) {
    if (h.metric == DenseMetric::Cosine) q_norm_ = dense_norm(query.first(n_));
    // Evenly spaced vectors are found without their point records once
    // the whole span is known to lie, aligned, inside the blob.
    const auto& sp = seg.state->vector_spacing();
    if (sp && !points.empty() && sp->stride % alignof(float) == 0) {
      // Checking the first and last vectors is enough: a stride that is a multiple of the float
      // alignment keeps those between them aligned and inside the blob. The overflow tests also
      // rule out offsets that wrapped around yet still showed a constant difference.
      const uint64_t last = points.size() - 1;
      uint64_t end = 0;
      const bool fits = !__builtin_mul_overflow(last, sp->stride, &end) &&
                        !__builtin_add_overflow(end, sp->first, &end) &&
                        dense_vector_slice(seg.dense_blob, end, h.dimension).has_value() &&
                        dense_vector_slice(seg.dense_blob, sp->first, h.dimension).has_value();
      if (fits) {
        spaced_ = seg.dense_blob.data() + sp->first;
        spacing_ = sp->stride;
      }
    }
  }

  // The vector of point `i` (i < point count).
  Result<const float*> vector_of(uint64_t i) const {
    // With a stride of 512, point 3 lies 1536 bytes past point 0, and no point record is touched.
    if (spaced_ != nullptr) return reinterpret_cast<const float*>(spaced_ + i * spacing_);
    auto v = dense_vector_slice(seg_.dense_blob, points_[i].vector_offset, h_.dimension);
    if (!v) return Err(std::move(v).error());
    return v->data();
  }

  // Asks for the vector of point `i` (i < point count) ahead of its use.
  void prefetch(uint64_t i) const {
    if (spaced_ == nullptr) return;
    const uint8_t* p = spaced_ + i * spacing_;
    // One request per 64 bytes: 32 floats take 128 bytes, so two requests, at 0 and 64.
    for (size_t b = 0; b < 4 * n_; b += 64) __builtin_prefetch(p + b);
  }

  // Smaller is nearer for each metric: the squared distance for Euclidean, the negated dot
  // product, or one minus the cosine.
  Result<float> distance(uint64_t i) const {
    if (i >= points_.size()) return Err(index_out_of_range(i, points_.size()));
    const float* v = VS_TRY(vector_of(i));
    switch (h_.metric) {
      case DenseMetric::Euclidean: return dense_fast_l2sq(query_.data(), v, n_);
      case DenseMetric::DotProduct: return -dense_fast_dot(query_.data(), v, n_);
      case DenseMetric::Cosine: break;
    }
    float dot = 0, sq = 0;
    dense_fast_dot_norm(query_.data(), v, n_, &dot, &sq);
    const float t = q_norm_ * std::sqrt(sq);
    // A zero vector on either side has no direction; distance 1, which is score 0, avoids dividing
    // by zero.
    return t == 0.0f ? 1.0f : 1.0f - dot / t;
  }

  bool offered(uint64_t i) const { return allowed_ == nullptr || allowed_->contains(points_[i].node_id); }

  // Neighbour j of list `l`, checked against the point count.
  Result<uint32_t> neighbor(const NeighborList& l, uint64_t j) const {
    const uint32_t r = VS_TRY(read_neighbor_entry(seg_.graph, l, j));
    // Callers index points_ and visited_ with this number, so the range test has to come first.
    // The error text depends on whether a filter was given.
    if (r >= h_.point_count) {
      if (allowed_ != nullptr) return Err(index_out_of_range(r, points_.size()));
      return Err(EngineError::corrupt_record(
          fmt::format("dense HNSW neighbor {} out of range for {} points", r, h_.point_count)));
    }
    return r;
  }

  Result<NeighborList> list(uint32_t i, uint64_t level) const {
    if (i >= points_.size()) return Err(index_out_of_range(i, points_.size()));
    return read_neighbor_list(seg_.graph, points_[i].graph_offset, points_[i].level, level);
  }

  Result<std::vector<VectorHit>> exact(uint64_t k) const {
    std::vector<VectorHit> hits;
    for (uint64_t i = 0; i < points_.size(); ++i) {
      // The filter is tested before the distance, so vectors of excluded points are not read.
      if (!offered(i)) continue;
      hits.push_back({points_[i].node_id, score_of(h_.metric, VS_TRY(distance(i)))});
    }
    sort_vector_hits(hits);
    if (hits.size() > k) hits.resize(k);
    return hits;
  }

  Result<std::vector<VectorHit>> graph(uint64_t k, uint64_t ef) {
    uint32_t c = h_.entry_point;
    if (c >= points_.size()) return Err(index_out_of_range(c, points_.size()));
    float dc = VS_TRY(distance(c));
    // On the upper levels a single point is tracked. The loop ends before level 0, and is skipped
    // when max_level is 0.
    for (uint64_t level = h_.max_level; level >= 1; --level) {
      for (bool changed = true; changed;) {
        changed = false;
        const NeighborList l = VS_TRY(list(c, level));
        uint32_t best = c;
        for (uint64_t j = 0; j < l.count; ++j) {
          const uint32_t r = VS_TRY(neighbor(l, j));
          const float dr = VS_TRY(distance(r));
          // The whole list is scanned before moving, since `l` belongs to `c`. A move needs a
          // strictly smaller distance, so the descent cannot circle among equally distant points.
          if (dr < dc) dc = dr, best = r;
        }
        if (best != c) c = best, changed = true;
      }
    }

    // Marks a point and files it: as a result when the filter offers it
    // (true), as a candidate otherwise.
    auto reach = [&](uint32_t r) -> Result<bool> {
      // Marking on first sight keeps a point that appears in several lists from being scored or
      // filed twice.
      mark(r);
      const float d = VS_TRY(distance(r));
      if (!offered(r)) {
        // A filtered-out point is queued whatever its distance, so the walk can pass through it to
        // matches beyond.
        push_candidate({r, d});
        return false;
      }
      offer({r, d}, ef);
      return true;
    };
    // One bit per point, rounded up to whole words: 65 points need two.
    visited_.assign((h_.point_count + 63) / 64, 0);
    mark(c);
    push_candidate({c, dc});
    if (offered(c)) results_.push_back({c, dc});
    while (!candidates_.empty()) {
      std::pop_heap(candidates_.begin(), candidates_.end(), FartherFirst{});
      const Cand x = candidates_.back();
      candidates_.pop_back();
      // Without a filter, candidates are also results until ef is reached, so a candidate farther
      // than the worst result means the beam is full. With a filter, queued points may be missing
      // from the results, so the size has to be tested as well.
      if (allowed_ == nullptr) {
        if (results_.empty() || x.second > results_.front().second) break;
      } else if (results_.size() >= ef && x.second > results_.front().second) {
        break;
      }
      const NeighborList l = VS_TRY(list(x.first, 0));
      // A first pass over the list requests the unvisited vectors, so that they can be on their
      // way when the second pass computes distances.
      for (uint64_t j = 0; j < l.count; ++j) {
        const uint32_t r = VS_TRY(neighbor(l, j));
        if (!is_marked(r)) prefetch(r);
      }
      for (uint64_t j = 0; j < l.count; ++j) {
        const uint32_t r = VS_TRY(neighbor(l, j));
        if (is_marked(r) || VS_TRY(reach(r))) continue;
        // A filtered-out point costs no result slot; its neighbours are
        // examined at once, so matches two hops away are still reached.
        const NeighborList l2 = VS_TRY(list(r, 0));
        for (uint64_t j2 = 0; j2 < l2.count; ++j2) {
          const uint32_t r2 = VS_TRY(neighbor(l2, j2));
          // The answer is dropped on purpose: looking ahead stops at two hops, and an excluded r2
          // is expanded later if it is popped from the candidates.
          if (!is_marked(r2)) VS_TRY(reach(r2));
        }
      }
    }

    struct Found {
      float d;
      uint64_t node;
    };
    std::vector<Found> found;
    found.reserve(results_.size());
    for (const Cand& x : results_) found.push_back({x.second, points_[x.first].node_id});
    // The heap is not in sorted order, so the results are sorted before the cut to k. Equal
    // distances are ordered by node id, which makes the cut repeatable.
    std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
      const int64_t ka = distance_order_key(a.d), kb = distance_order_key(b.d);
      return ka != kb ? ka < kb : a.node < b.node;
    });
    if (found.size() > k) found.resize(k);
    std::vector<VectorHit> hits;
    hits.reserve(found.size());
    for (const Found& f : found) hits.push_back({f.node, score_of(h_.metric, f.d)});
    return hits;
  }

 private:
  // Point 70 is bit 6 of word 1.
  void mark(uint32_t i) { visited_[i / 64] |= uint64_t{1} << (i % 64); }
  bool is_marked(uint32_t i) const { return (visited_[i / 64] >> (i % 64)) & 1; }
  void push_candidate(Cand c) {
    candidates_.push_back(c);
    std::push_heap(candidates_.begin(), candidates_.end(), FartherFirst{});
  }
  void offer(Cand c, uint64_t ef) {
    // Once ef results are held, a point no nearer than the worst of them is neither kept nor
    // queued, which bounds the walk.
    if (results_.size() < ef || results_.front().second > c.second) {
      push_candidate(c);
      results_.push_back(c);
      std::push_heap(results_.begin(), results_.end(), NearerFirst{});
      if (results_.size() > ef) {
        std::pop_heap(results_.begin(), results_.end(), NearerFirst{});
        results_.pop_back();
      }
    }
  }

  const DenseHnswSegment& seg_;
  const DenseHnswHeader& h_;
  std::span<const DenseHnswPoint> points_;
  std::span<const float> query_;
  const absl::flat_hash_set<uint64_t>* allowed_;
  // Number of floats compared: the shorter of the query and the stored dimension.
  size_t n_;
  const uint8_t* spaced_ = nullptr;  // vector of point 0 when evenly spaced
  uint64_t spacing_ = 0;
  float q_norm_ = 0.0f;
  std::vector<uint64_t> visited_;
  std::vector<Cand> candidates_, results_;
};

}  // namespace

Result<std::vector<VectorHit>> search_dense_hnsw(const DenseHnswSegment& seg,
                                                 std::span<const float> query, uint64_t ef,
                                                 uint64_t k,
                                                 const absl::flat_hash_set<uint64_t>* allowed) {
  const DenseHnswState& state = *seg.state;
  if (!state.header() || !state.usable()) return std::vector<VectorHit>{};
  const DenseHnswHeader& h = *state.header();
  const std::span<const DenseHnswPoint> points = VS_TRY(state.points(seg.meta));
  // Errors inside the lambda come back to one place, so a failing search retires the graph once.
  // Loading the points stays outside because points() has already retired the graph when it fails.
  auto run = [&]() -> Result<std::vector<VectorHit>> {
    if (h.point_count == 0) return std::vector<VectorHit>{};
    if (points.size() != h.point_count) {
      return Err(EngineError::corrupt_record(fmt::format(
          "dense HNSW point cache length {} does not match header count {}", points.size(), h.point_count)));
    }
    const uint64_t k2 = std::min(k, h.point_count);
    // The beam must be at least as wide as the number of hits wanted. With k 10 and ef 50, a
    // segment of 40 points is scanned exactly, and one of 1000 is searched with a beam of 50.
    const uint64_t wide = std::max(ef, k2);
    Searcher s(seg, h, points, query, allowed);
    if (wide >= h.point_count) return s.exact(k2);
    return s.graph(k2, std::min(h.point_count, wide));
  };
  auto hits = run();
  if (!hits) state.disable(hits.error().to_string());
  return hits;
}

}  // namespace velstrand
