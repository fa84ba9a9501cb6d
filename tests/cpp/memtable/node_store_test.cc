#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "memtable/memtable.h"
#include "memtable/memtable_declared_index.h"
#include "memtable/memtable_flush_reads.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_point_reads.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace node_store_test {

using namespace velstrand::testing;

void expect_same(const NodeRecord& got, const NodeRecord& want, EngineSeq seq, const std::string& name) {
  EXPECT_EQ(got.id, want.id) << name;
  EXPECT_EQ(got.labels, want.labels) << name;
  EXPECT_EQ(got.key, want.key) << name;
  EXPECT_EQ(got.created_at, want.created_at) << name;
  EXPECT_EQ(got.updated_at, want.updated_at) << name;
  EXPECT_EQ(got.weight, want.weight) << name;
  expect_same_props(got.props, want.props, name);
  EXPECT_EQ(got.dense_vector, want.dense_vector) << name;
  EXPECT_EQ(got.sparse_vector, want.sparse_vector) << name;
  EXPECT_EQ(got.write_seq, seq) << name;
}

// Every field of a version comes back as it was applied, whatever its shape.
TEST(NodeStoreTest, VersionsReadBackAsApplied) {
  struct Case {
    std::string name;
    NodeRecord record;
  };
  std::vector<Case> cases;
  cases.push_back({"bare", node(1, {1}, "")});
  NodeRecord rich = node(2, {1, 4, 9}, "key", 300,
                         PropMap{{"s", PropValue::string("v")},
                                 {"f", PropValue::float64(-0.5)},
                                 {"a", PropValue::array({PropValue::int64(1), PropValue::null()})},
                                 {"m", PropValue::map(PropMap{{"in", PropValue::boolean(true)}})}});
  rich.weight = 2.5f;
  cases.push_back({"rich", rich});
  NodeRecord ten = node(3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::string(70000, 'k'));
  cases.push_back({"ten labels, key past 64 KiB", ten});
  NodeRecord vectors = node(4, {2}, "v");
  vectors.dense_vector = DenseVector{1.0f, -2.0f, 3.5f};
  vectors.sparse_vector = SparseVector{{3, 0.25f}, {70000, -1.0f}};
  cases.push_back({"vectors", vectors});
  NodeRecord empty_vectors = node(5, {2}, "e");
  empty_vectors.dense_vector = DenseVector{};
  empty_vectors.sparse_vector = SparseVector{};
  cases.push_back({"empty vectors", empty_vectors});
  // Properties without a stored form (never past the WAL) are still kept.
  cases.push_back({"unencodable", node(6, {3}, "u", 100, PropMap{{"bad", PropValue::string("\xff")}})});

  Memtable m;
  EngineSeq seq = 10;
  for (const Case& c : cases) apply(m, c.record, seq++);
  seq = 10;
  for (const Case& c : cases) {
    std::optional<NodeRecord> got = memtable_get_node_at(m, c.record.id, kNewest);
    ASSERT_TRUE(got) << c.name;
    expect_same(*got, c.record, seq++, c.name);
  }
  std::vector<NodeRecord> live = memtable_live_nodes(m);
  ASSERT_EQ(live.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) expect_same(live[i], cases[i].record, 10 + i, cases[i].name);
}

// Ids below the first one stored and far above it live outside the dense
// slots; every read finds them all the same, and a copy of the memtable
// keeps its own versions apart from the original's.
TEST(NodeStoreTest, IdsOutsideTheDenseSpanAndCopies) {
  const std::vector<NodeId> ids = {1000, 5, 1001, 1000 + (NodeId{1} << 24) + 3, 4000, 1002};
  Memtable m;
  EngineSeq seq = 1;
  for (NodeId id : ids) apply(m, node(id, {1}, fmt::format("k{}", id)), seq++);
  std::vector<NodeId> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(memtable_visible_node_ids(m, kNewest), sorted);
  for (NodeId id : ids) {
    EXPECT_EQ(memtable_lookup_node_key(m, 1, fmt::format("k{}", id), kNewest), id);
  }
  EXPECT_FALSE(memtable_get_node_at(m, 1003, kNewest));
  EXPECT_FALSE(memtable_get_node_at(m, 999, kNewest));

  MemtableHandle copy = copy_memtable(m);
  apply(*copy, node(5, {1}, "k5", 700), seq);
  apply(m, node(1001, {1}, "k1001", 800), seq);
  apply(*copy, node(7, {2}, "new"), seq + 1);
  EXPECT_EQ(memtable_get_node_at(m, 5, kNewest)->updated_at, 100);
  EXPECT_EQ(memtable_get_node_at(*copy, 5, kNewest)->updated_at, 700);
  EXPECT_EQ(memtable_get_node_at(*copy, 1001, kNewest)->updated_at, 100);
  EXPECT_EQ(memtable_get_node_by_key_at(*copy, 1, "k5", kNewest)->updated_at, 700);
  EXPECT_EQ(memtable_get_node_by_key_at(m, 1, "k1001", kNewest)->updated_at, 800);
  EXPECT_FALSE(memtable_get_node_at(m, 7, kNewest));
  EXPECT_EQ(memtable_get_node_at(*copy, 7, kNewest)->key, "new");
  EXPECT_FALSE(memtable_get_node_at(*copy, 7, seq));
}

// Ids in some 300 slot blocks, so that blocks come from chunks of every
// size up to the huge ones: each version reads back from the memtable, from
// a copy taken halfway and from the copy's own later blocks, and writes to
// one never show in the other.
TEST(NodeStoreTest, ManyBlocksReadBackThroughCopies) {
  constexpr NodeId kStep = 512;
  constexpr NodeId kBlocks = 300;
  Memtable m;
  EngineSeq seq = 1;
  auto id_of = [](NodeId k) { return 1000 + kStep * k + k % 7; };
  for (NodeId k = 0; k < kBlocks / 2; ++k) apply(m, node(id_of(k), {1}, fmt::format("k{}", k)), seq++);
  MemtableHandle copy = copy_memtable(m);
  for (NodeId k = kBlocks / 2; k < kBlocks; ++k) {
    apply(m, node(id_of(k), {1}, fmt::format("k{}", k)), seq);
    apply(*copy, node(id_of(k), {1}, fmt::format("c{}", k)), seq++);
  }
  apply(*copy, node(id_of(0), {1}, "k0", 700), seq++);
  for (NodeId k = 0; k < kBlocks; ++k) {
    const auto own = memtable_get_node_at(m, id_of(k), kNewest);
    const auto copied = memtable_get_node_at(*copy, id_of(k), kNewest);
    ASSERT_TRUE(own && copied) << k;
    EXPECT_EQ(own->key, fmt::format("k{}", k));
    EXPECT_EQ(copied->key, fmt::format("{}{}", k < kBlocks / 2 ? "k" : "c", k));
    EXPECT_FALSE(memtable_get_node_at(m, id_of(k) + 1, kNewest)) << k;
  }
  EXPECT_EQ(memtable_get_node_at(m, id_of(0), kNewest)->updated_at, 100);
  EXPECT_EQ(memtable_get_node_at(*copy, id_of(0), kNewest)->updated_at, 700);
  EXPECT_EQ(memtable_visible_node_ids(m, kNewest).size(), kBlocks);
}

}  // namespace node_store_test
}  // namespace velstrand
