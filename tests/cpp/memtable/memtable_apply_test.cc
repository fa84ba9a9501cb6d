/*
 * Drives a memtable one operation at a time with hand-picked sequence numbers, then checks what it
 * charges, counts and returns at chosen snapshots. Most tests write the same id twice, or write
 * and then delete it, and compare a read at the earlier sequence with one at the later, so a
 * change has to add a version and not erase the old answer. Some checks go through the read
 * functions, others look into the tables directly under a MemtableReadLock. Two tests need no
 * memtable: one exercises the versioned value on its own, the other the key bounds of bare tables.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_adjacency.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_point_reads.h"
#include "memtable/memtable_tables.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace memtable_apply_test {

using namespace velstrand::testing;

// Builds properties p0 to p(n-1), each holding its own index as an int64. The names are distinct,
// so the map has exactly n entries, and in the size cases below each one adds 80 bytes to a
// version.
PropMap props_n(int n) {
  PropMap p;
  for (int i = 0; i < n; ++i) p.emplace("p" + std::to_string(i), PropValue::int64(i));
  return p;
}

// A put at the current sequence replaces the value in place and leaves history unallocated. A put
// at a newer sequence first moves the current pair to history, which is why the entry there is {2,
// 10}: the 1 was overwritten at sequence 10 and no longer exists.
TEST(VersionedTest, PutRuleAndVisibility) {
  Versioned<int> v(1, 10);
  EXPECT_EQ(v.put(2, 10), PutOutcome::SameSequence);
  EXPECT_EQ(v.history, nullptr);
  EXPECT_EQ(v.put(3, 20), PutOutcome::NewSequence);
  ASSERT_NE(v.history, nullptr);
  ASSERT_EQ(v.history->size(), 1u);
  EXPECT_EQ((*v.history)[0], (std::pair<int, EngineSeq>{2, 10}));

  struct Case {
    EngineSeq snapshot;
    std::optional<int> expected;
  };
  // A snapshot sees the newest version at or below it. Snapshot 9 precedes the first write and
  // gets null, 10 and 19 get 2 from history, and 20 onwards gets the current 3.
  for (const Case& c : std::vector<Case>{{9, std::nullopt}, {10, 2}, {19, 2}, {20, 3}, {kNewest, 3}}) {
    const int* got = v.visible(c.snapshot);
    EXPECT_EQ(got ? std::optional<int>(*got) : std::nullopt, c.expected) << c.snapshot;
  }
}

// The size estimate drives flushing, so its constants are behaviour.
TEST(MemtableApplyTest, SizeAccounting) {
  NodeRecord rich = node(1, {1, 2}, "abc", 100, props_n(2));
  rich.dense_vector = DenseVector{1, 2, 3, 4};
  rich.sparse_vector = SparseVector{{1, 0.5f}, {7, 1.5f}};

  struct Case {
    const char* name;
    std::function<void(Memtable&)> ops;
    uint64_t bytes;
  };
  const std::vector<Case> cases = {
      {"empty", [](Memtable&) {}, 0},
      // 131 version + 27 key + 16 label posting + 16 time entry.
      {"node, 3-byte key, one label", [](Memtable& m) { apply(m, node(1, {1}, "abc"), 1); }, 190},
      // Version 3 + 128 + 4*4 + 8*2 + 80*2 = 323; per label 27 + 16 + 16.
      {"node with vectors, props, two labels", [&](Memtable& m) { apply(m, rich, 1); }, 323 + 2 * 59},
      // Second write: +131 version, +24 key, +16 posting, +16 time.
      {"identical node twice",
       [](Memtable& m) {
         apply(m, node(1, {1}, "abc"), 1);
         apply(m, node(1, {1}, "abc"), 2);
       },
       190 + 187},
      {"same sequence twice changes nothing",
       [](Memtable& m) {
         apply(m, node(1, {1}, "abc"), 1);
         apply(m, node(1, {1}, "abc"), 1);
       },
       190},
      {"same-sequence overwrite with a smaller record shrinks",
       [](Memtable& m) {
         // The first write charges 190 + 2 * 80 = 350 bytes. The second replaces that version at
         // the same sequence, so the 160 bytes of properties have to be given back and not merely
         // left uncounted.
         apply(m, node(1, {1}, "abc", 100, props_n(2)), 1);
         apply(m, node(1, {1}, "abc"), 1);
       },
       190},
      // Old key released (+24), new key entry (+4 + 24), posting, time, version.
      {"key change",
       [](Memtable& m) {
         apply(m, node(1, {1}, "abc"), 1);
         apply(m, node(1, {1}, "abcd"), 2);
       },
       190 + 24 + 28 + 16 + 16 + 132},
      {"delete of a node never written here", [](Memtable& m) { del_node(m, 1, 1); }, 24},
      // 108 version + 24 triple + 4 * 56 adjacency + 3 * 16 label and id entries.
      {"edge without props", [](Memtable& m) { apply(m, edge(10, 1, 2, 1), 1); }, 404},
      {"edge updated in place",
       [](Memtable& m) {
         // One property makes the version 108 + 80 = 188 bytes. Although nothing changes in the
         // second write, it is charged in full again, triple, adjacency and label entries
         // included: 484 bytes each time.
         apply(m, edge(10, 1, 2, 1, props_n(1)), 1);
         apply(m, edge(10, 1, 2, 1, props_n(1)), 2);
       },
       2 * (188 + 24 + 224 + 48)},
      // Delete: triple +24, membership, posting and edge id +48, adjacency
      // +224, Deleted version +24, tombstone 0.
      {"edge created then deleted",
       [](Memtable& m) {
         apply(m, edge(10, 1, 2, 1), 1);
         del_edge(m, 10, 2);
       },
       404 + 320},
      {"label and batch markers",
       [](Memtable& m) {
         apply(m, WalEnsureNodeLabel{"A", 1}, 1);
         apply(m, WalEnsureEdgeLabel{"R", 1}, 2);
         apply(m, WalBeginAtomicBatch{3, 2}, 3);
         apply(m, WalCommitAtomicBatch{3, 2}, 4);
       },
       0},
  };
  // Each case starts from a new memtable, so its byte total owes nothing to the cases before it.
  for (const Case& c : cases) {
    Memtable m;
    c.ops(m);
    EXPECT_EQ(memtable_charged_bytes(m), c.bytes) << c.name;
  }
}

TEST(MemtableApplyTest, CountsAndEmptiness) {
  struct Case {
    const char* name;
    std::function<void(Memtable&)> ops;
    uint64_t nodes;
    uint64_t edges;
    bool empty;
  };
  const std::vector<Case> cases = {
      {"fresh", [](Memtable&) {}, 0, 0, true},
      {"only deletes",
       [](Memtable& m) {
         // Deletes of ids with no record here leave both counts at 0, even when repeated, but the
         // memtable is not empty: the deletes themselves are stored and must not be lost.
         del_node(m, 1, 1);
         del_node(m, 1, 2);
         del_edge(m, 5, 3);
       },
       0, 0, false},
      {"node upserted twice",
       [](Memtable& m) {
         // The count is of live nodes, not of writes, so a second upsert of the same id leaves it
         // at 1.
         apply(m, node(1, {1}, "a"), 1);
         apply(m, node(1, {1}, "a"), 2);
       },
       1, 0, false},
      {"node re-created after delete",
       [](Memtable& m) {
         apply(m, node(1, {1}, "a"), 1);
         del_node(m, 1, 2);
         apply(m, node(1, {1}, "a"), 3);
       },
       1, 0, false},
      {"update of a node living elsewhere counts here", [](Memtable& m) { apply(m, node(9, {1}, "a"), 1); }, 1, 0, false},
      {"edge created and deleted",
       [](Memtable& m) {
         apply(m, edge(10, 1, 2, 1), 1);
         apply(m, edge(11, 1, 2, 1), 2);
         del_edge(m, 10, 3);
       },
       0, 1, false},
  };
  for (const Case& c : cases) {
    Memtable m;
    c.ops(m);
    MemtableReadLock t(m);
    EXPECT_EQ(t->node_count, c.nodes) << c.name;
    EXPECT_EQ(t->edge_count, c.edges) << c.name;
  }
  // Emptiness is checked in a second pass over rebuilt memtables, where the test holds no read
  // lock while calling memtable_is_empty.
  for (const Case& c : cases) {
    Memtable m;
    c.ops(m);
    EXPECT_EQ(memtable_is_empty(m), c.empty) << c.name;
  }
}

// Recreating the node does not erase its tombstone entry. It writes a false flag at the upsert's
// sequence, 9, over the true one from 5; at(1) would throw if the entry had been removed.
TEST(MemtableApplyTest, RecreatedNodeClearsTombstone) {
  Memtable m;
  del_node(m, 1, 5);
  apply(m, node(1, {1}, "a"), 9);
  MemtableReadLock t(m);
  const PresenceFlag& flag = t->node_tombstones.at(1);
  EXPECT_FALSE(flag.value());
  EXPECT_EQ(flag.seq, 9u);
  EXPECT_EQ(t->node_count, 1u);
}

// An unchanged node still gains one version per label in the key, label and
// time maps; the record itself keeps one Live version in its history.
TEST(MemtableApplyTest, IdenticalUpsertAddsOneVersionPerMap) {
  Memtable m;
  apply(m, node(1, {1, 2}, "k"), 1);
  apply(m, node(1, {1, 2}, "k"), 2);
  MemtableReadLock t(m);
  const auto& entry = t->nodes.at(1);
  ASSERT_EQ(entry.version_count(), 2u);
  // history[0] is the version written at sequence 1. It must still be a Live record, not a
  // deletion, for a snapshot at 1 to read the node.
  EXPECT_NE(live_record((*entry.history)[0].first), nullptr);
  for (LabelId label : {1u, 2u}) {
    EXPECT_EQ(t->node_key_index.at(label).at("k").version_count(), 2u);
    EXPECT_EQ(t->node_label_runs.at(label).find(1)->version_count(), 2u);
    EXPECT_EQ(t->node_time_runs.at(label).find(NodeTimeKey{100, 1})->version_count(), 2u);
  }
}

// Time entries are keyed by time and id together, so a new updated_at cannot reuse the old entry:
// {100, 1} turns false at sequence 2 and {200, 1} appears beside it. The label run is keyed by id
// alone, so there the same entry just gains a true version at 2.
TEST(MemtableApplyTest, UpdatedAtChangeMovesTimeEntry) {
  Memtable m;
  apply(m, node(1, {1}, "k", 100), 1);
  apply(m, node(1, {1}, "k", 200), 2);
  MemtableReadLock t(m);
  const PresenceFlag& old_entry = *t->node_time_runs.at(1).find(NodeTimeKey{100, 1});
  const PresenceFlag& new_entry = *t->node_time_runs.at(1).find(NodeTimeKey{200, 1});
  EXPECT_TRUE(visible_true(old_entry, 1));
  EXPECT_FALSE(visible_true(old_entry, 2));
  EXPECT_TRUE(visible_true(new_entry, 2));
  EXPECT_EQ(t->node_label_runs.at(1).find(1)->seq, 2u);
  EXPECT_TRUE(t->node_label_runs.at(1).find(1)->value());
}

// The second write drops label 1 but keeps label 2. The key, membership and time entries under
// label 1 are withdrawn from sequence 2 on, while snapshot 1 still finds the node there.
TEST(MemtableApplyTest, LabelRemovalWithdrawsItsEntries) {
  Memtable m;
  apply(m, node(1, {1, 2}, "k"), 1);
  apply(m, node(1, {2}, "k"), 2);
  EXPECT_EQ(memtable_node_ids_by_label_filter(m, 1, 1), std::vector<NodeId>{1});
  EXPECT_TRUE(memtable_node_ids_by_label_filter(m, 1, 2).empty());
  EXPECT_EQ(memtable_node_ids_by_label_filter(m, 2, 2), std::vector<NodeId>{1});
  EXPECT_EQ(memtable_lookup_node_key(m, 1, "k", 1), NodeId{1});
  EXPECT_EQ(memtable_lookup_node_key(m, 1, "k", 2), std::nullopt);
  EXPECT_EQ(memtable_lookup_node_key(m, 2, "k", 2), NodeId{1});
  MemtableReadLock t(m);
  EXPECT_FALSE(visible_true(*t->node_time_runs.at(1).find(NodeTimeKey{100, 1}), 2));
}

// A node delete touches only the node's own entries; readers hide its edges
// through the node's tombstone.
TEST(MemtableApplyTest, NodeDeleteLeavesEdgesAlone) {
  Memtable m;
  apply(m, node(1, {1}, "a"), 1);
  apply(m, node(2, {1}, "b"), 2);
  apply(m, edge(10, 1, 2, 7), 3);
  const uint64_t before = memtable_charged_bytes(m);
  del_node(m, 2, 4);
  // Version 24, key 24, label posting 16, time 16.
  EXPECT_EQ(memtable_charged_bytes(m), before + 80);
  // Point, triple and label reads do not consult the endpoint's tombstone, so they still return
  // edge 10. Only the neighbour read hides it, and only from sequence 4: at snapshot 3 node 2 is
  // not yet deleted and the entry shows.
  EXPECT_TRUE(memtable_get_edge_at(m, 10, kNewest).has_value());
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 7, kNewest), std::vector<EdgeId>{10});
  EXPECT_EQ(memtable_edge_ids_by_label(m, 7, kNewest), std::vector<EdgeId>{10});
  EXPECT_EQ(memtable_edge_count(m), 1u);
  EXPECT_TRUE(memtable_neighbor_entries(m, 1, EdgeDirection::Outgoing, std::nullopt, kNewest).empty());
  EXPECT_EQ(memtable_neighbor_entries(m, 1, EdgeDirection::Outgoing, std::nullopt, 3).size(), 1u);
}

// Writing an existing edge id with new endpoints is a move. Both old adjacency entries are
// withdrawn at sequence 2 and both new ones start there, so no snapshot sees the edge in two
// places.
TEST(MemtableApplyTest, EdgeMoveEmptiesOldEndpoints) {
  Memtable m;
  apply(m, edge(10, 1, 2, 1), 1);
  apply(m, edge(10, 3, 4, 1), 2);
  struct Case {
    NodeId node;
    EdgeDirection dir;
    EngineSeq snapshot;
    size_t entries;
  };
  for (const Case& c : std::vector<Case>{{1, EdgeDirection::Outgoing, 1, 1},
                                         {2, EdgeDirection::Incoming, 1, 1},
                                         {1, EdgeDirection::Outgoing, 2, 0},
                                         {2, EdgeDirection::Incoming, 2, 0},
                                         {3, EdgeDirection::Outgoing, 2, 1},
                                         {4, EdgeDirection::Incoming, 2, 1},
                                         {3, EdgeDirection::Outgoing, 1, 0}}) {
    EXPECT_EQ(memtable_neighbor_entries(m, c.node, c.dir, std::nullopt, c.snapshot).size(), c.entries)
        << c.node << "@" << c.snapshot;
  }
  EXPECT_FALSE(memtable_find_edge_by_triple(m, 1, 2, 1, 2).has_value());
  EXPECT_TRUE(memtable_find_edge_by_triple(m, 3, 4, 1, 2).has_value());
}

TEST(MemtableApplyTest, TripleOwnership) {
  Memtable m;
  // Gives the one edge that the single-edge lookup names for triple (1, 2, 1) at a snapshot, or
  // nullopt when no edge holds it.
  auto holder = [&](EngineSeq s) -> std::optional<EdgeId> {
    auto r = memtable_find_edge_by_triple(m, 1, 2, 1, s);
    return r ? std::optional<EdgeId>(r->id) : std::nullopt;
  };
  apply(m, edge(10, 1, 2, 1), 1);
  apply(m, edge(11, 1, 2, 1), 2);  // a new edge takes the triple over
  EdgeRecord reweighted = edge(10, 1, 2, 1);
  reweighted.weight = 3.0f;
  apply(m, reweighted, 3);          // unchanged triple: left to edge 11
  apply(m, edge(12, 1, 3, 1), 4);
  apply(m, edge(12, 1, 2, 1), 5);  // a moving edge takes it over
  del_edge(m, 12, 6);              // the holder's delete hands it to the latest other holder
  del_edge(m, 10, 7);              // and that one's delete to the last edge holding it
  apply(m, edge(11, 1, 4, 1), 8);  // the last holder moves away: now it is empty

  // At sequence 6 edges 10 and 11 both still have the triple. Edge 10 gets it because its last
  // write, at 3, is later than 11's at 2, even though 11 has the higher id and was the earlier
  // owner.
  const std::vector<std::pair<EngineSeq, std::optional<EdgeId>>> expected = {
      {1, 10}, {2, 11}, {3, 11}, {4, 11}, {5, 12}, {6, 10}, {7, 11}, {8, std::nullopt}};
  for (const auto& [snapshot, id] : expected) EXPECT_EQ(holder(snapshot), id) << snapshot;
  // The listing returns all edges with the triple, not just its owner: at 5 the lookup names 12
  // while three edges are listed.
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, 5), (std::vector<EdgeId>{10, 11, 12}));
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 2, 1, 7), (std::vector<EdgeId>{11}));
}

TEST(MemtableApplyTest, EdgeLabelChangeMovesMembership) {
  Memtable m;
  apply(m, edge(10, 1, 2, 1), 1);
  apply(m, edge(10, 1, 2, 2), 2);
  EXPECT_EQ(memtable_edge_ids_by_label(m, 1, 1), std::vector<EdgeId>{10});
  EXPECT_TRUE(memtable_edge_ids_by_label(m, 1, 2).empty());
  EXPECT_EQ(memtable_edge_ids_by_label(m, 2, 2), std::vector<EdgeId>{10});
  // This count covers members ever written, so label 1 still reports 1 after its only edge has
  // left.
  EXPECT_EQ(memtable_edge_label_count(m, 1), 1u);
}

// The key bounds answer as a plain comparison with the least and greatest
// key does, for keys that share eight or more bytes with a bound, shorter
// ones, ones with zero and high bytes, and bounds that widen.
TEST(MemtableApplyTest, KeyBoundsAnswerAsTheirKeysCompare) {
  using namespace std::string_view_literals;
  // Each pair is a low and a high key, noted in turn on the same tables. The second lowers only
  // the low bound, the third widens both ends. The sv suffix keeps embedded zero bytes, which a
  // plain C string conversion would cut off.
  const std::vector<std::pair<std::string_view, std::string_view>> notes = {
      {"user0010"sv, "user0020x"sv}, {"user0005\0"sv, "user0005\0"sv}, {"abc"sv, "\xff\xff"sv}};
  const std::vector<std::string_view> probes = {
      ""sv, "a"sv, "abc"sv, "abc\0"sv, "abb\xff"sv, "user0005"sv, "user0005\0"sv, "user0005\0\0"sv,
      "user0010"sv, "user001"sv, "user0010\0"sv, "user0015"sv, "user0020"sv, "user0020x"sv,
      "user0020x\0"sv, "user0020y"sv, "user0021"sv, "\xff"sv, "\xff\xff"sv, "\xff\xff\0"sv};
  MemtableTables t;
  // With no key noted yet there are no bounds to fall within, so every probe must be refused, the
  // empty key included.
  for (std::string_view p : probes) EXPECT_FALSE(t.may_hold_node_key(p));
  for (const auto& [lo, hi] : notes) {
    t.note_node_keys(lo, hi);
    for (std::string_view p : probes) {
      // The expected answer is string_view's own order, which compares bytes as unsigned and puts
      // a prefix before its extensions. With a high bound of "user0020x", "user0020" is inside,
      // while "user0020y" and "user0020x" plus a zero byte are outside.
      EXPECT_EQ(t.may_hold_node_key(p), p >= t.node_key_lo && p <= t.node_key_hi)
          << "[" << t.node_key_lo << ", " << t.node_key_hi << "] " << p;
    }
  }
}

}  // namespace memtable_apply_test
}  // namespace velstrand
