#include "vector/dense_codes.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vector/dense_distance.h"

namespace velstrand {
namespace dense_codes_test {

// A point is never ruled out at a threshold equal to its own score (for
// cosine also the score's threshold form), at any scale of vectors and
// queries; and at ordinary scales the codes rule out most points a little
// below the best score.
TEST(DenseCodes, NeverRulesOutAPointThatReachesTheThreshold) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> nd;
  const float inf = std::numeric_limits<float>::infinity();
  for (size_t dim : {3u, 16u, 128u, 133u}) {
    for (float vs : {1.0f, 1e-18f, 1e-13f, 1e12f, 1e16f}) {
      std::vector<std::vector<float>> vectors(300, std::vector<float>(dim));
      for (size_t i = 0; i < vectors.size(); ++i) {
        for (float& x : vectors[i]) x = nd(rng) * vs;
      }
      vectors[0].assign(dim, 0.0f);
      vectors[1][0] = inf;
      vectors[2][dim - 1] = std::nanf("");
      for (float qs : {1.0f, 1e-15f, 1e15f}) {
        std::vector<float> q(dim);
        for (float& x : q) x = nd(rng) * qs;
        // Near-duplicates of the query and its opposite: sums that cancel.
        for (size_t j = 0; j < dim; ++j) {
          vectors[3][j] = q[j] * (1.0f + 1e-7f * nd(rng));
          vectors[4][j] = -q[j];
        }
        std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
        const DenseCodes codes = DenseCodes::build(spans, dim);
        const DenseCodes::Query cq = DenseCodes::query(q);
        const float qn = dense_norm(q);
        for (DenseMetric m : {DenseMetric::Cosine, DenseMetric::Euclidean, DenseMetric::DotProduct}) {
          SCOPED_TRACE(testing::Message() << "dim " << dim << " vs " << vs << " qs " << qs << " metric " << int(m));
          float best = -inf;
          for (size_t i = 0; i < vectors.size(); ++i) {
            float e = dense_score(m, q, qn, vectors[i]);
            if (m == DenseMetric::Cosine) e = (e + -1.0f) + 1.0f;
            if (!std::isfinite(e)) continue;
            if (i >= 5) best = std::max(best, e);
            EXPECT_TRUE(codes.may_exceed(i, m, cq, e)) << "point " << i << " score " << e;
            EXPECT_TRUE(codes.may_exceed(i, m, cq, std::nextafter(e, -inf))) << "point " << i;
          }
          // The range form keeps exactly the points the single form keeps.
          std::vector<uint32_t> open, single;
          codes.may_exceed(0, vectors.size(), m, cq, best, open);
          for (size_t i = 0; i < vectors.size(); ++i) {
            if (codes.may_exceed(i, m, cq, best)) single.push_back(uint32_t(i));
          }
          EXPECT_EQ(open, single);
          if (vs != 1.0f || qs != 1.0f || dim < 16) continue;
          // At the best score most of the others are ruled out.
          size_t kept = 0;
          for (size_t i = 5; i < vectors.size(); ++i) kept += codes.may_exceed(i, m, cq, best);
          EXPECT_LT(kept, vectors.size() / 5);
        }
      }
    }
  }
}

// The vectorised code sums equal the portable ones, at every length that
// pads the last chunk differently and at the extreme codes and levels.
TEST(DenseCodes, KernelsAgree) {
  if (!dense_codes_detail::vector_kernel_available()) GTEST_SKIP() << "no vector kernel on this CPU";
  std::mt19937_64 rng(11);
  for (size_t stride : {32u, 64u, 96u, 256u}) {
    const size_t count = 70;
    std::vector<uint8_t> codes(stride * count);
    std::vector<int8_t> low(stride), high(stride);
    for (uint8_t& c : codes) c = uint8_t(rng());
    auto level = [&] { return int8_t(int(rng() % 255) - 127); };
    for (size_t i = 0; i < stride; ++i) low[i] = level(), high[i] = level();
    std::fill(codes.begin(), codes.begin() + stride, 0xFF);  // every product at its largest
    std::fill(low.begin(), low.begin() + stride / 2, 127);
    std::vector<int32_t> a(count), b(count);
    dense_codes_detail::code_sums_portable(codes.data(), stride, count, low.data(), high.data(), a.data());
    dense_codes_detail::code_sums_vector(codes.data(), stride, count, low.data(), high.data(), b.data());
    EXPECT_EQ(a, b) << "stride " << stride;
  }
}

}  // namespace dense_codes_test
}  // namespace velstrand
