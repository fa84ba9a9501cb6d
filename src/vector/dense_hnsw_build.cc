// build_dense_hnsw, in order:
//   1. order the points by node id, copy their vectors into one array and
//      compute their norms and levels;
//   2. point 0 is the first entry point; points 1 .. n-1 are inserted in
//      batches (a batch grows with the graph: an eighth of what is already
//      in it, 1 to 1024 points). For each point of a batch, in parallel and
//      reading the graph only: greedy descent from the entry point down to
//      the point's top level, then on each of its levels a beam search of
//      width ef_construction and the neighbour selection;
//   3. the batch's links, in parallel per target list: each new point's own
//      lists are its selections; each selected neighbour gains the new
//      points that chose it (in point order) and is cut back to its limit;
//   4. the entry point moves to the first point of the batch above the top;
//   5. the lists and point records are assembled into the index.
#include "vector/dense_hnsw_build.h"

#include <algorithm>
#include <numeric>
#include <queue>

#include <fmt/format.h>

#include "util/cpu_pool.h"
#include "util/parallel.h"
#include "vector/dense_distance.h"

namespace velstrand {
namespace {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
constexpr size_t kMaxBatch = 1024;

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

using Cand = std::pair<uint32_t, float>;  // point index, distance

// Min-heap order (nearest on top) and max-heap order (farthest on top,
// the higher index winning ties).
struct FartherFirst {
  bool operator()(const Cand& a, const Cand& b) const { return nearer(b, a); }
};
struct NearerFirst {
  bool operator()(const Cand& a, const Cand& b) const { return nearer(a, b); }
};

class Graph {
 public:
  Graph(size_t n, size_t dim, DenseMetric metric, uint16_t m)
      : n_(n), dim_(dim), metric_(metric), cap0_(std::max<size_t>(2 * size_t{m}, 1)),
        capu_(std::max<size_t>(m, 1)), vecs_(n * dim), norms_(n), level_(n), l0_(n * cap0_),
        l0n_(n), upper_base_(n) {}

  size_t size() const { return n_; }
  size_t limit(size_t level) const { return level == 0 ? cap0_ : capu_; }
  float* vec(size_t i) { return vecs_.data() + i * dim_; }
  const float* vec(size_t i) const { return vecs_.data() + i * dim_; }
  float& norm(size_t i) { return norms_[i]; }
  uint16_t& level(size_t i) { return level_[i]; }
  uint16_t level(size_t i) const { return level_[i]; }

  void allocate_upper() {
    size_t total = 0;
    for (size_t i = 0; i < n_; ++i) {
      upper_base_[i] = total;
      total += level_[i];
    }
    upper_.assign(total, {});
  }

  float dist(size_t a, size_t b) const {
    return dense_distance(metric_, vec(a), norms_[a], vec(b), norms_[b], dim_);
  }

  std::span<const uint32_t> list(size_t i, size_t level) const {
    if (level == 0) return {l0_.data() + i * cap0_, l0n_[i]};
    const auto& l = upper_[upper_base_[i] + level - 1];
    return {l.data(), l.size()};
  }

  void set_list(size_t i, size_t level, std::span<const uint32_t> values) {
    if (level == 0) {
      std::copy(values.begin(), values.end(), l0_.begin() + i * cap0_);
      l0n_[i] = static_cast<uint32_t>(values.size());
    } else {
      upper_[upper_base_[i] + level - 1].assign(values.begin(), values.end());
    }
  }

 private:
  size_t n_, dim_;
  DenseMetric metric_;
  size_t cap0_, capu_;
  std::vector<float> vecs_;
  std::vector<float> norms_;
  std::vector<uint16_t> level_;
  std::vector<uint32_t> l0_;
  std::vector<uint32_t> l0n_;
  std::vector<size_t> upper_base_;
  std::vector<std::vector<uint32_t>> upper_;
};

struct Scratch {
  std::vector<uint32_t> visited;
  uint32_t stamp = 0;
  std::vector<Cand> candidates, results;

  void next_stamp(size_t n) {
    if (visited.size() != n) visited.assign(n, 0), stamp = 0;
    if (++stamp == 0) {
      std::fill(visited.begin(), visited.end(), 0);
      stamp = 1;
    }
  }
};

// One new point's selections, level 0 first (up to min(its level, top)).
struct Insertion {
  std::vector<std::vector<uint32_t>> selected;
};

void beam_search(const Graph& g, uint32_t q, uint32_t entry, size_t level, size_t ef, Scratch& s,
                 std::vector<Cand>& out) {
  s.next_stamp(g.size());
  s.candidates.clear();
  s.results.clear();
  const float d0 = g.dist(q, entry);
  s.visited[entry] = s.stamp;
  s.candidates.push_back({entry, d0});
  s.results.push_back({entry, d0});
  while (!s.candidates.empty()) {
    std::pop_heap(s.candidates.begin(), s.candidates.end(), FartherFirst{});
    const Cand x = s.candidates.back();
    s.candidates.pop_back();
    if (x.second > s.results.front().second) break;
    for (uint32_t r : g.list(x.first, level)) {
      if (s.visited[r] == s.stamp) continue;
      s.visited[r] = s.stamp;
      const float dr = g.dist(q, r);
      if (s.results.size() < ef || s.results.front().second > dr) {
        s.candidates.push_back({r, dr});
        std::push_heap(s.candidates.begin(), s.candidates.end(), FartherFirst{});
        s.results.push_back({r, dr});
        std::push_heap(s.results.begin(), s.results.end(), NearerFirst{});
        if (s.results.size() > ef) {
          std::pop_heap(s.results.begin(), s.results.end(), NearerFirst{});
          s.results.pop_back();
        }
      }
    }
  }
  out.assign(s.results.begin(), s.results.end());
}

Insertion insert_point(const Graph& g, uint32_t q, uint32_t entry, uint16_t top, size_t ef, Scratch& s) {
  Insertion ins;
  const uint16_t l = g.level(q);
  uint32_t c = entry;
  float dc = g.dist(q, c);
  for (size_t level = top; level > l; --level) {
    for (bool changed = true; changed;) {
      changed = false;
      for (uint32_t r : g.list(c, level)) {
        const float dr = g.dist(q, r);
        if (dr < dc) dc = dr, c = r, changed = true;
      }
    }
  }
  const size_t start = std::min<size_t>(l, top);
  ins.selected.resize(start + 1);
  std::vector<Cand> found;
  for (size_t level = start + 1; level-- > 0;) {
    beam_search(g, q, c, level, ef, s, found);
    select_neighbors(found, g.limit(level), [&](uint32_t a, uint32_t b) { return g.dist(a, b); });
    auto& sel = ins.selected[level];
    for (const Cand& x : found) sel.push_back(x.first);
    if (!sel.empty()) c = sel.front();
  }
  return ins;
}

// A reverse link: `target` at `level` gains `source`.
struct Link {
  uint32_t level;
  uint32_t target;
  uint32_t source;
};

void apply_links(Graph& g, std::span<const uint32_t> batch, std::vector<Insertion>& ins) {
  std::vector<Link> links;
  for (size_t b = 0; b < batch.size(); ++b) {
    for (size_t level = 0; level < ins[b].selected.size(); ++level) {
      for (uint32_t t : ins[b].selected[level]) links.push_back({uint32_t(level), t, batch[b]});
    }
  }
  std::stable_sort(links.begin(), links.end(), [](const Link& a, const Link& b) {
    return a.level != b.level ? a.level < b.level : a.target < b.target;
  });
  std::vector<size_t> group_starts;
  for (size_t i = 0; i < links.size(); ++i) {
    if (i == 0 || links[i].level != links[i - 1].level || links[i].target != links[i - 1].target) {
      group_starts.push_back(i);
    }
  }
  group_starts.push_back(links.size());

  // New points' own lists and the targets' lists are disjoint: the batch
  // never selects its own points.
  par::for_each_index(size_t{0}, batch.size(), [&](size_t b) {
    for (size_t level = 0; level < ins[b].selected.size(); ++level) {
      g.set_list(batch[b], level, ins[b].selected[level]);
    }
  });
  par::for_each_index(size_t{0}, group_starts.size() - 1, [&](size_t k) {
    const Link& first = links[group_starts[k]];
    const uint32_t t = first.target;
    const size_t level = first.level;
    const auto current = g.list(t, level);
    std::vector<uint32_t> merged(current.begin(), current.end());
    for (size_t i = group_starts[k]; i < group_starts[k + 1]; ++i) {
      if (std::find(merged.begin(), merged.end(), links[i].source) == merged.end()) {
        merged.push_back(links[i].source);
      }
    }
    if (merged.size() > g.limit(level)) {
      std::vector<Cand> c;
      c.reserve(merged.size());
      for (uint32_t r : merged) c.push_back({r, g.dist(t, r)});
      select_neighbors(c, g.limit(level), [&](uint32_t a, uint32_t b) { return g.dist(a, b); });
      merged.clear();
      for (const Cand& x : c) merged.push_back(x.first);
    }
    g.set_list(t, level, merged);
  });
}

}  // namespace

uint16_t dense_hnsw_level(uint64_t p, uint16_t m) {
  const uint64_t big_m = std::max<uint16_t>(m, 2);
  uint16_t level = 0;
  uint64_t h = mix(p + kGolden);
  while (level < kDenseHnswMaxLevel && big_m * (h & 0xFFFF) < 65536) {
    ++level;
    h = mix((std::rotl(p, level) ^ h) + kGolden);
  }
  return level;
}

Result<std::optional<DenseHnswIndex>> build_dense_hnsw(std::span<const DenseHnswInputPoint> input,
                                                       const std::optional<DenseVectorConfig>& config) {
  if (!config || input.empty()) return std::optional<DenseHnswIndex>{};
  if (input.size() > UINT32_MAX) {
    return Err(EngineError::invalid_operation(
        "dense HNSW currently supports at most u32::MAX points per segment"));
  }
  const uint16_t m = config->hnsw.m;
  if (m > 32767) {
    return Err(EngineError::invalid_operation(
        fmt::format("dense HNSW m {} exceeds the largest supported m 32767", m)));
  }
  const size_t n = input.size();
  const size_t dim = config->dimension;
  std::vector<uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(),
            [&](uint32_t a, uint32_t b) { return input[a].node_id < input[b].node_id; });

  Graph g(n, dim, config->metric, m);
  for (size_t i = 0; i < n; ++i) {
    const DenseHnswInputPoint& p = input[order[i]];
    const size_t k = std::min(dim, p.vector.size());
    std::copy_n(p.vector.begin(), k, g.vec(i));  // a short vector reads as zero-padded
    g.norm(i) = dense_norm(p.vector.first(k));
    g.level(i) = dense_hnsw_level(p.node_id, m);
  }
  g.allocate_upper();

  const size_t ef = std::max<size_t>(config->hnsw.ef_construction, 1);
  uint32_t entry = 0;
  uint16_t top = g.level(0);
  shared_cpu_pool().execute([&] {
    par::PerThread<Scratch> scratch;
    std::vector<uint32_t> batch;
    std::vector<Insertion> ins;
    for (size_t next = 1; next < n;) {
      const size_t size = std::clamp<size_t>(next / 8, 1, kMaxBatch);
      const size_t end = std::min(n, next + size);
      batch.resize(end - next);
      std::iota(batch.begin(), batch.end(), static_cast<uint32_t>(next));
      ins.assign(batch.size(), {});
      par::for_each_index(size_t{0}, batch.size(), [&](size_t b) {
        ins[b] = insert_point(g, batch[b], entry, top, ef, scratch.local());
      });
      apply_links(g, batch, ins);
      for (uint32_t q : batch) {
        if (g.level(q) > top) top = g.level(q), entry = q;
      }
      next = end;
    }
  });

  DenseHnswIndex index;
  index.point_count = n;
  index.entry_point = entry;
  index.max_level = top;
  index.m = m;
  index.ef_construction = config->hnsw.ef_construction;
  index.dimension = config->dimension;
  index.metric = config->metric;
  index.points.resize(n);
  index.levels.resize(n);
  uint64_t offset = 0;
  for (size_t i = 0; i < n; ++i) {
    const DenseHnswInputPoint& p = input[order[i]];
    index.points[i] = {p.node_id, p.vector_offset, offset, g.level(i)};
    auto& lists = index.levels[i];
    lists.resize(size_t{g.level(i)} + 1);
    for (size_t level = 0; level < lists.size(); ++level) {
      const auto l = g.list(i, level);
      lists[level].assign(l.begin(), l.end());
      if (__builtin_add_overflow(offset, 4 + 4 * uint64_t{l.size()}, &offset)) {
        return Err(EngineError::corrupt_record("dense HNSW graph offset overflow"));
      }
    }
  }
  return std::optional<DenseHnswIndex>{std::move(index)};
}

}  // namespace velstrand
