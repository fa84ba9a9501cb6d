#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "memtable/memtable_adjacency.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace memtable_adjacency_test {

using namespace velstrand::testing;

// Node 1's edges (labels 1 and 2):
//   10: 1 -> 2 (label 1)      11: 1 -> 3 (label 2)     12: 1 -> 1 (self-loop, label 1)
//   13: 2 -> 1 (label 1)      14: 1 -> 2 (label 1), deleted at 30
// Node 3 is deleted at 40; node 5 is deleted at 50.
class AdjacencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply(m, edge(10, 1, 2, 1), 10);
    apply(m, edge(11, 1, 3, 2), 11);
    apply(m, edge(12, 1, 1, 1), 12);
    apply(m, edge(13, 2, 1, 1), 13);
    apply(m, edge(14, 1, 2, 1), 14);
    apply(m, edge(20, 6, 5, 1), 15);
    del_edge(m, 14, 30);
    del_node(m, 3, 40);
    del_node(m, 5, 50);
  }

  std::vector<EdgeId> neighbours(NodeId n, EdgeDirection d, EngineSeq s,
                                 MemtableLabelFilter f = std::nullopt) {
    std::vector<EdgeId> ids;
    for (const AdjacentEdge& e : memtable_neighbor_entries(m, n, d, f, s)) ids.push_back(e.edge_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  std::vector<EdgeId> walk(NodeId n, bool outgoing, EngineSeq s, MemtableLabelFilter f = std::nullopt) {
    std::vector<EdgeId> ids;
    std::optional<EdgeId> after;
    while (auto next = memtable_neighbors_for_direction(m, n, outgoing, f, s, after)) {
      ids.push_back(*next);
      after = next;
    }
    return ids;
  }

  Memtable m;
};

TEST_F(AdjacencyTest, DirectionsAndSnapshots) {
  const LabelId only2[] = {2};
  struct Case {
    const char* name;
    NodeId node;
    EdgeDirection dir;
    EngineSeq snapshot;
    MemtableLabelFilter filter;
    std::vector<EdgeId> expected;
  };
  const std::vector<Case> cases = {
      {"outgoing before the delete", 1, EdgeDirection::Outgoing, 29, std::nullopt, {10, 11, 12, 14}},
      {"outgoing after the delete", 1, EdgeDirection::Outgoing, 30, std::nullopt, {10, 11, 12}},
      {"incoming", 1, EdgeDirection::Incoming, 30, std::nullopt, {12, 13}},
      {"both lists the self-loop once", 1, EdgeDirection::Both, 30, std::nullopt, {10, 11, 12, 13}},
      {"label filter", 1, EdgeDirection::Both, 30, std::span<const LabelId>(only2), {11}},
      {"empty label filter", 1, EdgeDirection::Both, 30, std::span<const LabelId>(), {}},
      {"other end tombstoned", 1, EdgeDirection::Outgoing, 40, std::nullopt, {10, 12}},
      {"before any edge", 1, EdgeDirection::Both, 9, std::nullopt, {}},
      {"tombstoned node itself", 5, EdgeDirection::Incoming, 50, std::nullopt, {}},
      {"tombstoned node before its delete", 5, EdgeDirection::Incoming, 49, std::nullopt, {20}},
      {"node without edges", 77, EdgeDirection::Both, kNewest, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(neighbours(c.node, c.dir, c.snapshot, c.filter), c.expected) << c.name;
    // The cursor walks give the same edges per direction, in id order.
    if (c.dir != EdgeDirection::Both) {
      EXPECT_EQ(walk(c.node, c.dir == EdgeDirection::Outgoing, c.snapshot, c.filter), c.expected)
          << c.name;
    }
  }
}

TEST_F(AdjacencyTest, SelfLoopOncePerDirection) {
  auto count_12 = [&](EdgeDirection d) {
    auto all = neighbours(1, d, kNewest);
    return std::count(all.begin(), all.end(), EdgeId{12});
  };
  EXPECT_EQ(count_12(EdgeDirection::Outgoing), 1);
  EXPECT_EQ(count_12(EdgeDirection::Incoming), 1);
  EXPECT_EQ(count_12(EdgeDirection::Both), 1);
}

TEST_F(AdjacencyTest, EntriesCarryTheEdge) {
  auto in = memtable_neighbor_entries(m, 2, EdgeDirection::Incoming, std::nullopt, 10);
  ASSERT_EQ(in.size(), 1u);
  EXPECT_EQ(in[0], (AdjacentEdge{1, 10, 0, kValidToOpenEnded, 1, 1.0f}));
}

TEST_F(AdjacencyTest, CursorBounds) {
  EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, 29, std::nullopt), EdgeId{10});
  EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, 29, EdgeId{10}), EdgeId{11});
  // A bound that is not itself an edge of the node.
  EXPECT_EQ(memtable_in_neighbors(m, 1, std::nullopt, 29, EdgeId{5}), EdgeId{12});
  EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, 29, EdgeId{14}), std::nullopt);
  EXPECT_EQ(memtable_out_neighbors(m, 3, std::nullopt, 39, std::nullopt), std::nullopt);
}

TEST_F(AdjacencyTest, TripleListingIgnoresNodeTombstones) {
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, 29), (std::vector<EdgeId>{10, 14}));
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, 30), (std::vector<EdgeId>{10}));
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 3, 2, kNewest), (std::vector<EdgeId>{11}));
  EXPECT_TRUE(memtable_edge_ids_by_triple(m, 1, 3, 1, kNewest).empty());
}

TEST_F(AdjacencyTest, Estimate) {
  const NodeId one[] = {1};
  const NodeId none[] = {77};
  const NodeId deleted_target[] = {5};
  const LabelId only1[] = {1};
  struct Case {
    const char* name;
    std::span<const NodeId> nodes;
    EdgeDirection dir;
    MemtableLabelFilter filter;
    EngineSeq snapshot;
    AdjacencyEstimate expected;
  };
  const std::vector<Case> cases = {
      // Every edge id ever recorded counts, deleted 14 included; labels ignored.
      {"outgoing", one, EdgeDirection::Outgoing, std::span<const LabelId>(only1), kNewest, {4, false}},
      {"both", one, EdgeDirection::Both, std::nullopt, kNewest, {6, false}},
      {"node without edges", none, EdgeDirection::Both, std::nullopt, kNewest, {0, true}},
      {"empty node list", {}, EdgeDirection::Both, std::nullopt, kNewest, {0, true}},
      {"empty filter", one, EdgeDirection::Both, std::span<const LabelId>(), kNewest, {0, true}},
      {"tombstoned node skipped", deleted_target, EdgeDirection::Incoming, std::nullopt, 50, {0, true}},
      {"before its tombstone", deleted_target, EdgeDirection::Incoming, std::nullopt, 49, {1, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memtable_adjacency_estimate(m, c.nodes, c.dir, c.filter, c.snapshot), c.expected)
        << c.name;
  }
}

TEST(AdjacencyStandaloneTest, EstimateOfNodeWhoseOnlyEdgeWasDeleted) {
  Memtable m;
  apply(m, edge(10, 1, 2, 1), 1);
  del_edge(m, 10, 2);
  const NodeId one[] = {1};
  EXPECT_EQ(memtable_adjacency_estimate(m, one, EdgeDirection::Outgoing, std::nullopt, kNewest),
            (AdjacencyEstimate{1, false}));
  EXPECT_TRUE(memtable_neighbor_entries(m, 1, EdgeDirection::Both, std::nullopt, kNewest).empty());
}

// Edge ids arrive out of order when older edges are written again: short
// lists take them in place, long ones (past 64 entries) switch to a tree;
// either way listings and cursor walks stay ascending and every version
// stays visible at its snapshot.
TEST(AdjacencyStandaloneTest, OlderEdgeIdsArrivingLate) {
  for (const size_t count : {size_t{20}, size_t{200}}) {
    Memtable m;
    std::vector<EdgeId> ids;
    for (EdgeId e = 1; e <= count; ++e) ids.push_back(100 + 2 * e);
    // The newer half in order first, then the older half newest first.
    std::vector<EdgeId> order(ids.begin() + count / 2, ids.end());
    order.insert(order.end(), ids.rbegin() + (count - count / 2), ids.rend());
    EngineSeq seq = 0;
    for (EdgeId e : order) apply(m, edge(e, 1, 2, 1), ++seq);
    const EngineSeq all = seq;
    // Rewrite one of the older edges towards node 3, and delete another.
    apply(m, edge(ids[1], 1, 3, 1), ++seq);
    del_edge(m, ids[2], ++seq);

    std::vector<EdgeId> walked;
    std::optional<EdgeId> after;
    while (auto next = memtable_out_neighbors(m, 1, std::nullopt, all, after)) {
      walked.push_back(*next);
      after = next;
    }
    EXPECT_EQ(walked, ids) << count;
    EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, all), ids) << count;

    std::vector<EdgeId> now = ids;
    now.erase(now.begin() + 1, now.begin() + 3);
    EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, seq), now) << count;
    EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 3, 1, seq), std::vector<EdgeId>{ids[1]}) << count;
    EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, seq, ids[0]), ids[1]) << count;
    EXPECT_EQ(memtable_out_neighbors(m, 1, std::nullopt, seq, ids[1]), ids[3]) << count;
    EXPECT_EQ(memtable_in_neighbors(m, 2, std::nullopt, seq, ids[0]), ids[3]) << count;
  }
}

}  // namespace memtable_adjacency_test
}  // namespace velstrand
