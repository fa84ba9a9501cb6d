#include "graph/path_marks.h"

#include <cstdint>
#include <utility>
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

// A mark's flags and the level its generation names.
std::pair<uint64_t, uint64_t> flags_and_level(const PathMarks& marks, const PathMark& m) {
  return {m.word & PathMarks::kFlagMask, (m.word >> PathMarks::kFlagBits) - marks.generation(0)};
}

TEST(PathMarks, MarksSurviveGrowthAndResetForgetsThem) {
  PathMarks marks;
  // Past kKeptSlots, so the second round starts from a table given back.
  const std::vector<NodeId> ids = sample_ids(PathMarks::kKeptSlots);
  for (int round = 0; round < 3; ++round) {
    const uint64_t flag = 1 + round % 3;
    for (size_t i = 0; i < ids.size(); ++i) {
      PathMark& m = marks.mark(ids[i]);
      EXPECT_EQ(flags_and_level(marks, m), (std::pair<uint64_t, uint64_t>{0, 0})) << ids[i];
      m.word = marks.generation(static_cast<uint32_t>(i)) << PathMarks::kFlagBits | flag;
    }
    for (size_t i = 0; i < ids.size(); ++i) {
      PathMark& m = marks.mark(ids[i]);
      EXPECT_EQ(m.node, ids[i]);
      EXPECT_EQ(flags_and_level(marks, m), (std::pair<uint64_t, uint64_t>{flag, i})) << ids[i];
      EXPECT_EQ(&marks.mark(ids[i]), &m);
    }
    marks.reset();
    // A small round between the large ones: reuses the kept table, where
    // the last round's words are still stored.
    for (size_t i : {size_t{5}, size_t{6}}) {
      EXPECT_EQ(flags_and_level(marks, marks.mark(ids[i])), (std::pair<uint64_t, uint64_t>{0, 0}));
    }
    marks.mark(ids[5]).word |= 4;
    marks.reset();
    EXPECT_EQ(flags_and_level(marks, marks.mark(ids[5])), (std::pair<uint64_t, uint64_t>{0, 0}));
    marks.reset();
  }
}

}  // namespace path_marks_test
}  // namespace velstrand::graph
