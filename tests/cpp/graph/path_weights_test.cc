#include "graph/path_weights.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

namespace velstrand::graph {
namespace {

TEST(HopCostTable, NearEqualCostsKeepTheFewerHops) {
  HopCostTable t;
  t.insert(7, 3, 5.0);
  t.insert(7, 1, 5.0 + 5e-11);
  EXPECT_EQ(t.best_within(7, 0), std::nullopt);
  EXPECT_EQ(t.best_within(7, 3), (std::pair<uint32_t, double>{1, 5.0 + 5e-11}));
  EXPECT_EQ(t.best_within(8, 3), std::nullopt);
}

TEST(HopCostTable, CheaperLaterHopsTakeOverFromThereOn) {
  HopCostTable t;
  t.insert(1, 1, 5.0);
  t.insert(1, 3, 2.0);
  EXPECT_EQ(t.best_within(1, 2), (std::pair<uint32_t, double>{1, 5.0}));
  EXPECT_EQ(t.best_within(1, 3), (std::pair<uint32_t, double>{3, 2.0}));
  EXPECT_EQ(t.best_within(1, 100), (std::pair<uint32_t, double>{3, 2.0}));
  // A lower cost at a hop count already held replaces it only when lower by
  // more than the tolerance, and the minima after it follow.
  t.insert(1, 1, 5.0 - 5e-11);
  EXPECT_EQ(t.best_within(1, 1), (std::pair<uint32_t, double>{1, 5.0}));
  t.insert(1, 1, 1.0);
  EXPECT_EQ(t.best_within(1, 3), (std::pair<uint32_t, double>{1, 1.0}));
  t.insert(1, 2, 0.5);
  EXPECT_EQ(t.best_within(1, 1), (std::pair<uint32_t, double>{1, 1.0}));
  EXPECT_EQ(t.best_within(1, 3), (std::pair<uint32_t, double>{2, 0.5}));
}

TEST(PathHeaps, TiesGoToFewerHopsThenSmallerIds) {
  std::vector<HopCostEntry> heap;
  for (HopCostEntry e : {HopCostEntry{2.0, 3, 7}, HopCostEntry{2.0, 1, 9}, HopCostEntry{2.0, 1, 4},
                         HopCostEntry{1.5, 9, 99}}) {
    heap.push_back(e);
    std::push_heap(heap.begin(), heap.end(), HopCostEntry::Later{});
  }
  std::vector<uint64_t> order;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), HopCostEntry::Later{});
    order.push_back(heap.back().node);
    heap.pop_back();
  }
  EXPECT_EQ(order, (std::vector<uint64_t>{99, 4, 9, 7}));
  std::vector<CostEntry> plain{{1.0, 5}, {1.0, 3}, {0.5, 8}};
  std::make_heap(plain.begin(), plain.end(), CostEntry::Later{});
  std::pop_heap(plain.begin(), plain.end(), CostEntry::Later{});
  EXPECT_EQ(plain.back().node, 8u);
  plain.pop_back();
  std::pop_heap(plain.begin(), plain.end(), CostEntry::Later{});
  EXPECT_EQ(plain.back().node, 3u);
}

}  // namespace
}  // namespace velstrand::graph
