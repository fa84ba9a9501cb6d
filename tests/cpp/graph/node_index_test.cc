#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "graph/node_selection.h"

namespace velstrand::graph {
namespace node_index_test {

// Each kind of index (contiguous, table, hashed) finds every listed id at
// its position and nothing else.
TEST(NodeIndex, FindsEveryIdOfEachKind) {
  const std::vector<std::vector<NodeId>> lists = {
      {5, 6, 7, 8}, {3, 4, 9, 20, 21}, {1, 1000000, 1u << 31, uint64_t{1} << 40}};
  for (const std::vector<NodeId>& ids : lists) {
    auto index = NodeIndex::build(ids);
    ASSERT_TRUE(index) << index.error().to_string();
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(index->find(ids[i]), i);
    for (NodeId absent : {NodeId{0}, NodeId{2}, NodeId{10}, ids.back() + 1}) {
      EXPECT_EQ(index->find(absent), NodeIndex::kNone) << absent;
    }
  }
}

// Positions are distances from the first id: a list out of order (what
// damaged metadata rows hand over) is refused, never indexed past the table.
TEST(NodeIndex, RefusesListsNotStrictlyAscending) {
  const std::vector<std::vector<NodeId>> lists = {
      {5, 3}, {4, 4}, {10, 11, 0, 12}, {100, 101, 102, 40, 103, 104}, {1, uint64_t{1} << 40, 2}};
  for (const std::vector<NodeId>& ids : lists) {
    auto index = NodeIndex::build(ids);
    ASSERT_FALSE(index) << ids.size();
    EXPECT_NE(index.error().to_string().find("not ascending"), std::string::npos) << index.error().to_string();
  }
}

}  // namespace node_index_test
}  // namespace velstrand::graph
