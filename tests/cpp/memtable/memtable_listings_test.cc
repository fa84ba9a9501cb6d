/*
 * Replays small hand-built histories of node and edge writes and checks the listings, counts and
 * tombstone maps read back from them. Each write carries an engine sequence, and a read at a
 * snapshot is expected to see the writes up to and including that sequence, with kNewest seeing
 * them all. Some reads take no snapshot and are expected to reflect the newest state. Ids are
 * often written out of order, so a listing that merely echoed insertion order would fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "memtable/memtable_flush_reads.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_property_reads.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace memtable_listings_test {

using namespace velstrand::testing;

TEST(ListingsTest, VisibleAndDeletedNodesOverTime) {
  Memtable m;
  apply(m, node(4, {1}, "x"), 10);
  apply(m, node(1, {1}, "a"), 12);
  del_node(m, 1, 15);
  struct Case {
    EngineSeq snapshot;
    std::vector<NodeId> visible;
    bool node1_deleted;
  };
  // The snapshots sit on and beside each write: 9 precedes them all, 11 falls between the two
  // puts, 12 equals the second put's sequence and must include it, 14 is the last view before the
  // delete and 15 the first that sees it.
  for (const Case& c : std::vector<Case>{{9, {}, false},
                                         {11, {4}, false},
                                         {12, {1, 4}, false},
                                         {14, {1, 4}, false},
                                         {15, {4}, true},
                                         {kNewest, {4}, true}}) {
    EXPECT_EQ(memtable_visible_node_ids(m, c.snapshot), c.visible) << c.snapshot;
    EXPECT_EQ(memtable_visible_node_count(m, c.snapshot), c.visible.size()) << c.snapshot;
    EXPECT_EQ(memtable_has_visible_node(m, c.snapshot), !c.visible.empty()) << c.snapshot;
    EXPECT_EQ(memtable_deleted_node_ids(m, c.snapshot).contains(1), c.node1_deleted) << c.snapshot;
  }
}

TEST(ListingsTest, LabelListings) {
  Memtable m;
  apply(m, node(3, {1, 2}, "c"), 1);
  apply(m, node(1, {1}, "a"), 2);
  apply(m, node(2, {2}, "b"), 3);
  apply(m, node(3, {2}, "c"), 20);  // loses label 1
  // Node 3 was written before node 1, so {1, 3} also checks the order. Snapshot 19 still reads
  // node 3's version from sequence 1, which carries label 1; snapshot 20 reads the one that
  // dropped it.
  EXPECT_EQ(memtable_node_ids_by_label_filter(m, 1, 19), (std::vector<NodeId>{1, 3}));
  EXPECT_EQ(memtable_node_ids_by_label_filter(m, 1, 20), (std::vector<NodeId>{1}));
  EXPECT_EQ(memtable_node_ids_by_label_filter(m, 2, kNewest), (std::vector<NodeId>{2, 3}));
  EXPECT_TRUE(memtable_node_ids_by_label_filter(m, 9, kNewest).empty());
  // The id passed in is excluded: after member 1 comes 3 at snapshot 19, and nothing at 20, where
  // node 3 no longer has the label.
  EXPECT_EQ(memtable_next_label_member(m, 1, 1, 19), std::optional<NodeId>(3));
  EXPECT_EQ(memtable_next_label_member(m, 1, 1, 20), std::nullopt);
  // Labels come out ascending whatever order they were first used in.
  apply(m, node(4, {7}, "d"), 24);
  apply(m, node(5, {0}, "e"), 25);
  EXPECT_EQ(memtable_present_node_labels(m, 24), (std::vector<LabelId>{1, 2, 7}));
  EXPECT_EQ(memtable_present_node_labels(m, kNewest), (std::vector<LabelId>{0, 1, 2, 7}));
  // The groups take no snapshot and follow each node's newest labels, so node 3 appears under 2
  // but not under 1.
  EXPECT_EQ(memtable_node_label_groups(m),
            (std::vector<LabelMembers>{{0, {5}}, {1, {1}}, {2, {2, 3}}, {7, {4}}}));

  apply(m, edge(7, 1, 2, 5), 21);
  apply(m, edge(6, 1, 2, 5), 22);
  del_edge(m, 7, 23);
  EXPECT_EQ(memtable_edge_ids_by_label(m, 5, 22), (std::vector<EdgeId>{6, 7}));
  EXPECT_EQ(memtable_edge_ids_by_label(m, 5, 23), (std::vector<EdgeId>{6}));
  // The label count is an upper bound: the deleted edge still counts.
  EXPECT_EQ(memtable_edge_label_count(m, 5), 2u);
  EXPECT_EQ(memtable_edge_label_count(m, 6), 0u);
  // Unlike the per-label count above, the total leaves out the deleted edge 7, so only edge 6
  // remains.
  EXPECT_EQ(memtable_edge_count(m), 1u);
  EXPECT_EQ(memtable_deleted_edge_ids(m, 22).size(), 0u);
  EXPECT_TRUE(memtable_deleted_edge_ids(m, 23).contains(7));
}

// The label count kept by the writes against the listing it stands for, at
// every snapshot (the newest ones read the kept count, older ones walk):
// appends, puts below the last id (past the run's cut-off, into a tree),
// labels lost and regained, overwrites at one sequence and deletes.
TEST(ListingsTest, LabelVisibleCountMatchesTheListing) {
  Memtable m;
  EngineSeq seq = 0;
  for (NodeId id = 200; id < 260; ++id) apply(m, node(id, {1}, "n"), ++seq);
  for (NodeId id = 100; id < 120; ++id) apply(m, node(id, {1, 2}, "n"), ++seq);
  apply(m, node(205, {2}, "n"), ++seq);
  apply(m, node(206, {2}, "n"), ++seq);
  // seq is deliberately not advanced: this put shares the sequence of the one above and must
  // replace it, so node 206 ends with label 1 and no snapshot shows it without.
  apply(m, node(206, {1}, "n"), seq);
  apply(m, node(205, {1}, "n"), ++seq);
  del_node(m, 110, ++seq);
  del_node(m, 250, ++seq);
  apply(m, node(250, {1}, "n"), ++seq);
  for (LabelId label : {LabelId{1}, LabelId{2}, LabelId{9}}) {
    // The range runs from before the first write to one past the last, so each intermediate state
    // is compared.
    for (EngineSeq s = 0; s <= seq + 1; ++s) {
      EXPECT_EQ(memtable_node_label_visible_count(m, label, s), memtable_node_ids_by_label_filter(m, label, s).size())
          << label << " at " << s;
    }
    EXPECT_EQ(memtable_node_label_visible_count(m, label, kNewest),
              memtable_node_ids_by_label_filter(m, label, kNewest).size())
        << label;
  }
  // A fixed number guards against the count and the listing being wrong together. 60 + 20 nodes
  // carry label 1, 205 and 206 get it back, 250 is deleted and rewritten, and only 110 stays
  // deleted: 80 - 1 = 79.
  EXPECT_EQ(memtable_node_label_visible_count(m, 1, kNewest), 79u);
}

// Hash-map listings are sorted on the way out, below and above the
// insertion-sort cut-off.
TEST(ListingsTest, ListsAreAscending) {
  for (int n : {20, 21, 200}) {
    Memtable m;
    std::vector<uint64_t> expected;
    for (int i = 0; i < n; ++i) {
      // Scatters the ids without repeats: 7919 shares no factor with 1000, so i = 0, 1, 2 give 1,
      // 920, 839, and ids stay distinct while n is at most 1000. A repeat would put a duplicate in
      // expected that no listing returns.
      uint64_t id = (static_cast<uint64_t>(i) * 7919) % 1000 + 1;
      apply(m, node(id, {1}, std::to_string(id)), i + 1);
      // Edge sequences continue after the node ones: with n = 20, nodes take 1 to 20 and edges 21
      // to 40.
      apply(m, edge(id, 1, 2, 1), n + i + 1);
      expected.push_back(id);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(memtable_visible_node_ids(m, kNewest), expected) << n;
    EXPECT_EQ(memtable_edge_ids_by_label(m, 1, kNewest), expected) << n;
    // Label members put out of id order, into a short run and past the
    // length at which the run turns into a tree.
    EXPECT_EQ(memtable_node_ids_by_label_filter(m, 1, kNewest), expected) << n;
    EXPECT_EQ(memtable_node_label_groups(m), (std::vector<LabelMembers>{{1, expected}})) << n;
    std::vector<uint64_t> walked;
    // Passing nullopt starts at the lowest member; each later call resumes after the id just
    // returned, until none is left.
    for (auto id = memtable_next_label_member(m, 1, std::nullopt, kNewest); id;
         id = memtable_next_label_member(m, 1, *id, kNewest)) {
      walked.push_back(*id);
    }
    EXPECT_EQ(walked, expected) << n;
  }
}

TEST(ListingsTest, TombstonesForFlush) {
  Memtable m;
  del_node(m, 1, 2, 200);
  apply(m, node(1, {1}, "a"), 3);  // deleted then created: no entry
  apply(m, node(2, {1}, "b"), 4);
  del_node(m, 2, 5, 500);           // created then deleted
  del_node(m, 3, 6, 600);           // never written before
  apply(m, edge(9, 1, 2, 1), 7);
  del_edge(m, 9, 8, 800);

  // Only ids whose newest write is a delete get an entry, including node 3, which has no record
  // here. A mark holds the deletion time first and the sequence second, the reverse of the
  // del_node arguments.
  TombstoneMarks nodes = memtable_node_tombstones(m);
  EXPECT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes.at(2), (DeletionMark{500, 5}));
  EXPECT_EQ(nodes.at(3), (DeletionMark{600, 6}));
  TombstoneMarks edges = memtable_edge_tombstones(m);
  ASSERT_EQ(edges.size(), 1u);
  EXPECT_EQ(edges.at(9), (DeletionMark{800, 8}));
}

TEST(ListingsTest, PlannerEdgeCounts) {
  Memtable m;
  auto e = [](EdgeId id, LabelId label, int64_t updated, int64_t from, int64_t to, float w) {
    EdgeRecord r = edge(id, 1, 2, label);
    r.updated_at = updated;
    r.valid_from = from;
    r.valid_to = to;
    r.weight = w;
    return r;
  };
  apply(m, e(1, 1, 100, 10, 1000, 0.5f), 1);
  apply(m, e(2, 1, 200, 20, 2000, 1.5f), 2);
  apply(m, e(3, 2, 300, 30, 3000, std::nanf("")), 3);
  apply(m, e(4, 1, 150, 15, 1500, 1.0f), 4);
  // Edge 4 would raise the newest unbounded counts to 4 and fall inside both weight ranges below,
  // so a count that ignored deletes would show.
  del_edge(m, 4, 5);

  using B = RangeBound<int64_t>;
  struct Case {
    const char* name;
    std::optional<LabelId> label;
    TimeRange range;
    EngineSeq snapshot;
    // One range is applied separately to three time fields, giving three expected counts per case.
    uint64_t updated, valid_from, valid_to;
  };
  // For example, a lower bound of 200 inclusive keeps updated_at 200 and 300 (2), no valid_from,
  // as the largest is 30 (0), and valid_to 1000, 2000 and 3000 (3). In the last case an unsigned
  // comparison would turn -5 into a huge lower bound and match nothing.
  const std::vector<Case> cases = {
      {"unbounded", std::nullopt, {}, kNewest, 3, 3, 3},
      {"label 1", 1, {}, kNewest, 2, 2, 2},
      {"before the delete", 1, {}, 4, 3, 3, 3},
      {"inclusive lower at a value", std::nullopt, {B{200, true}, std::nullopt}, kNewest, 2, 0, 3},
      {"exclusive lower at a value", std::nullopt, {B{200, false}, std::nullopt}, kNewest, 1, 0, 3},
      {"inclusive upper", std::nullopt, {std::nullopt, B{20, true}}, kNewest, 0, 2, 0},
      {"exclusive upper", std::nullopt, {std::nullopt, B{20, false}}, kNewest, 0, 1, 0},
      {"negative bounds compare signed", std::nullopt, {B{-5, true}, B{2000, true}}, kNewest, 3, 3, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(memtable_count_edges_updated_in_range(m, c.label, c.range, c.snapshot), c.updated) << c.name;
    EXPECT_EQ(memtable_count_edges_valid_from_in_range(m, c.label, c.range, c.snapshot), c.valid_from) << c.name;
    EXPECT_EQ(memtable_count_edges_valid_to_in_range(m, c.label, c.range, c.snapshot), c.valid_to) << c.name;
  }

  using W = RangeBound<float>;
  // Even without bounds the NaN weight of edge 3 is left out, so three live edges count as 2.
  EXPECT_EQ(memtable_count_edges_weight_in_range(m, std::nullopt, {}, kNewest), 2u);  // NaN skipped
  EXPECT_EQ(memtable_count_edges_weight_in_range(m, std::nullopt, {W{0.5f, false}, std::nullopt}, kNewest), 1u);
  EXPECT_EQ(memtable_count_edges_weight_in_range(m, std::nullopt, {W{0.5f, true}, W{1.5f, false}}, kNewest), 1u);
}

}  // namespace memtable_listings_test
}  // namespace velstrand
