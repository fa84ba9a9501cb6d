#include "graph/met_table.h"

#include <cstdint>
#include <map>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace velstrand::graph {
namespace met_table_test {

// What the table must answer: first depth, then the smallest pair of it.
struct Model {
  std::map<NodeId, std::tuple<uint32_t, NodeId, EdgeId>> met;
  bool enter(NodeId id, uint32_t depth, NodeId via, EdgeId edge) {
    auto [it, fresh] = met.try_emplace(id, depth, via, edge);
    auto& [d, v, e] = it->second;
    if (!fresh && d == depth && std::pair{via, edge} < std::pair{v, e}) {
      v = via;
      e = edge;
    }
    return fresh;
  }
};

// Levels of random entries, inside and outside the span (and the extreme
// ids), past the size that moves the span's ids into arrays; every answer
// equals the model's before and after the move, and in the arrays a thread
// keeps, walk after walk (two at once as well: the second gets its own).
TEST(MetTable, AnswersAsAMapAcrossTheMoveToArrays) {
  struct Case {
    NodeId first;
    uint64_t count;
  };
  for (const Case c : {Case{1000, 20000}, Case{1000, 20000}, Case{0, 0}, Case{5, MetTable::kMaxKept + 1},
                       Case{5, MetTable::kMaxDense + 1}}) {
    MetTable table(c.first, c.count);
    MetTable beside(c.first, c.count);
    EXPECT_TRUE(beside.enter(c.first + 1, 0, 0, 0));
    EXPECT_FALSE(table.contains(c.first + 1));
    Model model;
    std::mt19937_64 rng(3);
    std::vector<NodeId> ids{0, UINT64_MAX, c.first, c.first + 19999, c.first + 20000};
    for (int i = 0; i < 12000; ++i) {
      const uint64_t r = rng();
      ids.push_back(r % 4 == 0 ? r : c.first + r % 24000);
    }
    for (uint32_t depth = 0; depth < 4; ++depth) {
      for (size_t i = 0; i < ids.size(); ++i) {
        const NodeId id = ids[(i * 7919 + depth * 31) % ids.size()];
        const NodeId via = rng() % 50;
        const EdgeId edge = rng() % 50;
        ASSERT_EQ(table.enter(id, depth, via, edge), model.enter(id, depth, via, edge)) << id;
      }
      for (NodeId id : ids) {
        ASSERT_TRUE(table.contains(id));
        ASSERT_EQ(table.via_edge(id), std::get<2>(model.met.at(id))) << id;
      }
      EXPECT_FALSE(table.contains(c.first + 30000));
    }
  }
}

}  // namespace met_table_test
}  // namespace velstrand::graph
