#include "vector/dense_codes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vector/dense_code_balls.h"
#include "vector/dense_distance.h"

namespace velstrand {
namespace dense_codes_test {

// A point is never ruled out at a threshold equal to its own score (for
// cosine also the score's threshold form), at any scale of vectors and
// queries and whichever metric the codes were laid out for; the block scan
// keeps exactly the points the per-point bound keeps; and at ordinary
// scales the codes rule out most points a little below the best score.
TEST(DenseCodes, NeverRulesOutAPointThatReachesTheThreshold) {
  std::mt19937_64 rng(5);
  std::normal_distribution<float> nd;
  const float inf = std::numeric_limits<float>::infinity();
  const DenseMetric metrics[] = {DenseMetric::Cosine, DenseMetric::Euclidean, DenseMetric::DotProduct};
  for (size_t dim : {3u, 16u, 128u, 133u}) {
    for (float vs : {1.0f, 1e-18f, 1e-13f, 1e12f, 1e16f}) {
      // 300 points: the last block of 32 is partly empty.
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
        const DenseCodes::Query cq = DenseCodes::query(q);
        const float qn = dense_norm(q);
        for (DenseMetric layout : metrics) {
          const DenseCodes codes = DenseCodes::build(spans, dim, layout);
          for (DenseMetric m : metrics) {
            SCOPED_TRACE(testing::Message() << "dim " << dim << " vs " << vs << " qs " << qs << " layout "
                                            << int(layout) << " metric " << int(m));
            float best = -inf;
            for (size_t i = 0; i < vectors.size(); ++i) {
              float e = dense_score(m, q, qn, vectors[i]);
              if (m == DenseMetric::Cosine) e = (e + -1.0f) + 1.0f;
              if (!std::isfinite(e)) continue;
              if (i >= 5) best = std::max(best, e);
              EXPECT_TRUE(codes.may_exceed(i, m, cq, e)) << "point " << i << " score " << e;
              EXPECT_TRUE(codes.may_exceed(i, m, cq, std::nextafter(e, -inf))) << "point " << i;
              if (layout == m && i % 5 == 0) {
                std::vector<uint32_t> open;
                codes.may_exceed(0, vectors.size(), m, cq, e, open);
                EXPECT_NE(std::find(open.begin(), open.end(), uint32_t(i)), open.end()) << "point " << i;
              }
            }
            // The block scan, in two pieces, keeps exactly the points the
            // single form keeps, also from code sums taken beforehand.
            std::vector<uint32_t> open, single;
            codes.may_exceed(0, 64, m, cq, best, open);
            codes.may_exceed(64, vectors.size(), m, cq, best, open);
            std::sort(open.begin(), open.end());
            std::vector<int32_t> sums(320);
            codes.code_sums(0, vectors.size(), cq, sums.data());
            std::vector<uint32_t> from_sums;
            codes.may_exceed(0, vectors.size(), m, cq, best, from_sums, sums.data());
            std::sort(from_sums.begin(), from_sums.end());
            EXPECT_EQ(from_sums, open);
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
}

// The vectorised block sums equal the portable ones, for group counts on
// both sides of where 16-bit sums are widened and at the extreme codes and
// levels (every product at its largest, of one sign).
TEST(DenseCodes, KernelsAgree) {
  if (!dense_codes_detail::vector_kernel_available()) GTEST_SKIP() << "no vector kernel on this CPU";
  std::mt19937_64 rng(11);
  constexpr size_t kBlock = DenseCodes::kBlock;
  for (size_t groups : {1u, 3u, 4u, 5u, 8u, 16u, 17u}) {
    for (int fill : {0, 127, -127}) {
      SCOPED_TRACE(testing::Message() << "groups " << groups << " fill " << fill);
      std::vector<uint8_t> block(groups * kBlock * 4);
      std::vector<int8_t> low(groups * 32), high(groups * 32);
      for (uint8_t& c : block) c = fill == 0 ? uint8_t(rng()) : 0xFF;
      for (size_t g = 0; g < groups; ++g) {
        for (size_t j = 0; j < 4; ++j) {
          const auto level = [&] { return int8_t(fill != 0 ? fill : int(rng() % 255) - 127); };
          const int8_t l = level(), h = level();
          for (size_t lane = 0; lane < 8; ++lane) low[g * 32 + lane * 4 + j] = l, high[g * 32 + lane * 4 + j] = h;
        }
      }
      std::vector<int32_t> a(kBlock), b(kBlock);
      dense_codes_detail::block_sums_portable(block.data(), groups, low.data(), high.data(), a.data());
      dense_codes_detail::block_sums_vector(block.data(), groups, low.data(), high.data(), b.data());
      EXPECT_EQ(a, b);
      if (fill != 0) {
        EXPECT_EQ(a[0], fill * 15 * 8 * int32_t(groups));
      }
    }
  }
}

// Clustered points past the size that gives blocks balls: at thresholds
// equal to points' own scores (and a little below) the block scan never
// drops them, under Euclidean and dot product scores, at ordinary and
// extreme scales; and at the tenth best score of a query inside a cluster
// the balls and codes keep few points (codes at extreme scales keep all),
// the same whether the scan runs whole or in pieces.
TEST(DenseCodes, BallsNeverRuleOutAPointThatReachesTheThreshold) {
  std::mt19937_64 rng(9);
  std::normal_distribution<float> nd;
  const float inf = std::numeric_limits<float>::infinity();
  constexpr size_t kDim = 64, kPoints = 12000, kClusters = 20;
  for (float scale : {1.0f, 1e-15f, 1e15f}) {
    std::vector<std::vector<float>> centres(kClusters, std::vector<float>(kDim));
    for (auto& c : centres) {
      for (float& x : c) x = 6.0f * nd(rng) * scale;
    }
    std::vector<std::vector<float>> vectors(kPoints, std::vector<float>(kDim));
    for (size_t i = 0; i < kPoints; ++i) {
      for (size_t j = 0; j < kDim; ++j) vectors[i][j] = centres[i % kClusters][j] + nd(rng) * scale;
    }
    vectors[7][3] = std::nanf("");
    std::vector<std::span<const float>> spans(vectors.begin(), vectors.end());
    for (DenseMetric m : {DenseMetric::Euclidean, DenseMetric::DotProduct}) {
      const DenseCodes codes = DenseCodes::build(spans, kDim, m);
      if (m == DenseMetric::Euclidean) {
        ASSERT_TRUE(codes.has_balls());
      }
      for (size_t qi = 0; qi < 4; ++qi) {
        SCOPED_TRACE(testing::Message() << "scale " << scale << " metric " << int(m) << " query " << qi);
        // A query near a point, so that its best scores sit in one cluster.
        std::vector<float> q = vectors[qi * 13];
        for (float& x : q) x += 0.1f * nd(rng) * scale;
        const DenseCodes::Query cq = DenseCodes::query(q);
        const float qn = dense_norm(q);
        std::vector<float> scores;
        for (size_t i = 0; i < kPoints; ++i) {
          const float e = dense_score(m, q, qn, vectors[i]);
          if (std::isfinite(e)) scores.push_back(e);
        }
        std::vector<float> sorted = scores;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        const float tenth = sorted[9];
        std::vector<uint32_t> open;
        codes.may_exceed(0, kPoints, m, cq, tenth, open);
        std::sort(open.begin(), open.end());
        // Pieces that start and end inside a run of blocks keep the same
        // points together as one scan.
        std::vector<uint32_t> pieced;
        for (auto [begin, end] : {std::pair<size_t, size_t>{0, 160}, {160, 5024}, {5024, kPoints}}) {
          codes.may_exceed(begin, end, m, cq, tenth, pieced);
        }
        std::sort(pieced.begin(), pieced.end());
        EXPECT_EQ(pieced, open);
        for (size_t i = 0; i < kPoints; ++i) {
          const float e = dense_score(m, q, qn, vectors[i]);
          if (!(e >= tenth)) continue;
          EXPECT_TRUE(std::binary_search(open.begin(), open.end(), uint32_t(i))) << "point " << i;
        }
        // Thresholds at points' own scores, and just below, by the block
        // scan and by the single form.
        for (size_t i = 0; i < kPoints; i += 97) {
          const float e = dense_score(m, q, qn, vectors[i]);
          if (!std::isfinite(e)) continue;
          for (float t : {e, std::nextafter(e, -inf)}) {
            std::vector<uint32_t> kept;
            codes.may_exceed(0, kPoints, m, cq, t, kept);
            EXPECT_NE(std::find(kept.begin(), kept.end(), uint32_t(i)), kept.end()) << "point " << i;
            EXPECT_TRUE(codes.may_exceed(i, m, cq, t)) << "point " << i;
          }
        }
        // Codes laid out for one metric stay correct under the other.
        const DenseMetric other = m == DenseMetric::Euclidean ? DenseMetric::DotProduct : DenseMetric::Euclidean;
        float other_tenth = -inf;
        {
          std::vector<float> others;
          for (size_t i = 0; i < kPoints; ++i) others.push_back(dense_score(other, q, qn, vectors[i]));
          std::nth_element(others.begin(), others.begin() + 9, others.end(), std::greater<>());
          other_tenth = others[9];
          std::vector<uint32_t> kept;
          codes.may_exceed(0, kPoints, other, cq, other_tenth, kept);
          std::sort(kept.begin(), kept.end());
          for (size_t i = 0; i < kPoints; ++i) {
            if (!(dense_score(other, q, qn, vectors[i]) >= other_tenth)) continue;
            EXPECT_TRUE(std::binary_search(kept.begin(), kept.end(), uint32_t(i))) << "other metric, point " << i;
          }
        }
        if (m == DenseMetric::Euclidean && scale == 1.0f) {
          // Codes relative to the blocks' centres leave a small share of
          // the query's own cluster to read (codes of the whole vectors
          // keep all of it).
          EXPECT_LT(open.size(), kPoints / kClusters / 3);
          // The codes' nearest estimates hold the point the query lies at.
          std::vector<DenseCodes::Estimate> near;
          codes.nearest_estimates(cq, 10, near);
          EXPECT_EQ(near.size(), 10u);
          EXPECT_TRUE(std::any_of(near.begin(), near.end(),
                                  [&](const DenseCodes::Estimate& e) { return e.point == qi * 13; }));
        }
        if (m == DenseMetric::DotProduct) {
          std::vector<DenseCodes::Estimate> near;
          codes.nearest_estimates(cq, 10, near);
          EXPECT_TRUE(near.empty());
        }
      }
    }
  }
}

// Runs of blocks end where the blocks' balls jump to another cluster, so
// that no run holds the ends of two; a run of one cluster stops at the
// longest run allowed; an unbounded ball starts and ends a run of its own.
TEST(DenseCodeBalls, RunsFollowClusters) {
  constexpr size_t kDim = 4;
  std::vector<float> centres;
  std::vector<double> radius;
  auto block = [&](float at, double r) {
    for (size_t j = 0; j < kDim; ++j) centres.push_back(at + 0.01f * float(radius.size() % 3));
    radius.push_back(r);
  };
  for (int i = 0; i < 5; ++i) block(0.0f, 1.0);
  for (int i = 0; i < 3; ++i) block(100.0f, 1.0);
  block(100.0f, std::numeric_limits<double>::infinity());
  for (int i = 0; i < 150; ++i) block(-100.0f, 1.0);
  const std::vector<uint32_t> starts = dense_code_balls::span_starts(centres, radius, kDim);
  EXPECT_EQ(starts, (std::vector<uint32_t>{0, 5, 8, 9, 73, 137, 159}));
  EXPECT_EQ(dense_code_balls::span_starts({}, {}, kDim), (std::vector<uint32_t>{0}));
}

}  // namespace dense_codes_test
}  // namespace velstrand
