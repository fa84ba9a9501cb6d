/*
 * Checks the equality and range postings a memtable keeps for declared properties, from the bytes
 * a write adds to what a snapshot read returns. A write withdraws postings that no longer hold and
 * adds new ones at its own sequence, so older snapshots keep their answers. The postings fixture
 * measures sizes against an undeclared twin given the same writes. Later tests cover limits and
 * sorting, the batched range stream with its bounds and cursor, and lookups by update time and
 * edge label.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/value_keys.h"
#include "memtable/memtable_declared_index.h"
#include "memtable/memtable_flush_reads.h"
#include "memtable/memtable_index_postings.h"
#include "memtable/memtable_property_reads.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace memtable_index_postings_test {

using namespace velstrand::testing;

PropValue I(int64_t v) { return PropValue::int64(v); }
PropValue F(double v) { return PropValue::float64(v); }
PropValue S(std::string v) { return PropValue::string(std::move(v)); }

// Dereferences the sort key, so the value must have one: finite numbers do, while strings, NaN and
// infinities do not. The flag says whether entries equal to the key are kept.
MemtableRangeBound incl(const PropValue& v) { return {*numeric_range_sort_key(v), true}; }
MemtableRangeBound excl(const PropValue& v) { return {*numeric_range_sort_key(v), false}; }

uint64_t range_count(const Memtable& m, uint64_t index, EngineSeq s,
                     std::optional<MemtableRangeBound> lo = std::nullopt,
                     std::optional<MemtableRangeBound> hi = std::nullopt) {
  return memtable_property_range_count(m, index, lo, hi, std::nullopt, s);
}

// Label 1 carries an equality index (1) and a range index (2) on "age".
class PostingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memtable_add_index_declaration(m, node_eq(1, 1, "age"));
    memtable_add_index_declaration(m, node_range(2, 1, "age"));
  }
  std::vector<NodeId> eq(const PropValue& v, EngineSeq s) {
    return memtable_property_equality_ids(m, 1, "age", v, s);
  }
  // Bytes that writing `op` adds for postings: the growth of `m` beyond that
  // of `plain`, a twin without declarations that receives the same writes.
  uint64_t posting_bytes(WalOp op, EngineSeq seq) {
    // The growth of this one write is compared, so declarations added to `m` earlier cancel out.
    // Both memtables need the same writes beforehand, or the record bytes might not cancel.
    const uint64_t m0 = memtable_charged_bytes(m);
    const uint64_t p0 = memtable_charged_bytes(plain);
    apply(m, op, seq);
    apply(plain, op, seq);
    return (memtable_charged_bytes(m) - m0) - (memtable_charged_bytes(plain) - p0);
  }
  Memtable m;
  Memtable plain;
};

TEST_F(PostingsTest, FirstWriteAddsOnePostingPerIndex) {
  EXPECT_EQ(posting_bytes(node(5, {1}, "k", 100, props1("age", I(30))), 1), 32u);
  EXPECT_EQ(eq(I(30), 1), std::vector<NodeId>{5});
  EXPECT_TRUE(eq(I(30), 0).empty());
  EXPECT_EQ(range_count(m, 2, 1, incl(I(30)), incl(I(30))), 1u);
  // Another label carries no index.
  EXPECT_EQ(posting_bytes(node(6, {2}, "k", 100, props1("age", I(30))), 2), 0u);
}

// Each update's posting bytes and the reads before and after it. Updates
// that keep an equal value, or change between values without range keys,
// store nothing.
TEST_F(PostingsTest, UpdatesStoreOnlyWhatChanged) {
  posting_bytes(node(5, {1}, "k", 100, props1("age", I(30))), 1);
  struct Step {
    const char* name;
    PropMap props;
    uint64_t bytes;
  };
  // A posting costs 16 bytes, and a change stores a withdrawal of the old value plus an addition
  // of the new one. From 30 to 31 that is 2 x 16 in each index, 64 in all. From 31 to a string the
  // equality index takes 32 but the range index just withdraws, giving 48. NaN to infinity touches
  // equality alone: 32.
  const std::vector<Step> steps = {
      {"Int 30 to Float 30.0", props1("age", F(30.0)), 0},
      {"30 to 31", props1("age", I(31)), 64},
      {"31 to a string", props1("age", S("old")), 48},
      {"string to 5", props1("age", I(5)), 48},
      {"property removed", PropMap{{"other", I(1)}}, 32},
      {"property added back", props1("age", I(5)), 32},
      {"NaN has no range key", props1("age", F(NAN)), 48},
      {"NaN to infinity", props1("age", F(INFINITY)), 32},
  };
  // Starts at the first write's sequence, so the steps land at 2 to 9: 31 at 3, the string at 4,
  // the value 5 at 5, the removal at 6. The snapshot reads below depend on that numbering.
  EngineSeq seq = 1;
  for (const Step& s : steps) {
    EXPECT_EQ(posting_bytes(node(5, {1}, "k", 100, s.props), ++seq), s.bytes) << s.name;
  }
  // A snapshot between two writes sees the earlier version's postings only.
  EXPECT_EQ(eq(I(30), 2), std::vector<NodeId>{5});  // stored as Int, still found as 30.0
  EXPECT_EQ(eq(F(30.0), 2), std::vector<NodeId>{5});
  EXPECT_TRUE(eq(I(31), 2).empty());
  EXPECT_EQ(eq(I(31), 3), std::vector<NodeId>{5});
  EXPECT_TRUE(eq(I(30), 3).empty());
  EXPECT_EQ(memtable_property_equality_ids(m, 1, "age", S("old"), 4), std::vector<NodeId>{5});
  EXPECT_EQ(range_count(m, 2, 4), 0u);
  EXPECT_EQ(range_count(m, 2, 5), 1u);
  EXPECT_EQ(range_count(m, 2, 6), 0u);
  EXPECT_EQ(range_count(m, 2, kNewest), 0u);
  EXPECT_EQ(memtable_property_equality_ids(m, 1, "age", F(INFINITY), kNewest), std::vector<NodeId>{5});
}

TEST_F(PostingsTest, ValuesWithoutRangeKeysAndSharedZero) {
  const std::vector<PropValue> values = {I(0),      PropValue::uint64(0), F(0.0), F(-0.0),
                                         F(NAN),    F(-INFINITY),         S("s"), PropValue::boolean(true),
                                         PropValue::array({I(1)})};
  NodeId id = 10;
  for (const PropValue& v : values) {
    apply(m, node(id, {1}, std::to_string(id), 100, props1("age", v)), id);
    ++id;
  }
  // Every value has an equality posting; only the four zeros a range one.
  EXPECT_EQ(range_count(m, 2, kNewest), 4u);
  EXPECT_EQ(range_count(m, 2, kNewest, incl(I(0)), incl(F(-0.0))), 4u);
  // Zeros of different types and signs must share one hash, or a lookup under one type would miss
  // equal values stored under another. Ids 10 to 13 are the four zeros.
  EXPECT_EQ(memtable_property_equality_lookup(m, 1, prop_value_hash(F(-0.0)), kNewest, std::nullopt),
            (std::vector<NodeId>{10, 11, 12, 13}));
  EXPECT_EQ(count_memtable_property_equals(m, 1, prop_value_hash(S("s")), kNewest), 1u);
  // Counting by value compares the stored value as well as its hash, so the array matches itself
  // while NaN, despite its posting, does not.
  EXPECT_EQ(count_memtable_property_value(m, 1, "age", PropValue::array({I(1)}), kNewest), 1u);
  EXPECT_EQ(count_memtable_property_value(m, 1, "age", F(NAN), kNewest), 0u);  // NaN equals nothing
}

TEST_F(PostingsTest, LabelChangesAndDeletes) {
  memtable_add_index_declaration(m, node_eq(3, 2, "age"));
  // Label 1 feeds the equality and range indexes and label 2 feeds index 3, so the first write
  // stores 3 x 16 = 48 bytes.
  EXPECT_EQ(posting_bytes(node(5, {1, 2}, "k", 100, props1("age", I(7))), 1), 48u);
  // Losing label 1 withdraws both of its postings; label 2 keeps its value.
  EXPECT_EQ(posting_bytes(node(5, {2}, "k", 100, props1("age", I(7))), 2), 32u);
  EXPECT_TRUE(eq(I(7), 2).empty());
  EXPECT_EQ(memtable_property_equality_ids(m, 3, "age", I(7), 2), std::vector<NodeId>{5});

  EXPECT_EQ(posting_bytes(WalDeleteNode{5, 0}, 3), 16u);  // label 2's posting
  // The delete stored a withdrawal at 3 and erased nothing, so snapshot 2 still finds the node.
  EXPECT_EQ(memtable_property_equality_ids(m, 3, "age", I(7), 2), std::vector<NodeId>{5});
  EXPECT_TRUE(memtable_property_equality_ids(m, 3, "age", I(7), 3).empty());
  EXPECT_EQ(count_memtable_property_equals(m, 3, prop_value_hash(I(7)), 3), 0u);

  // Deleting again, or deleting a node never written here, stores no posting.
  EXPECT_EQ(posting_bytes(WalDeleteNode{5, 0}, 4), 0u);
  EXPECT_EQ(posting_bytes(WalDeleteNode{77, 0}, 5), 0u);
}

TEST_F(PostingsTest, EdgePostingsFollowTheLabel) {
  memtable_add_index_declaration(m, edge_eq(10, 1, "w"));
  memtable_add_index_declaration(m, edge_range(11, 2, "w"));
  // An edge has one label, so changing it moves the value from index 10, on label 1, to index 11,
  // on label 2, although w stays 3.
  apply(m, edge(50, 1, 2, 1, props1("w", I(3))), 1);
  EXPECT_EQ(memtable_property_value_count(m, 10, "w", I(3), 1), 1u);
  apply(m, edge(50, 1, 2, 2, props1("w", I(3))), 2);  // label change
  EXPECT_EQ(memtable_property_value_count(m, 10, "w", I(3), 2), 0u);
  EXPECT_EQ(memtable_property_equality_count(m, 10, prop_value_hash(I(3)), 2), 0u);
  EXPECT_EQ(memtable_property_range_count(m, 11, incl(I(3)), incl(I(3)), std::nullopt, 2), 1u);
  // Back on label 1, index 10 gets the same hash and id again at sequence 3, above the withdrawal
  // at 2. The latest entry not above the snapshot decides.
  apply(m, edge(50, 1, 2, 1, props1("w", I(3))), 3);  // and back
  EXPECT_EQ(memtable_property_equality_scan(m, 10, prop_value_hash(I(3)), 3, std::nullopt),
            std::vector<EdgeId>{50});
  EXPECT_EQ(memtable_property_range_count(m, 11, std::nullopt, std::nullopt, std::nullopt, 3), 0u);
  del_edge(m, 50, 4);
  EXPECT_TRUE(memtable_property_equality_scan(m, 10, prop_value_hash(I(3)), 4, std::nullopt).empty());
}

// Two values under one value hash: a withdrawal and an addition of the same
// (index, hash, id) in one write end as true.
TEST(PostingStoreTest, SameSequenceOverwriteEndsWithTheLastValue) {
  Memtable m;
  memtable_add_index_declaration(m, node_eq(1, 1, "age"));
  const uint64_t base = memtable_charged_bytes(m);
  {
    // The hash 42 is passed straight in, as this function never sees the value. At sequence 20 the
    // addition lands on the withdrawal's entry, so two entries remain: 2 x 16 = 32. The withdrawal
    // has to come first; the reverse order would leave the id hidden.
    MemtableWriteLock t(m);
    apply_eq_posting(*t, 1, 42, 5, true, 10);
    apply_eq_posting(*t, 1, 42, 5, false, 20);
    apply_eq_posting(*t, 1, 42, 5, true, 20);
  }
  EXPECT_EQ(memtable_charged_bytes(m) - base, 32u);
  EXPECT_EQ(memtable_property_equality_lookup(m, 1, 42, 20, std::nullopt), std::vector<NodeId>{5});
}

TEST(PropertyReadsTest, EqualityLimitAndSort) {
  Memtable m;
  memtable_add_index_declaration(m, node_eq(1, 1, "v"));
  // Ids double as sequences and are written out of order, which lets the sorted lookup prove its
  // order and lets snapshot 5 select ids 1 and 3.
  for (NodeId id : {9, 3, 7, 1}) apply(m, node(id, {1}, std::to_string(id), 100, props1("v", I(1))), id);
  const uint64_t h = prop_value_hash(I(1));
  EXPECT_EQ(memtable_property_equality_lookup_all(m, 1, h, kNewest), (std::vector<NodeId>{1, 3, 7, 9}));
  EXPECT_EQ(memtable_property_equality_lookup(m, 1, h, kNewest, 2).size(), 2u);
  EXPECT_TRUE(memtable_property_equality_lookup(m, 1, h, kNewest, 0).empty());
  EXPECT_EQ(memtable_property_equality_lookup(m, 1, h, 5, std::nullopt), (std::vector<NodeId>{1, 3}));
  EXPECT_TRUE(memtable_property_equality_lookup(m, 99, h, kNewest, std::nullopt).empty());
  EXPECT_TRUE(memtable_property_equality_lookup(m, 1, h + 1, kNewest, std::nullopt).empty());
}

// Range index 2 over "v" with entries (key of v, id):
//   (1, 4) (2, 1) (2, 2) (2, 3) (3, 5); id 6 gets 2 only at seq 100.
class RangeReadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    memtable_add_index_declaration(m, node_range(2, 1, "v"));
    const std::vector<std::pair<NodeId, int64_t>> rows = {{1, 2}, {2, 2}, {3, 2}, {4, 1}, {5, 3}};
    for (const auto& [id, v] : rows) apply(m, node(id, {1}, std::to_string(id), 100, props1("v", I(v))), id);
  }

  // Takes the stream by value, so the caller's copy keeps its starting position. A key other than
  // those of 1 and 2 is reported as 3, so this fits just the values 1 to 3.
  std::vector<std::pair<int64_t, uint64_t>> drain(MemtablePropertyRangeStream s) {
    s.memtable = &m;
    s.index_id = 2;
    std::vector<std::pair<int64_t, uint64_t>> out;
    while (auto e = next_property_range_entry(s)) {
      out.emplace_back(e->range_key == *numeric_range_sort_key(I(1))   ? 1
                       : e->range_key == *numeric_range_sort_key(I(2)) ? 2
                                                                       : 3,
                       e->record_id);
    }
    return out;
  }

  Memtable m;
};

TEST_F(RangeReadsTest, StreamBoundsAndCursor) {
  using Out = std::vector<std::pair<int64_t, uint64_t>>;
  // A cursor names the last entry already taken, and reading resumes after that exact (key, id)
  // pair: after (2, 2) comes (2, 3).
  const RangeEntry cursor_2_2{*numeric_range_sort_key(I(2)), 2};
  struct Case {
    const char* name;
    std::optional<MemtableRangeBound> lower, upper;
    std::optional<RangeEntry> cursor;
    uint64_t batch;
    Out expected;
  };
  // A batch size above 0 changes how entries are fetched, not which ones, so batches of 1, 2 and
  // 10 all give complete results. With both a lower bound and a cursor, the later start applies.
  const std::vector<Case> cases = {
      {"all, batches of 2", std::nullopt, std::nullopt, std::nullopt, 2, {{1, 4}, {2, 1}, {2, 2}, {2, 3}, {3, 5}}},
      {"exclusive upper stops before the key", std::nullopt, excl(I(2)), std::nullopt, 10, {{1, 4}}},
      {"inclusive upper keeps every id of the key", std::nullopt, incl(I(2)), std::nullopt, 1, {{1, 4}, {2, 1}, {2, 2}, {2, 3}}},
      {"exclusive lower skips every id of the key", excl(I(2)), std::nullopt, std::nullopt, 10, {{3, 5}}},
      {"cursor after the lower bound wins", incl(I(1)), std::nullopt, cursor_2_2, 10, {{2, 3}, {3, 5}}},
      {"lower bound after the cursor wins", incl(I(3)), std::nullopt, cursor_2_2, 10, {{3, 5}}},
      {"empty range", incl(I(3)), excl(I(3)), std::nullopt, 10, {}},
      {"batch size 0 ends at once", std::nullopt, std::nullopt, std::nullopt, 0, {}},
  };
  for (const Case& c : cases) {
    MemtablePropertyRangeStream s;
    s.snapshot = kNewest;
    s.batch_size = c.batch;
    s.lower = c.lower;
    s.upper = c.upper;
    s.cursor = c.cursor;
    EXPECT_EQ(drain(s), c.expected) << c.name;
    if (c.batch == 0) continue;  // the count has no batches
    EXPECT_EQ(memtable_property_range_count(m, 2, c.lower, c.upper, c.cursor, kNewest),
              c.expected.size())
        << c.name;
  }
}

// Writes between two batches carry sequences above the stream's snapshot
// and stay out of it; a stream that ended stays ended.
TEST_F(RangeReadsTest, StreamIgnoresLaterWrites) {
  MemtablePropertyRangeStream s;
  s.memtable = &m;
  s.index_id = 2;
  s.snapshot = 5;
  s.batch_size = 2;
  ASSERT_EQ(next_property_range_entry(s)->record_id, 4u);
  apply(m, node(6, {1}, "6", 100, props1("v", I(2))), 100);
  // Moves id 3 from 2 to 9 at sequence 101. At snapshot 5 it must stay under 2, neither lost nor
  // listed twice.
  apply(m, node(3, {1}, "3", 100, props1("v", I(9))), 101);
  std::vector<uint64_t> rest;
  while (auto e = next_property_range_entry(s)) rest.push_back(e->record_id);
  EXPECT_EQ(rest, (std::vector<uint64_t>{1, 2, 3, 5}));
  // Sequence 4 is within the snapshot and 9 sorts after the last key read, so a new stream would
  // return this entry. The finished one has to remember that it ended.
  apply(m, node(7, {1}, "7", 100, props1("v", I(9))), 4);
  EXPECT_FALSE(next_property_range_entry(s).has_value());
}

TEST(TimeAndLabelReadsTest, TimestampCountsAndLabelWalk) {
  Memtable m;
  apply(m, node(1, {1}, "a", 100), 1);
  apply(m, node(2, {1}, "b", 200), 2);
  apply(m, node(3, {1, 2}, "c", -50), 3);
  // Node 2 moves from 200 to 300 at sequence 4, so the window from 200 to 200 counts 1 at snapshot
  // 3 and 0 at 4.
  apply(m, node(2, {1}, "b", 300), 4);
  struct Case {
    LabelId label;
    int64_t low, high;
    EngineSeq snapshot;
    uint64_t count;
  };
  // Both ends of the window are included, and a low end above the high end counts 0.
  for (const Case& c : std::vector<Case>{{1, 100, 100, kNewest, 1},
                                         {1, 200, 200, 3, 1},
                                         {1, 200, 200, 4, 0},
                                         {1, -100, 1000, kNewest, 3},
                                         {1, 300, 100, kNewest, 0},
                                         {2, -50, -50, kNewest, 1}}) {
    EXPECT_EQ(memtable_timestamp_range_count(m, c.label, c.low, c.high, c.snapshot), c.count)
        << c.label << " [" << c.low << ", " << c.high << "] @" << c.snapshot;
  }
  EXPECT_EQ(memtable_node_ids_in_time_range(m, 1, -100, 1000, kNewest),
            (std::vector<NodeId>{1, 2, 3}));
  EXPECT_EQ(memtable_node_ids_in_time_range(m, 1, 150, 250, 3), (std::vector<NodeId>{2}));
  EXPECT_TRUE(memtable_node_ids_in_time_range(m, 1, 150, 250, kNewest).empty());
  // The flush's entries: live ones only, by (label, updated_at, id).
  EXPECT_EQ(memtable_node_timestamp_entries(m),
            (std::vector<NodeTimestampEntry>{{1, -50, 3}, {1, 100, 1}, {1, 300, 2}, {2, -50, 3}}));

  apply(m, edge(10, 1, 2, 1), 5);
  apply(m, edge(20, 1, 2, 1), 6);
  apply(m, edge(15, 1, 2, 2), 7);
  del_edge(m, 20, 8);
  // The walk returns the smallest live id strictly above the given one. After 12 at snapshot 7
  // that is edge 20, which is deleted at 8; after 10 at the newest snapshot nothing is left.
  EXPECT_EQ(memtable_next_edge_of_label(m, 1, kNewest, std::nullopt), EdgeId{10});
  EXPECT_EQ(memtable_next_edge_of_label(m, 1, 7, EdgeId{12}), EdgeId{20});
  EXPECT_EQ(memtable_next_edge_of_label(m, 1, kNewest, EdgeId{10}), std::nullopt);
  EXPECT_EQ(memtable_next_edge_of_label(m, 2, kNewest, std::nullopt), EdgeId{15});
  // No id follows the largest one. Stepping past it by adding 1 would wrap to 0 and find edge 15
  // again.
  EXPECT_EQ(memtable_next_edge_of_label(m, 2, kNewest, std::numeric_limits<EdgeId>::max()), std::nullopt);
}

}  // namespace memtable_index_postings_test
}  // namespace velstrand
