// Dense vector arithmetic shared by the HNSW build, the per-segment search
// and exact scoring.
//
// Two kinds of sums. Exact scores (dense_score) add in 32-bit floats in
// index order, so a score is the same whichever path computed it. Graph
// navigation (the build and the beam search) only compares distances, and
// uses dense_fast_*: eight running partial sums, vectorised, which differ
// from the index-order sums by rounding only.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <span>

#include "core/records.h"

namespace velstrand {

// Exact dense score of `v` against `q` (norm `q_norm`) over the first
// min(|q|, |v|) components; higher is better for every metric.
float dense_score(DenseMetric metric, std::span<const float> q, float q_norm, std::span<const float> v);

// Square root of the index-order sum of squares.
float dense_norm(std::span<const float> v);

// Vectorised sums over `n` components.
float dense_fast_dot(const float* a, const float* b, size_t n);
float dense_fast_l2sq(const float* a, const float* b, size_t n);
// dot(a, b) and the sum of squares of b, in one pass.
void dense_fast_dot_norm(const float* a, const float* b, size_t n, float* dot, float* b_sq);

// A vectorised estimate of dense_score(metric, q, q_norm, v) over `n`
// components and a bound on how far the estimate may lie from it; the bound
// is infinite where none holds (a sum that overflowed, a zero norm). Lets a
// scan skip vectors that cannot reach a threshold without computing their
// index-order score.
struct DenseScoreEstimate {
  float score;
  double bound;
};
DenseScoreEstimate dense_score_estimate(DenseMetric metric, const float* q, float q_norm, const float* v,
                                        size_t n);

// Navigation distance, smaller is closer: Cosine 1 - dot / (|a| |b|)
// (1 when that product is 0), Euclidean the squared distance, DotProduct
// -dot. Norms are given by the caller.
inline float dense_distance(DenseMetric metric, const float* a, float a_norm, const float* b,
                            float b_norm, size_t n) {
  switch (metric) {
    case DenseMetric::Euclidean: return dense_fast_l2sq(a, b, n);
    case DenseMetric::DotProduct: return -dense_fast_dot(a, b, n);
    case DenseMetric::Cosine: break;
  }
  const float p = a_norm * b_norm;
  return p == 0.0f ? 1.0f : 1.0f - dense_fast_dot(a, b, n) / p;
}

// Key under which f32 values sort in the IEEE total order, except that
// every NaN sorts after every number: -inf < ... < -0 < +0 < ... < +inf <
// NaN. Used for distances (smaller first).
inline int64_t distance_order_key(float f) {
  if (std::isnan(f)) return int64_t{1} << 40;
  const int32_t b = std::bit_cast<int32_t>(f);
  return b < 0 ? int64_t{INT32_MIN} - (b & INT32_MAX) : int64_t{b} + 1;
}

// Hit order for scores: higher first, IEEE total order, NaN last (a score
// that came out NaN never ranks above a number). True when `a` goes first.
inline bool score_before(float a, uint64_t a_id, float b, uint64_t b_id) {
  const int64_t ka = std::isnan(a) ? -(int64_t{1} << 40) : distance_order_key(a);
  const int64_t kb = std::isnan(b) ? -(int64_t{1} << 40) : distance_order_key(b);
  if (ka != kb) return ka > kb;
  return a_id < b_id;
}

}  // namespace velstrand
