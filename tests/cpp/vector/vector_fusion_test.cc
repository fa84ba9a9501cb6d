/*
 * Checks the merging of a dense and a sparse hit list, by rank and by scaled score, and the
 * min-max scaling on its own. Both merges take dense before sparse, for the lists and for the
 * weights, and return the best hit first. Scores are compared exactly, without a tolerance.
 */
#include "vector/vector_fusion.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace velstrand {
namespace vector_fusion_test {

using Hits = std::vector<VectorHit>;

TEST(VectorFusion, ReciprocalRank) {
  const Hits dense = {{1, 0.9f}, {2, 0.8f}, {3, 0.1f}};
  const Hits sparse = {{3, 7.0f}, {4, 6.0f}, {1, 5.0f}};
  const Hits fused = fuse_reciprocal_rank(dense, sparse, 10, 1.0f, 1.0f);
  ASSERT_EQ(fused.size(), 4u);
  // Node 1: first in dense, third in sparse.
  EXPECT_EQ(fused[0].node_id, 1u);
  EXPECT_EQ(fused[0].score, 1.0f / (3.0f + 60.0f) + 1.0f / (1.0f + 60.0f));
  // Node 3 has the mirrored ranks, so it ties with node 1 at 1/61 + 1/63 and comes second by its
  // larger id.
  EXPECT_EQ(fused[1].node_id, 3u);
  EXPECT_EQ(fused[1].score, 1.0f / (1.0f + 60.0f) + 1.0f / (3.0f + 60.0f));
  // Nodes 2 and 4 tie on 1/62: smaller id first.
  EXPECT_EQ(fused[2].node_id, 2u);
  EXPECT_EQ(fused[3].node_id, 4u);
  EXPECT_EQ(fused[2].score, fused[3].score);
  EXPECT_EQ(fuse_reciprocal_rank(dense, sparse, 1, 1.0f, 1.0f).size(), 1u);
  EXPECT_TRUE(fuse_reciprocal_rank(Hits{}, Hits{}, 5, 1.0f, 1.0f).empty());

  // A dense weight of 0 keeps the dense-only nodes with score 0.
  const Hits zero = fuse_reciprocal_rank(dense, Hits{}, 10, 0.0f, 1.0f);
  ASSERT_EQ(zero.size(), 3u);
  for (const VectorHit& h : zero) EXPECT_EQ(h.score, 0.0f);
  EXPECT_EQ(zero[0].node_id, 1u);
}

TEST(VectorFusion, WeightedScore) {
  const Hits dense = {{1, 0.9f}, {2, 0.5f}, {3, 0.1f}};
  const Hits sparse = {{1, 4.0f}};
  const Hits fused = fuse_weighted_score(dense, sparse, 10, 1.0f, 2.0f);
  ASSERT_EQ(fused.size(), 3u);
  EXPECT_EQ(fused[0].node_id, 1u);
  EXPECT_EQ(fused[0].score, 3.0f);  // 1.0 x 1 + 1.0 x 2 (a single hit scales to 1)
  EXPECT_EQ(fused[1].node_id, 2u);
  // Dense scores scale over their range 0.1 to 0.9, so 0.5 lands near one half; writing the
  // formula out keeps the float rounding the same.
  EXPECT_EQ(fused[1].score, (0.5f - 0.1f) / (0.9f - 0.1f));
  EXPECT_EQ(fused[2].score, 0.0f);
  // A negative weight pushes that side's nodes down.
  const Hits down = fuse_weighted_score(dense, Hits{{9, 1.0f}}, 10, 1.0f, -1.0f);
  // Node 9 scales to 1 and is weighted to -1, below the 0 of node 3.
  EXPECT_EQ(down.back().node_id, 9u);
}

TEST(VectorFusion, MinMaxNormalize) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_TRUE(min_max_normalize_scores(Hits{}).empty());
  EXPECT_EQ(min_max_normalize_scores(Hits{{1, 2.0f}, {2, 2.0f}}), (std::vector<float>{1.0f, 1.0f}));
  EXPECT_EQ(min_max_normalize_scores(Hits{{1, inf}}), std::vector<float>{1.0f});
  // NaN takes no part in the range, here 2 to 4, and stays NaN.
  const auto scaled = min_max_normalize_scores(Hits{{1, 4.0f}, {2, NAN}, {3, 2.0f}});
  EXPECT_EQ(scaled[0], 1.0f);
  EXPECT_TRUE(std::isnan(scaled[1]));
  EXPECT_EQ(scaled[2], 0.0f);
}

}  // namespace vector_fusion_test
}  // namespace velstrand
