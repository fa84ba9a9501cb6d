// Dense vector arithmetic shared by the HNSW build, the per-segment search and
// exact scoring.
#include "vector/dense_distance.h"

#include <cstring>

// The helpers below are always inlined into their callers, which are
// compiled once per instruction set; no vector value crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace velstrand {
namespace {

typedef float v8f __attribute__((vector_size(32)));

[[gnu::always_inline]] inline v8f load8(const float* p) {
  v8f v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

[[gnu::always_inline]] inline float hsum(v8f v) {
  float s = 0.0f;
  for (int i = 0; i < 8; ++i) s += v[i];
  return s;
}

}  // namespace

float dense_norm(std::span<const float> v) {
  float s = 0.0f;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

float dense_score(DenseMetric metric, std::span<const float> q, float q_norm, std::span<const float> v) {
  const size_t n = q.size() < v.size() ? q.size() : v.size();
  switch (metric) {
    case DenseMetric::Euclidean: {
      float s = 0.0f;
      for (size_t i = 0; i < n; ++i) {
        const float d = q[i] - v[i];
        s += d * d;
      }
      return -s;
    }
    case DenseMetric::DotProduct: {
      float s = 0.0f;
      for (size_t i = 0; i < n; ++i) s += q[i] * v[i];
      return s;
    }
    case DenseMetric::Cosine: break;
  }
  float dot = 0.0f, sq = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    dot += q[i] * v[i];
    sq += v[i] * v[i];
  }
  const float p = q_norm * std::sqrt(sq);
  if (p == 0.0f) return 0.0f;
  return dot / p;
}

__attribute__((target_clones("avx2", "default")))
float dense_fast_dot(const float* a, const float* b, size_t n) {
  v8f acc0 = {}, acc1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    acc0 += load8(a + i) * load8(b + i);
    acc1 += load8(a + i + 8) * load8(b + i + 8);
  }
  for (; i + 8 <= n; i += 8) acc0 += load8(a + i) * load8(b + i);
  float s = hsum(acc0 + acc1);
  for (; i < n; ++i) s += a[i] * b[i];
  return s;
}

__attribute__((target_clones("avx2", "default")))
float dense_fast_l2sq(const float* a, const float* b, size_t n) {
  v8f acc0 = {}, acc1 = {};
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const v8f d0 = load8(a + i) - load8(b + i);
    const v8f d1 = load8(a + i + 8) - load8(b + i + 8);
    acc0 += d0 * d0;
    acc1 += d1 * d1;
  }
  for (; i + 8 <= n; i += 8) {
    const v8f d = load8(a + i) - load8(b + i);
    acc0 += d * d;
  }
  float s = hsum(acc0 + acc1);
  for (; i < n; ++i) {
    const float d = a[i] - b[i];
    s += d * d;
  }
  return s;
}

__attribute__((target_clones("avx2", "default")))
void dense_fast_dot_norm(const float* a, const float* b, size_t n, float* dot, float* b_sq) {
  v8f d = {}, q = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v8f x = load8(a + i), y = load8(b + i);
    d += x * y;
    q += y * y;
  }
  float ds = hsum(d), qs = hsum(q);
  for (; i < n; ++i) {
    ds += a[i] * b[i];
    qs += b[i] * b[i];
  }
  *dot = ds;
  *b_sq = qs;
}

namespace {

// |dot(a, b)|, sum |a_i b_i| and sum b_i^2 in one pass.
__attribute__((target_clones("avx2", "default")))
void dense_fast_dot_abs_norm(const float* a, const float* b, size_t n, float* dot, float* abs, float* b_sq) {
  v8f d = {}, s = {}, q = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v8f x = load8(a + i), y = load8(b + i);
    const v8f p = x * y;
    d += p;
    s += p < 0 ? -p : p;
    q += y * y;
  }
  float ds = hsum(d), ss = hsum(s), qs = hsum(q);
  for (; i < n; ++i) {
    const float p = a[i] * b[i];
    ds += p;
    ss += std::fabs(p);
    qs += b[i] * b[i];
  }
  *dot = ds;
  *abs = ss;
  *b_sq = qs;
}

constexpr double kUnit = 0x1p-24;  // unit roundoff of f32

}  // namespace

DenseScoreEstimate dense_score_estimate(DenseMetric metric, const float* q, float q_norm, const float* v,
                                        size_t n) {
  constexpr double kNone = HUGE_VAL;
  // Two sums of the same n terms in different orders lie within
  // 2 gamma(n) sum|terms| of each other, gamma(n) = n u / (1 - n u),
  // whether or not a compiler fuses each product into its sum (one
  // rounding where two were allowed for); the margin doubles that for the
  // roundings of the bound itself.
  const double nu = double(n + 2) * kUnit;
  const double gamma = nu / (1.0 - nu);
  switch (metric) {
    case DenseMetric::Euclidean: {
      const float s = dense_fast_l2sq(q, v, n);
      if (!std::isfinite(s)) return {-s, kNone};
      return {-s, 4.0 * gamma * double(s) + 1e-37};
    }
    case DenseMetric::DotProduct: {
      float dot = 0, abs = 0, sq = 0;
      dense_fast_dot_abs_norm(q, v, n, &dot, &abs, &sq);
      if (!std::isfinite(dot) || !std::isfinite(abs)) return {dot, kNone};
      return {dot, 4.0 * gamma * double(abs) + 1e-37};
    }
    case DenseMetric::Cosine: break;
  }
  float dot = 0, abs = 0, sq = 0;
  dense_fast_dot_abs_norm(q, v, n, &dot, &abs, &sq);
  const float p = q_norm * std::sqrt(sq);
  if (!std::isfinite(dot) || !std::isfinite(abs) || !std::isfinite(p) || !(p > 0.0f) ||
      !std::isfinite(q_norm)) {
    return {0.0f, kNone};
  }
  const float c = dot / p;
  // The dot's error relative to the norms' product (at most 2 gamma by
  // Cauchy-Schwarz), the norms' own (2 gamma), and a few roundings of the
  // square root, product, division and a later (c - 1) + 1.
  const double rel = double(abs) / double(p);
  return {c, 4.0 * gamma * (rel + std::fabs(double(c))) + 16.0 * kUnit};
}

}  // namespace velstrand
