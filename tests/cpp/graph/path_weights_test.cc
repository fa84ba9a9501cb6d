/*
 * Pins down how path costs are compared and ordered. A HopCostTable takes entries of node, hops
 * and cost and is asked for the best one within a hop limit, with costs closer than a tolerance
 * counted as equal. The heap tests order entries by cost, then hops where held, then node, first
 * through the standard heap algorithms with the Later comparators, then through MinHeap checked
 * against a sorted multiset.
 */
#include "graph/path_weights.h"

#include <algorithm>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace velstrand::graph {
namespace path_weights_test {

TEST(HopCostTable, NearEqualCostsKeepTheFewerHops) {
  HopCostTable t;
  t.insert(7, 3, 5.0);
  // Dearer by 5e-11, which is within the tolerance, so one hop beats three although 5.0 was
  // inserted first.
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
    // Later turns the standard max-heap into a min-heap, so the cost 1.5 pops first despite its 9
    // hops.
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

TEST(PathHeaps, EveryPopIsTheLeastEntryHeld) {
  std::mt19937_64 rng(3);
  MinHeap<HopCostEntry, HopCostEntry::Later> heap;
  using Key = std::tuple<double, uint32_t, uint64_t>;
  std::multiset<Key> held;
  auto pop = [&] {
    ASSERT_FALSE(heap.empty());
    // t refers into the heap, so it is read before heap.pop(). Erasing from held by iterator drops
    // one of several equal keys, where erasing by value would drop them all.
    const HopCostEntry& t = heap.top();
    ASSERT_EQ(Key(t.cost, t.hops, t.node), *held.begin());
    held.erase(held.begin());
    heap.pop();
  };
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < 40; ++i) {
      // Few distinct costs, hops and nodes: many ties.
      const HopCostEntry e{static_cast<double>(rng() % 8), static_cast<uint32_t>(rng() % 4), rng() % 16};
      heap.push(e);
      held.insert(Key(e.cost, e.hops, e.node));
    }
    // 40 in and 25 out leave 15 more each round, so 750 entries are held when the final drain
    // starts.
    for (int i = 0; i < 25; ++i) pop();
  }
  while (!held.empty()) pop();
  EXPECT_TRUE(heap.empty());
}

}  // namespace path_weights_test
}  // namespace velstrand::graph
