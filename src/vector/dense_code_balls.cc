#include "vector/dense_code_balls.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/cpu_pool.h"
#include "util/parallel.h"
#include "vector/dense_distance.h"

namespace velstrand::dense_code_balls {
namespace {

constexpr size_t kCoarse = 32;  // first-level centres
constexpr size_t kFine = 64;    // second-level centres within each, at most
// Points per fine centre at least: smaller groups are not split further.
constexpr size_t kPointsPerFine = 64;
// A run of blocks (span_starts) grows while its ball stays within this
// many typical block radii, up to kSpanMaxBlocks blocks.
constexpr double kSpanGrowth = 1.5;
constexpr size_t kSpanMaxBlocks = 64;
// Members of a first-level group the second-level centres are chosen from.
constexpr size_t kFarthestSample = 4096;

bool finite(std::span<const float> v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// The nearest of `centres` (indexes into `vectors`) to `v`.
uint32_t nearest(std::span<const std::span<const float>> vectors, std::span<const uint32_t> centres,
                 std::span<const float> v, size_t dim) {
  uint32_t best = 0;
  float best_d = std::numeric_limits<float>::infinity();
  for (size_t c = 0; c < centres.size(); ++c) {
    const float d = dense_fast_l2sq(v.data(), vectors[centres[c]].data(), dim);
    if (d < best_d) {
      best_d = d;
      best = static_cast<uint32_t>(c);
    }
  }
  return best;
}

uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  return x ^ (x >> 33);
}

// Up to `count` finite members of `members`, drawn by a fixed hash
// sequence: the same choice for the same points, and no stride that data
// written in a repeating order could line up with.
std::vector<uint32_t> sampled_centres(std::span<const std::span<const float>> vectors,
                                      std::span<const uint32_t> members, size_t count) {
  std::vector<uint32_t> out;
  if (members.empty() || count == 0) return out;
  for (uint64_t k = 0; k < 4 * count && out.size() < count; ++k) {
    const uint32_t m = members[mix(k + 1) % members.size()];
    if (finite(vectors[m]) && std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
  }
  return out;
}

// Up to `count` centres among `members`, each the member farthest from the
// ones chosen before (the first is the first finite member). A cluster of
// points far from the rest gets a centre of its own however few points it
// holds, so that no group mixes it with another.
std::vector<uint32_t> farthest_centres(std::span<const std::span<const float>> vectors,
                                       std::span<const uint32_t> members, size_t count, size_t dim) {
  std::vector<uint32_t> out;
  std::vector<float> reach(members.size(), -1.0f);  // -1: not finite, never a centre
  size_t next = members.size();
  for (size_t i = 0; i < members.size(); ++i) {
    if (!finite(vectors[members[i]])) continue;
    reach[i] = std::numeric_limits<float>::infinity();
    if (next == members.size()) next = i;
  }
  while (next < members.size() && out.size() < count) {
    out.push_back(members[next]);
    const float* centre = vectors[members[next]].data();
    float far = 0.0f;
    size_t far_at = members.size();
    for (size_t i = 0; i < members.size(); ++i) {
      if (reach[i] < 0.0f) continue;
      const float d = dense_fast_l2sq(vectors[members[i]].data(), centre, dim);
      reach[i] = std::min(reach[i], d);
      if (reach[i] > far) {
        far = reach[i];
        far_at = i;
      }
    }
    next = far_at;  // none left when every member sits on a centre
  }
  return out;
}

// The rank of each of `centres` on a greedy nearest-neighbour chain from
// the first: numbered in that order, groups next to each other in the scan
// lie near each other, so that a block the end of one group shares with the
// start of the next stays small.
std::vector<uint32_t> chain_ranks(std::span<const std::span<const float>> vectors,
                                  std::span<const uint32_t> centres, size_t dim) {
  const size_t n = centres.size();
  std::vector<uint32_t> rank(n, 0);
  if (n == 0) return rank;
  std::vector<uint8_t> placed(n, 0);
  size_t at = 0;
  placed[0] = 1;
  for (uint32_t r = 1; r < n; ++r) {
    size_t best = n;
    float best_d = std::numeric_limits<float>::infinity();
    for (size_t c = 0; c < n; ++c) {
      if (placed[c]) continue;
      const float d = dense_fast_l2sq(vectors[centres[at]].data(), vectors[centres[c]].data(), dim);
      if (best == n || d < best_d) {
        best = c;
        best_d = d;
      }
    }
    placed[best] = 1;
    rank[best] = r;
    at = best;
  }
  return rank;
}

}  // namespace

std::vector<uint32_t> spatial_groups(std::span<const std::span<const float>> vectors, size_t dim) {
  const size_t n = vectors.size();
  std::vector<uint32_t> group(n, 0);
  if (n < kMinPoints) return group;
  std::vector<uint32_t> all(n);
  for (size_t i = 0; i < n; ++i) all[i] = static_cast<uint32_t>(i);
  const std::vector<uint32_t> coarse = sampled_centres(vectors, all, kCoarse);
  if (coarse.empty()) return group;
  std::vector<uint32_t> first(n, 0);
  constexpr size_t kPiece = 2048;
  shared_cpu_pool().execute([&] {
    par::isolate([&] {
      par::for_each_index(0, (n + kPiece - 1) / kPiece, [&](size_t piece) {
        for (size_t i = piece * kPiece; i < std::min(n, (piece + 1) * kPiece); ++i) {
          if (vectors[i].size() >= dim && finite(vectors[i])) first[i] = nearest(vectors, coarse, vectors[i], dim);
        }
      });
    });
  });
  std::vector<std::vector<uint32_t>> members(coarse.size());
  for (size_t i = 0; i < n; ++i) members[first[i]].push_back(static_cast<uint32_t>(i));
  const std::vector<uint32_t> coarse_rank = chain_ranks(vectors, coarse, dim);
  shared_cpu_pool().execute([&] {
    par::isolate([&] {
      par::for_each_index(0, members.size(), [&](size_t c) {
        const std::vector<uint32_t>& m = members[c];
        const size_t count = std::min(kFine, m.size() / kPointsPerFine);
        // Centres from an evenly spread sample of a large group: each pass
        // over the sample stays in cache, and a far cluster of more than a
        // few points still sends some into it.
        std::vector<uint32_t> sample;
        const size_t step = std::max<size_t>(1, m.size() / kFarthestSample);
        for (size_t i = 0; i < m.size(); i += step) sample.push_back(m[i]);
        const std::vector<uint32_t> fine = farthest_centres(vectors, sample, count, dim);
        const std::vector<uint32_t> fine_rank = chain_ranks(vectors, fine, dim);
        for (uint32_t i : m) {
          const uint32_t f =
              fine.size() > 1 && finite(vectors[i]) ? fine_rank[nearest(vectors, fine, vectors[i], dim)] : 0;
          group[i] = static_cast<uint32_t>(coarse_rank[c] * kFine + f);
        }
      });
    });
  });
  return group;
}

double block_ball(std::span<const std::span<const float>> vectors, std::span<const uint32_t> members,
                  size_t dim, float* centre) {
  std::vector<double> sum(dim, 0.0);
  for (uint32_t i : members) {
    const std::span<const float> v = vectors[i];
    if (v.size() < dim || !finite(v)) {
      std::fill(centre, centre + dim, 0.0f);
      return std::numeric_limits<double>::infinity();
    }
    for (size_t j = 0; j < dim; ++j) sum[j] += double(v[j]);
  }
  for (size_t j = 0; j < dim; ++j) centre[j] = static_cast<float>(sum[j] / double(members.size()));
  double radius = 0.0;
  for (uint32_t i : members) {
    double d2 = 0.0;
    for (size_t j = 0; j < dim; ++j) {
      const double d = double(vectors[i][j]) - double(centre[j]);
      d2 += d * d;
    }
    radius = std::max(radius, std::sqrt(d2));
  }
  // Room for the double roundings of the sums above and of the query's.
  return radius * (1 + 1e-9) + 1e-30;
}

double enclosing_ball(std::span<const float> centres, std::span<const double> radius, size_t first,
                      size_t count, size_t dim, float* centre) {
  std::vector<double> sum(dim, 0.0);
  for (size_t b = first; b < first + count; ++b) {
    if (!std::isfinite(radius[b])) {
      std::fill(centre, centre + dim, 0.0f);
      return std::numeric_limits<double>::infinity();
    }
    for (size_t j = 0; j < dim; ++j) sum[j] += double(centres[b * dim + j]);
  }
  for (size_t j = 0; j < dim; ++j) centre[j] = static_cast<float>(sum[j] / double(count));
  double out = 0.0;
  for (size_t b = first; b < first + count; ++b) {
    double d2 = 0.0;
    for (size_t j = 0; j < dim; ++j) {
      const double d = double(centres[b * dim + j]) - double(centre[j]);
      d2 += d * d;
    }
    out = std::max(out, std::sqrt(d2) + radius[b]);
  }
  if (!std::isfinite(out)) return std::numeric_limits<double>::infinity();
  return out * (1 + 1e-9) + 1e-30;
}

std::vector<uint32_t> span_starts(std::span<const float> centres, std::span<const double> radius, size_t dim) {
  const size_t blocks = radius.size();
  std::vector<uint32_t> starts;
  // The typical block's radius (the median of the finite ones); a run's
  // ball may reach a little past it.
  std::vector<double> finite_radius;
  for (double r : radius) {
    if (std::isfinite(r)) finite_radius.push_back(r);
  }
  double limit = 0.0;
  if (!finite_radius.empty()) {
    std::nth_element(finite_radius.begin(), finite_radius.begin() + finite_radius.size() / 2, finite_radius.end());
    limit = kSpanGrowth * finite_radius[finite_radius.size() / 2];
  }
  std::vector<float> centre(dim);
  size_t first = 0;
  while (first < blocks) {
    starts.push_back(static_cast<uint32_t>(first));
    size_t end = first + 1;
    while (end < blocks && end - first < kSpanMaxBlocks &&
           enclosing_ball(centres, radius, first, end + 1 - first, dim, centre.data()) <= limit) {
      ++end;
    }
    first = end;
  }
  starts.push_back(static_cast<uint32_t>(blocks));
  return starts;
}

bool balls_pay(std::span<const std::span<const float>> vectors, std::span<const uint32_t> point_at,
               std::span<const float> centres, std::span<const double> radius, size_t dim, DenseMetric metric) {
  if (metric == DenseMetric::Cosine || radius.empty()) return false;
  constexpr size_t kQueries = 16, kSample = 16384, kTenth = 10;
  const size_t n = vectors.size();
  const size_t blocks = radius.size();
  std::vector<double> skipped(kQueries, 0.0);
  std::vector<uint8_t> tried(kQueries, 0);
  shared_cpu_pool().execute([&] {
    par::isolate([&] {
      par::for_each_index(0, kQueries, [&](size_t qi) {
        const std::span<const float> q = vectors[point_at[(qi * 2 + 1) * n / (kQueries * 2)]];
        if (q.size() < dim || !finite(q)) return;
        const std::span<const float> query = q.first(dim);
        const float qn = dense_norm(query);
        std::vector<float> scores;
        for (size_t k = 0; k < std::min(n, kSample); ++k) {
          const size_t i = mix(k + 7919) % n;
          if (vectors[i].size() < dim || !finite(vectors[i])) continue;
          const float e = dense_score(metric, query, qn, vectors[i].first(dim));
          if (std::isfinite(e)) scores.push_back(e);
        }
        if (scores.size() < kTenth) return;
        std::nth_element(scores.begin(), scores.begin() + (kTenth - 1), scores.end(), std::greater<>());
        const float t = scores[kTenth - 1];
        double qn2 = 0.0;
        for (float x : query) qn2 += double(x) * double(x);
        size_t below = 0;
        for (size_t b = 0; b < blocks; ++b) {
          below += ball_below(metric, query, std::sqrt(qn2), centres.data() + b * dim, radius[b], t);
        }
        skipped[qi] = double(below) / double(blocks);
        tried[qi] = 1;
      });
    });
  });
  double sum = 0.0;
  size_t count = 0;
  for (size_t qi = 0; qi < kQueries; ++qi) {
    if (!tried[qi]) continue;
    sum += skipped[qi];
    ++count;
  }
  // A third of the blocks skipped for a typical query at this loose
  // threshold (unclustered vectors skip next to none): below that the
  // parallel scan of every block's codes serves better.
  return count > 0 && sum / double(count) >= 0.3;
}

bool ball_below(DenseMetric metric, std::span<const float> q, double q_norm, const float* centre,
                double radius, float t) {
  if (!std::isfinite(radius) || !std::isfinite(t)) return false;
  const size_t n = q.size();
  // An f32 sum of n terms lies within gamma(n) of the sum of their sizes;
  // the margin takes four times that (and the roundings of the terms).
  const double u = 0x1p-24 * double(n + 4);
  const double margin = 4.0 * u / (1.0 - u);
  switch (metric) {
    case DenseMetric::Euclidean: {
      // Scores are minus the f32 sum of squared differences. The distance
      // to the centre is an f32 sum too, so it is taken as at most the
      // same margin too large.
      const double d2 = double(dense_fast_l2sq(q.data(), centre, n));
      if (!std::isfinite(d2)) return false;
      const double reach = std::sqrt(d2 * (1.0 - margin)) * (1 - 1e-9) - radius;
      if (!(reach > 0.0)) return false;
      return -(reach * reach) * (1.0 - margin) < double(t);
    }
    case DenseMetric::DotProduct: {
      double dot = 0.0, c2 = 0.0;
      for (size_t j = 0; j < n; ++j) {
        dot += double(q[j]) * double(centre[j]);
        c2 += double(centre[j]) * double(centre[j]);
      }
      const double size = q_norm * (std::sqrt(c2) + radius);
      const double top = dot + q_norm * radius + margin * size + 1e-9 * size + 1e-37;
      return top < double(t);
    }
    case DenseMetric::Cosine:
      break;
  }
  return false;
}

}  // namespace velstrand::dense_code_balls
