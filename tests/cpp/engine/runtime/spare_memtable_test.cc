// The memtable made ahead for the next freeze: one at a time, taken once,
// empty and of use like a fresh one, and a set that goes while its make is
// queued or running neither waits for a queued one nor leaves one behind.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "engine/runtime/spare_memtable.h"
#include "engine_test_helpers.h"
#include "memtable/memtable_point_reads.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace spare_memtable_test {

MemtableShape shape_of(size_t keys) {
  MemtableShape shape;
  shape.labels.push_back(MemtableShape::LabelRoom{1, keys, keys, keys});
  return shape;
}

NodeRecord node(NodeId id, LabelId label, std::string key) {
  NodeRecord r;
  r.id = id;
  r.labels.ids[r.labels.len++] = label;
  r.key = std::move(key);
  r.created_at = 50;
  r.updated_at = 100;
  return r;
}

TEST(SpareMemtable, OneSpareIsMadeAndTakenOnce) {
  SpareMemtable spare;
  ASSERT_TRUE(spare.make_now(shape_of(SpareMemtable::kMinEntries)));
  // One at a time: a second make leaves the first in place.
  EXPECT_FALSE(spare.make_now(shape_of(SpareMemtable::kMinEntries)));
  MemtableHandle taken = spare.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(spare.take(), nullptr);
  EXPECT_TRUE(memtable_is_empty(*taken));
  EXPECT_EQ(memtable_charged_bytes(*taken), 0u);

  // Given more room than it was made with (its predecessor grew), it takes
  // writes under both its own label and another.
  MemtableShape grown = shape_of(4 * SpareMemtable::kMinEntries);
  grown.labels.push_back(MemtableShape::LabelRoom{2, 100, 100, 100});
  memtable_reserve_shape(*taken, grown);
  EXPECT_TRUE(memtable_is_empty(*taken));
  apply_op_to_memtable(*taken, node(7, 1, "a"), 1);
  apply_op_to_memtable(*taken, node(8, 2, "a"), 2);
  std::optional<NodeRecord> a1 = memtable_get_node_by_key_at(*taken, 1, "a", 2);
  std::optional<NodeRecord> a2 = memtable_get_node_by_key_at(*taken, 2, "a", 2);
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(a1->id, 7u);
  EXPECT_EQ(a2->id, 8u);
  // A key, a member and a time posting under each label.
  EXPECT_EQ(memtable_shape(*taken).total(), 6u);
}

TEST(SpareMemtable, SmallShapesAreLeftToTheFreeze) {
  SpareMemtable spare;
  spare.make_ahead(shape_of(SpareMemtable::kMinEntries / 3 - 1));
  EXPECT_EQ(spare.take(), nullptr);
}

// A queued make finds the set gone and makes nothing; one that runs is
// waited for. Either way nothing is left once the set is.
TEST(SpareMemtable, ASetGoneWhileItsMakeIsQueuedOrRunning) {
  for (int round = 0; round < 20; ++round) {
    SpareMemtable spare;
    spare.make_ahead(shape_of(SpareMemtable::kMinEntries * (round % 4 + 1)));
  }
  // A set whose make ran hands out what it made.
  SpareMemtable spare;
  spare.make_ahead(shape_of(SpareMemtable::kMinEntries));
  MemtableHandle taken;
  for (int i = 0; i < 10000 && !taken; ++i) {
    taken = spare.take();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_NE(taken, nullptr);
  EXPECT_TRUE(memtable_is_empty(*taken));
}

// Memtables of some twenty thousand nodes freeze one after another, each
// after a spare was asked for while it filled: every node keeps its key
// before and after a reopen, and an upsert of a key held by a frozen or
// flushed generation finds its node, not a new one.
TEST(SpareMemtable, FreezesOfFullMemtablesKeepEveryNode) {
  constexpr int kBatch = 5000;
  constexpr int kBatches = 16;
  testing::TempDir dir;
  DbOptions o;
  o.memtable_flush_threshold = 4 << 20;
  auto key = [](int i) { return fmt::format("k{:06}", i); };
  std::vector<NodeId> ids;
  auto check = [&](DatabaseEngine& db) {
    for (size_t i = 0; i < ids.size(); i += 7) {
      std::optional<NodeView> n = testing::read_node(db, ids[i]);
      ASSERT_TRUE(n) << i;
      EXPECT_EQ(n->key, key(static_cast<int>(i)));
    }
  };
  {
    auto h = open_engine(dir.path(), o);
    ASSERT_TRUE(h);
    for (int b = 0; b < kBatches; ++b) {
      std::vector<NodeInput> nodes;
      for (int i = b * kBatch; i < (b + 1) * kBatch; ++i) nodes.push_back(testing::node_input("P", key(i)));
      auto written = batch_upsert_nodes(**h, std::move(nodes));
      ASSERT_TRUE(written);
      ids.insert(ids.end(), written->begin(), written->end());
    }
    std::vector<NodeInput> again;
    for (int i = 0; i < kBatch * kBatches; i += 997) again.push_back(testing::node_input("P", key(i)));
    auto same = batch_upsert_nodes(**h, std::move(again));
    ASSERT_TRUE(same);
    for (size_t j = 0; j < same->size(); ++j) EXPECT_EQ((*same)[j], ids[j * 997]) << j;
    check(**h);
    ASSERT_TRUE(close_database(**h, false));
  }
  auto h = open_engine(dir.path(), o);
  ASSERT_TRUE(h);
  check(**h);
  ASSERT_TRUE(close_database(**h, false));
}

}  // namespace spare_memtable_test
}  // namespace velstrand
