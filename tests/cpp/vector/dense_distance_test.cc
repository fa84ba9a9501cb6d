#include "vector/dense_distance.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace velstrand {
namespace dense_distance_test {

// The estimate's bound must cover the index-order score for every metric,
// over lengths that do and do not fill whole vector lanes, mixed scales and
// near-cancelling sums; for cosine also the threshold form (c - 1) + 1.
TEST(DenseScoreEstimate, BoundCoversTheExactScore) {
  std::mt19937_64 rng(99);
  std::normal_distribution<float> nd;
  std::uniform_real_distribution<float> scale(-20.0f, 20.0f);
  for (size_t n : {1u, 7u, 8u, 13u, 128u, 300u}) {
    for (int round = 0; round < 400; ++round) {
      std::vector<float> q(n), v(n);
      const float sq = std::exp2(scale(rng)), sv = std::exp2(scale(rng));
      for (size_t i = 0; i < n; ++i) {
        q[i] = nd(rng) * sq;
        // Every few rounds v nearly equals q (or -q): sums that cancel.
        v[i] = round % 4 == 0 ? q[i] * (1.0f + 1e-6f * nd(rng)) : round % 4 == 1 ? -q[i] : nd(rng) * sv;
      }
      const float qn = dense_norm(q);
      for (DenseMetric m : {DenseMetric::Cosine, DenseMetric::Euclidean, DenseMetric::DotProduct}) {
        const float exact = dense_score(m, q, qn, v);
        const DenseScoreEstimate e = dense_score_estimate(m, q.data(), qn, v.data(), n);
        SCOPED_TRACE(testing::Message() << "n " << n << " round " << round << " metric " << int(m));
        if (!std::isfinite(e.bound)) continue;
        EXPECT_LE(std::fabs(double(e.score) - double(exact)), e.bound);
        if (m == DenseMetric::Cosine) {
          const float t = (exact + -1.0f) + 1.0f;
          EXPECT_LE(std::fabs(double(e.score) - double(t)), e.bound);
        }
      }
    }
  }
}

// Where no bound holds the estimate says so: overflowing sums, zero norms.
TEST(DenseScoreEstimate, NoBoundForOverflowAndZeroNorms) {
  const float big = std::numeric_limits<float>::max();
  const std::vector<float> huge{big, big, big}, low{-big, -big, -big}, zero{0, 0, 0}, one{1, 0, 0};
  for (DenseMetric m : {DenseMetric::Cosine, DenseMetric::Euclidean, DenseMetric::DotProduct}) {
    EXPECT_TRUE(std::isinf(dense_score_estimate(m, huge.data(), dense_norm(huge), low.data(), 3).bound)) << int(m);
  }
  EXPECT_TRUE(std::isinf(dense_score_estimate(DenseMetric::Cosine, one.data(), 1.0f, zero.data(), 3).bound));
  EXPECT_TRUE(std::isinf(dense_score_estimate(DenseMetric::Cosine, zero.data(), 0.0f, one.data(), 3).bound));
}

}  // namespace dense_distance_test
}  // namespace velstrand
