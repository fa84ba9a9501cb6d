#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memtable/memtable_declared_index.h"
#include "memtable/memtable_point_reads.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace memtable_point_reads_test {

using namespace velstrand::testing;

// One small history shared by the tables below:
//   node 1: live at 3 (key "a"), deleted at 5 (at time 500), live again at 9
//   node 2: live at 4 with key "k1", key changed to "k2" at 20
//   node 3: deleted at 6 without ever being written here
//   node 7: live at 2
//   edge 10: 1 -> 2, label 1, created at 10
//   edge 11: 2 -> 1, label 1, created at 12, deleted at 30 (at time 3000)
class PointReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apply(m, node(7, {1}, "seven"), 2);
    apply(m, node(1, {1}, "a"), 3);
    apply(m, node(2, {1}, "k1"), 4);
    del_node(m, 1, 5, 500);
    del_node(m, 3, 6, 600);
    apply(m, node(1, {1}, "a"), 9);
    apply(m, edge(10, 1, 2, 1), 10);
    apply(m, edge(11, 2, 1, 1), 12);
    apply(m, node(2, {1}, "k2"), 20);
    del_edge(m, 11, 30, 3000);
  }
  Memtable m;
};

TEST_F(PointReadsTest, NodeAnswersAtSnapshots) {
  struct Case {
    NodeId id;
    EngineSeq snapshot;
    std::optional<EngineSeq> live_write_seq;  // the visible Live version's write_seq
    bool tombstoned;
    std::optional<DeletionMark> deletion;
  };
  const std::vector<Case> cases = {
      {1, 2, std::nullopt, false, std::nullopt},  // present, but nothing visible yet
      {1, 3, 3, false, std::nullopt},
      {1, 4, 3, false, std::nullopt},
      {1, 5, std::nullopt, true, DeletionMark{500, 5}},
      {1, 7, std::nullopt, true, DeletionMark{500, 5}},
      {1, 9, 9, false, std::nullopt},
      {1, kNewest, 9, false, std::nullopt},
      {3, 5, std::nullopt, false, std::nullopt},
      {3, 6, std::nullopt, true, DeletionMark{600, 6}},
      {3, kNewest, std::nullopt, true, DeletionMark{600, 6}},
      {99, kNewest, std::nullopt, false, std::nullopt},  // never written here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "node " << c.id << " @" << c.snapshot);
    auto rec = memtable_get_node_at(m, c.id, c.snapshot);
    EXPECT_EQ(rec ? std::optional<EngineSeq>(rec->write_seq) : std::nullopt, c.live_write_seq);
    EXPECT_EQ(memtable_node_deleted_at(m, c.id, c.snapshot), c.tombstoned);
    EXPECT_EQ(memtable_node_deletion_at(m, c.id, c.snapshot), c.deletion);
  }
}

TEST_F(PointReadsTest, EdgeAnswersAtSnapshots) {
  struct Case {
    EdgeId id;
    EngineSeq snapshot;
    MemtableEdgeState state;
    bool tombstoned;
    std::optional<DeletionMark> deletion;
  };
  const std::vector<Case> cases = {
      {10, 9, MemtableEdgeState::Absent, false, std::nullopt},
      {10, 10, MemtableEdgeState::Live, false, std::nullopt},
      {11, 29, MemtableEdgeState::Live, false, std::nullopt},
      {11, 30, MemtableEdgeState::Deleted, true, DeletionMark{3000, 30}},
      {11, kNewest, MemtableEdgeState::Deleted, true, DeletionMark{3000, 30}},
      {99, kNewest, MemtableEdgeState::Absent, false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "edge " << c.id << " @" << c.snapshot);
    EXPECT_EQ(memtable_edge_state_at(m, c.id, c.snapshot), c.state);
    EXPECT_EQ(memtable_get_edge_at(m, c.id, c.snapshot).has_value(),
              c.state == MemtableEdgeState::Live);
    EXPECT_EQ(memtable_edge_metadata_at(m, c.id, c.snapshot).has_value(),
              c.state == MemtableEdgeState::Live);
    EXPECT_EQ(memtable_edge_deleted_at(m, c.id, c.snapshot), c.tombstoned);
    EXPECT_EQ(memtable_edge_deletion_at(m, c.id, c.snapshot), c.deletion);
  }
  // The write path's view ignores snapshots: edge 11's newest value is a delete.
  EXPECT_FALSE(memtable_edge_state(m, 11).has_value());
  auto state = memtable_edge_state(m, 10);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(*state, (EdgeDegreeState{{1, 2, 100, 0, kValidToOpenEnded, 1.0f}, 60}));
  EXPECT_EQ(*memtable_edge_metadata_at(m, 10, kNewest),
            (EdgeMeta{{1, 2, 100, 0, kValidToOpenEnded, 1.0f}, 1, 10}));
}

// An edge whose version was not yet written at the snapshot but whose
// tombstone was (only possible with sequences out of order) is Deleted by
// the tombstone map alone.
TEST(PointReadsStandaloneTest, EdgeStateFallsBackToTombstone) {
  Memtable m;
  del_edge(m, 5, 10);
  EXPECT_EQ(memtable_edge_state_at(m, 5, 9), MemtableEdgeState::Absent);
  EXPECT_EQ(memtable_edge_state_at(m, 5, 10), MemtableEdgeState::Deleted);
}

TEST_F(PointReadsTest, KeyLookups) {
  struct Case {
    const char* key;
    EngineSeq snapshot;
    std::optional<NodeId> node;
    std::optional<EngineSeq> write_seq;
  };
  const std::vector<Case> cases = {
      {"k1", 3, std::nullopt, std::nullopt},  // before node 2 existed
      {"k1", 15, 2, 4},
      {"k1", 25, std::nullopt, std::nullopt},  // released at 20
      {"k2", 15, std::nullopt, std::nullopt},
      {"k2", 20, 2, 20},
      {"a", 4, 1, 3},
      {"a", 7, std::nullopt, std::nullopt},  // node 1 deleted at 5
      {"a", 9, 1, 9},
      {"nope", kNewest, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.key << " @" << c.snapshot);
    EXPECT_EQ(memtable_lookup_node_key(m, 1, c.key, c.snapshot), c.node);
    auto rec = memtable_get_node_by_key_at(m, 1, c.key, c.snapshot);
    EXPECT_EQ(rec ? std::optional<EngineSeq>(rec->write_seq) : std::nullopt, c.write_seq);
  }
  EXPECT_EQ(memtable_lookup_node_key(m, 2, "k2", kNewest), std::nullopt);  // other label
}

// A key entry leads a read to the holder's newest version only when the
// snapshot sees the entry's newest put; a node rewritten under its own key
// reads at each snapshot the version written by then, and a copy that
// outlives its original reads the same. Keys short, at the longest the
// entries hold inline, one byte past it, and long.
TEST(PointReadsStandaloneTest, KeyReadsOfANodeRewrittenUnderItsKey) {
  for (size_t pad : {0, 11, 12, 60}) {
    const std::string five = "five" + std::string(pad, '.');
    const std::string cinq = "cinq" + std::string(pad, '.');
    auto original = std::make_unique<Memtable>();
    apply(*original, node(5, {1}, five, 100), 3);
    apply(*original, node(5, {1}, five, 200), 8);
    apply(*original, node(5, {1}, five, 250), 8);  // the same write again
    del_node(*original, 5, 10);
    apply(*original, node(5, {1}, cinq, 300), 12);
    MemtableHandle copy = copy_memtable(*original);
    struct Case {
      const std::string& key;
      EngineSeq snapshot;
      std::optional<int64_t> updated_at;
    };
    const std::vector<Case> cases = {
        {five, 2, std::nullopt}, {five, 3, 100},          {five, 7, 100},
        {five, 8, 250},          {five, 9, 250},          {five, 10, std::nullopt},
        {five, kNewest, std::nullopt}, {cinq, 11, std::nullopt}, {cinq, kNewest, 300},
    };
    for (const Memtable* m : {original.get(), copy.get()}) {
      for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (m == copy.get() ? "copy " : "") << c.key << " @" << c.snapshot);
        auto rec = memtable_get_node_by_key_at(*m, 1, c.key, c.snapshot);
        EXPECT_EQ(rec ? std::optional<int64_t>(rec->updated_at) : std::nullopt, c.updated_at);
        NodeRecord out;
        std::span<const uint8_t> props;
        EXPECT_EQ(memtable_get_node_by_key_borrowing_props(*m, 1, c.key, c.snapshot, out, props),
                  c.updated_at.has_value());
        if (c.updated_at) {
          EXPECT_EQ(out.updated_at, *c.updated_at);
        }
      }
      if (m == original.get()) original.reset();
    }
  }
}

// A copy answers key lookups from its own records: a write to the original
// after the copy does not show through it.
TEST_F(PointReadsTest, CopyAnswersKeyLookupsFromItsOwnRecords) {
  MemtableHandle copy = copy_memtable(m);
  apply(m, node(2, {1}, "k2", 999), 40);
  auto rec = memtable_get_node_by_key_at(*copy, 1, "k2", kNewest);
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->updated_at, 100);
  EXPECT_EQ(rec->write_seq, 20u);
  EXPECT_EQ(memtable_get_node_by_key_at(m, 1, "k2", kNewest)->updated_at, 999);
}

// The node reads that answer without the lock while a memtable holds no
// node entry: a memtable of edges only answers Absent, one whose only node
// write is a delete answers Deleted, and a copy of one holding nodes
// answers from them.
TEST(PointReadsStandaloneTest, NodeReadsOfMemtablesWithoutNodeVersions) {
  Memtable edges_only;
  apply(edges_only, edge(10, 1, 2, 1), 3);
  Memtable delete_only;
  del_node(delete_only, 5, 4);
  Memtable holder;
  apply(holder, node(5, {1}, "five"), 4);
  MemtableHandle copy = copy_memtable(holder);

  NodeRecord out;
  std::span<const uint8_t> props;
  EXPECT_EQ(memtable_node_at_borrowing_props(edges_only, 5, kNewest, out, props), NodeMetaState::Absent);
  EXPECT_FALSE(memtable_node_deleted_at(edges_only, 5, kNewest));
  EXPECT_FALSE(memtable_get_node_by_key_borrowing_props(edges_only, 1, "five", kNewest, out, props));
  EXPECT_EQ(memtable_node_id_by_key_at(edges_only, 1, "five", kNewest), std::nullopt);

  EXPECT_EQ(memtable_node_at_borrowing_props(delete_only, 5, kNewest, out, props), NodeMetaState::Deleted);
  EXPECT_TRUE(memtable_node_deleted_at(delete_only, 5, kNewest));

  for (const Memtable* m : {&holder, copy.get()}) {
    EXPECT_EQ(memtable_node_at_borrowing_props(*m, 5, kNewest, out, props), NodeMetaState::Live);
    EXPECT_EQ(out.key, "five");
    ASSERT_TRUE(memtable_get_node_by_key_borrowing_props(*m, 1, "five", kNewest, out, props));
    EXPECT_EQ(out.id, 5u);
    EXPECT_EQ(memtable_node_id_by_key_at(*m, 1, "five", kNewest), NodeId{5});
  }
}

TEST_F(PointReadsTest, TripleLookup) {
  EXPECT_FALSE(memtable_find_edge_by_triple(m, 1, 2, 1, 9).has_value());
  EXPECT_EQ(memtable_find_edge_by_triple(m, 1, 2, 1, 10)->id, 10u);
  EXPECT_FALSE(memtable_find_edge_by_triple(m, 2, 1, 1, 30).has_value());
  EXPECT_EQ(memtable_find_edge_by_triple(m, 2, 1, 1, 29)->id, 11u);
  EXPECT_FALSE(memtable_find_edge_by_triple(m, 1, 2, 2, kNewest).has_value());
}

TEST_F(PointReadsTest, RecordBatchesSettleWhatTheyCan) {
  struct Case {
    const char* name;
    std::vector<BatchRequest> requests;
    EngineSeq snapshot;
    std::vector<std::optional<NodeId>> slots;  // ids expected in the slots
    std::vector<BatchRequest> unresolved;
  };
  const std::vector<Case> cases = {
      {"duplicate live id, then absent", {{0, 7}, {1, 7}, {2, 8}}, kNewest, {7, 7, std::nullopt}, {{2, 8}}},
      {"absent id twice", {{0, 8}, {1, 8}}, kNewest, {std::nullopt, std::nullopt}, {{0, 8}, {1, 8}}},
      // A delete settles the request and leaves its slot empty.
      {"deleted ids", {{0, 1}, {1, 3}, {2, 3}}, 7, {std::nullopt, std::nullopt, std::nullopt}, {}},
      {"nothing visible yet", {{1, 1}, {0, 7}}, 2, {7, std::nullopt}, {{1, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::optional<NodeRecord>> slots(c.slots.size());
    auto unresolved = memtable_get_nodes_at(m, c.requests, c.snapshot, slots);
    EXPECT_EQ(unresolved, c.unresolved);
    for (size_t i = 0; i < slots.size(); ++i) {
      EXPECT_EQ(slots[i] ? std::optional<NodeId>(slots[i]->id) : std::nullopt, c.slots[i]) << i;
    }

    std::vector<std::optional<NodeRow>> rows(c.slots.size());
    EXPECT_EQ(memtable_fetch_nodes_batch(m, c.requests, c.snapshot, NodeRowNeeds{}, rows),
              c.unresolved);
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i] ? std::optional<NodeId>(rows[i]->id) : std::nullopt, c.slots[i]) << i;
    }
  }
}

TEST_F(PointReadsTest, EdgeBatches) {
  std::vector<BatchRequest> requests = {{0, 11}, {1, 10}, {2, 55}, {3, 11}};
  std::vector<std::optional<EdgeRecord>> slots(4);
  EXPECT_EQ(memtable_get_edges_at(m, requests, 29, slots), (std::vector<BatchRequest>{{2, 55}}));
  EXPECT_EQ(slots[0]->id, 11u);
  EXPECT_EQ(slots[3]->id, 11u);

  std::vector<std::optional<EdgeRow>> rows(4);
  EXPECT_EQ(memtable_fetch_edges_batch(m, requests, kNewest, EdgeRowNeeds{{}, true}, rows),
            (std::vector<BatchRequest>{{2, 55}}));
  EXPECT_FALSE(rows[0].has_value());
  EXPECT_EQ(rows[1]->created_at, 60);
  EXPECT_EQ(rows[1]->from_id, 1u);
}

TEST_F(PointReadsTest, MetadataBatchWritesDeletedState) {
  std::vector<BatchRequest> requests = {{0, 7}, {1, 3}, {2, 8}, {3, 1}, {4, 3}};
  std::vector<NodeMetaSlot> slots(5);
  EXPECT_EQ(memtable_node_metadata_batch(m, requests, 7, slots), (std::vector<BatchRequest>{{2, 8}}));
  EXPECT_EQ(slots[0].state, NodeMetaState::Live);
  EXPECT_EQ(slots[0].updated_at, 100);
  EXPECT_EQ(slots[0].labels, labels_of({1}));
  EXPECT_EQ(slots[1].state, NodeMetaState::Deleted);
  EXPECT_EQ(slots[2].state, NodeMetaState::Absent);
  EXPECT_EQ(slots[3].state, NodeMetaState::Deleted);
  EXPECT_EQ(slots[4].state, NodeMetaState::Deleted);
}

TEST(PointReadsStandaloneTest, IdsAtAndPastTheEndsOfTheHeldRange) {
  // The highest id is held only by a deletion, the lowest only by an
  // upsert; ids between and beyond them are absent.
  Memtable m;
  del_node(m, 50, 1, 100);
  apply(m, node(10, {1}, "ten"), 2);
  struct Case {
    NodeId id;
    NodeMetaState state;
  };
  const Case cases[] = {{0, NodeMetaState::Absent},   {9, NodeMetaState::Absent},
                        {10, NodeMetaState::Live},    {30, NodeMetaState::Absent},
                        {50, NodeMetaState::Deleted}, {51, NodeMetaState::Absent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    std::optional<NodeRecord> out;
    EXPECT_EQ(memtable_node_at(m, c.id, kNewest, out), c.state);
    EXPECT_EQ(out.has_value(), c.state == NodeMetaState::Live);
    EXPECT_EQ(memtable_get_node_at(m, c.id, kNewest).has_value(), c.state == NodeMetaState::Live);
    EXPECT_EQ(memtable_node_deleted_at(m, c.id, kNewest), c.state == NodeMetaState::Deleted);
  }
}

TEST(PointReadsStandaloneTest, RowsFollowTheNeeds) {
  Memtable m;
  NodeRecord r = node(1, {1}, "k", 100,
                      PropMap{{"a", PropValue::int64(1)}, {"b", PropValue::string("x")}});
  r.dense_vector = DenseVector{1.0f, 2.0f};
  apply(m, r, 1);
  std::vector<BatchRequest> requests = {{0, 1}};

  NodeRowNeeds needs{PropertyNeeds::of_keys({"b", "missing", "b"}), true, false, 2};
  std::vector<std::optional<NodeRow>> rows(1);
  memtable_fetch_nodes_batch(m, requests, kNewest, needs, rows);
  ASSERT_TRUE(rows[0].has_value());
  EXPECT_EQ(rows[0]->props.size(), 1u);
  EXPECT_TRUE(rows[0]->props.contains("b"));
  EXPECT_EQ(rows[0]->key, "k");
  EXPECT_FALSE(rows[0]->created_at.has_value());
  EXPECT_FALSE(rows[0]->dense_vector.has_value());  // sparse only was asked for

  needs = NodeRowNeeds{PropertyNeeds::none(), false, true, 3};
  memtable_fetch_nodes_batch(m, requests, kNewest, needs, rows);
  EXPECT_TRUE(rows[0]->props.empty());
  EXPECT_FALSE(rows[0]->key.has_value());
  EXPECT_EQ(rows[0]->created_at, 50);
  EXPECT_EQ(rows[0]->dense_vector, r.dense_vector);
  EXPECT_FALSE(rows[0]->sparse_vector.has_value());  // the record has none
}

TEST(PointReadsDeathTest, PositionOutsideSlotsStops) {
  Memtable m;
  std::vector<BatchRequest> requests = {{3, 1}};
  std::vector<std::optional<NodeRecord>> slots(1);
  EXPECT_DEATH(memtable_get_nodes_at(m, requests, kNewest, slots), "position outside");
}

// A batch of key lookups answers each listed key as the one-key read does,
// across more keys than one hold of the lock takes, and leaves the
// unlisted and missing ones alone.
TEST(MemtableKeyBatchTest, ListedKeysAnswerAsSingleReads) {
  Memtable m;
  constexpr uint64_t kNodes = 2500;
  for (uint64_t i = 0; i < kNodes; ++i) apply(m, node(i + 1, {1}, fmt::format("k{}", i)), i + 1);
  del_node(m, 10, kNodes + 1);
  std::vector<std::string> names;
  for (uint64_t i = 0; i < kNodes + 2; ++i) names.push_back(fmt::format("k{}", i));
  std::vector<MemtableKeyRef> keys;
  for (const std::string& name : names) keys.push_back({1, name});
  keys.push_back({2, "k0"});  // another label
  std::vector<uint64_t> which;
  for (uint64_t i = 0; i < keys.size(); i += (i < 20 ? 1 : 3)) which.push_back(i);

  for (EngineSeq snapshot : {EngineSeq{5}, kNewest}) {
    std::vector<std::optional<NodeRecord>> records(keys.size());
    std::vector<std::optional<NodeId>> ids(keys.size());
    memtable_get_nodes_by_keys_at(m, keys, which, snapshot, records);
    memtable_node_ids_by_keys_at(m, keys, which, snapshot, ids);
    std::vector<bool> listed(keys.size());
    for (uint64_t i : which) listed[i] = true;
    for (uint64_t i = 0; i < keys.size(); ++i) {
      std::optional<NodeRecord> one =
          listed[i] ? memtable_get_node_by_key_at(m, keys[i].label, keys[i].key, snapshot) : std::nullopt;
      ASSERT_EQ(records[i].has_value(), one.has_value()) << i << " at " << snapshot;
      ASSERT_EQ(ids[i].has_value(), one.has_value()) << i << " at " << snapshot;
      if (one) {
        EXPECT_EQ(records[i]->id, one->id);
        EXPECT_EQ(records[i]->key, one->key);
        EXPECT_EQ(*ids[i], one->id);
      }
    }
  }
  std::vector<std::optional<NodeId>> short_results(3);
  const std::vector<uint64_t> outside = {3};
  EXPECT_DEATH(memtable_node_ids_by_keys_at(m, keys, outside, kNewest, short_results), "position outside");
}

}  // namespace memtable_point_reads_test
}  // namespace velstrand
