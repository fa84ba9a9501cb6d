#include "graph/path_marks.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

namespace velstrand::graph {
namespace path_marks_test {

// Consecutive ids, ids that share their low bits, and the extremes.
std::vector<NodeId> sample_ids(size_t n) {
  std::vector<NodeId> ids{0, UINT64_MAX};
  for (size_t i = 1; ids.size() < n; ++i) {
    ids.push_back(i);
    ids.push_back(i << 32);
  }
  return ids;
}

TEST(PathMarks, MarksSurviveGrowthAndResetForgetsThem) {
  PathMarks marks;
  // Past kKeptSlots, so the second round starts from a table given back.
  const std::vector<NodeId> ids = sample_ids(PathMarks::kKeptSlots);
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < ids.size(); ++i) {
      PathMark& m = marks.mark(ids[i]);
      EXPECT_EQ(m.flags, 0u);
      EXPECT_EQ(m.edge, 0u);
      m.flags = 1;
      m.level = static_cast<uint32_t>(i);
      m.edge = static_cast<EdgeId>(round) + 1;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      const PathMark* m = marks.find(ids[i]);
      ASSERT_NE(m, nullptr) << ids[i];
      EXPECT_EQ(m->node, ids[i]);
      EXPECT_EQ(m->level, i);
      EXPECT_EQ(m->edge, static_cast<EdgeId>(round) + 1);
      EXPECT_EQ(&marks.mark(ids[i]), m);
    }
    EXPECT_EQ(marks.find(3ull << 33 | 1), nullptr);
    marks.reset();
    EXPECT_EQ(marks.find(ids[5]), nullptr);
    // A small round between the large ones: reuses the kept table.
    marks.mark(ids[5]).level = 9;
    EXPECT_EQ(marks.find(ids[5])->level, 9u);
    EXPECT_EQ(marks.find(ids[6]), nullptr);
    marks.reset();
  }
}

}  // namespace path_marks_test
}  // namespace velstrand::graph
