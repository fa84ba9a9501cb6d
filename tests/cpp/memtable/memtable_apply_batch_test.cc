#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "memtable/memtable.h"
#include "memtable/memtable_adjacency.h"
#include "core/prop_codec.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/memtable_declared_index.h"
#include "memtable/memtable_flush_reads.h"
#include "memtable/memtable_listings.h"
#include "memtable/memtable_point_reads.h"
#include "memtable/memtable_property_reads.h"
#include "memtable_fixture.h"

namespace velstrand {
namespace memtable_apply_batch_test {

using namespace velstrand::testing;

struct Step {
  WalOp op;
  EngineSeq seq;
};

// Node 1 gets a long run of edges (ids 100..179, label 1), then an edge id
// older than all of them (50) joins node 1's run and label 1's run, which
// must keep both ordered. Edge 101 changes label and target, 102 is
// deleted, 103 is written twice, an absent edge is deleted, and a node
// upsert sits between the edge writes.
std::vector<Step> script() {
  std::vector<Step> steps;
  EngineSeq seq = 1;
  steps.push_back({node(1, {1}, "a"), seq++});
  for (EdgeId id = 100; id < 180; ++id) steps.push_back({edge(id, 1, 2 + id % 5, 1), seq++});
  steps.push_back({edge(50, 1, 3, 1), seq++});
  steps.push_back({node(2, {1}, "b"), seq++});
  steps.push_back({edge(101, 1, 9, 2), seq++});
  steps.push_back({WalDeleteEdge{102, 1000}, seq++});
  EdgeRecord heavier = edge(103, 1, 5, 1);
  heavier.weight = 4.0f;
  steps.push_back({heavier, seq++});
  steps.push_back({edge(103, 1, 5, 1), seq++});
  steps.push_back({WalDeleteEdge{7777, 1000}, seq++});
  steps.push_back({edge(7, 3, 3, 2), seq++});
  return steps;
}

std::vector<EdgeId> walk_label(const Memtable& m, LabelId label, EngineSeq snapshot) {
  std::vector<EdgeId> ids;
  std::optional<EdgeId> after;
  while (std::optional<EdgeId> next = memtable_next_edge_of_label(m, label, snapshot, after)) {
    ids.push_back(*next);
    after = next;
  }
  return ids;
}

// Everything the edge side of a memtable answers, as of one snapshot.
struct EdgeSide {
  std::vector<std::vector<AdjacencyEntry>> neighbours;
  std::vector<std::vector<EdgeId>> by_label;
  std::vector<std::vector<EdgeId>> label_walks;
  std::vector<std::vector<EdgeId>> by_triple;
  bool operator==(const EdgeSide&) const = default;
};

EdgeSide edge_side(const Memtable& m, EngineSeq snapshot) {
  EdgeSide s;
  for (NodeId n = 1; n <= 9; ++n) {
    for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming, EdgeDirection::Both}) {
      s.neighbours.push_back(memtable_neighbor_entries(m, n, d, std::nullopt, snapshot));
    }
  }
  for (LabelId label : {1u, 2u, 3u}) {
    s.by_label.push_back(memtable_edge_ids_by_label(m, label, snapshot));
    s.label_walks.push_back(walk_label(m, label, snapshot));
  }
  for (NodeId to : {3u, 5u, 9u}) s.by_triple.push_back(memtable_edge_ids_by_triple(m, 1, to, 1, snapshot));
  return s;
}

// The steps applied as one batch, the way a write applies its ops.
void apply_batched(Memtable& m, std::vector<Step> steps) {
  apply_ops_to_memtable(m, steps.size(), [&](size_t i) { return SequencedOpRef{&steps[i].op, steps[i].seq}; });
}

// The same steps applied op by op into `single` and as one batch into
// `batched`; both must count the same bytes and edges.
void apply_both_ways(const std::vector<Step>& steps, Memtable& single, Memtable& batched) {
  for (const Step& s : steps) apply_op_to_memtable(single, s.op, s.seq);
  apply_batched(batched, steps);
  EXPECT_EQ(memtable_charged_bytes(batched), memtable_charged_bytes(single));
  EXPECT_EQ(memtable_edge_count(batched), memtable_edge_count(single));
}

TEST(MemtableApplyBatchTest, OneStepAnswersLikeOpByOp) {
  Memtable single;
  Memtable batched;
  apply_both_ways(script(), single, batched);
  for (EngineSeq snapshot : {EngineSeq{0}, EngineSeq{40}, EngineSeq{82}, EngineSeq{85}, kNewest}) {
    EXPECT_EQ(edge_side(batched, snapshot), edge_side(single, snapshot)) << snapshot;
  }
}

// A write long enough for its fresh edges to be applied as one run across
// the lock's hold boundary (ids 1000..2599 over nine nodes and three labels,
// so triples are shared and change holders), then in the same write an
// update that moves one of them, a delete, a rewrite at the same sequence
// and an id older than all of them.
std::vector<Step> long_fresh_script() {
  std::vector<Step> steps;
  EngineSeq seq = 1;
  steps.push_back({edge(10, 1, 2, 1), seq++});
  for (EdgeId id = 1000; id < 2600; ++id) {
    EdgeRecord e = edge(id, 1 + id % 9, 1 + (id * 7) % 9, 1 + id % 3);
    e.weight = static_cast<float>(id % 4);
    steps.push_back({e, seq++});
  }
  steps.push_back({edge(1001, 4, 5, 2), seq++});
  steps.push_back({WalDeleteEdge{1002, 1000}, seq++});
  steps.push_back({edge(1003, 1, 1, 1), seq});
  steps.push_back({edge(1003, 1, 2, 1), seq++});
  steps.push_back({edge(20, 1, 3, 1), seq++});
  return steps;
}

// What a point read of the edge returns, field by field.
std::optional<std::tuple<NodeId, NodeId, LabelId, float, EngineSeq>> edge_fields(
    const Memtable& m, EdgeId id, EngineSeq snapshot) {
  std::optional<EdgeRecord> r = memtable_get_edge_at(m, id, snapshot);
  if (!r) return std::nullopt;
  return std::tuple{r->from_id, r->to_id, r->label_id, r->weight, r->write_seq};
}

TEST(MemtableApplyBatchTest, ALongRunOfFreshEdgesAnswersLikeOpByOp) {
  Memtable single;
  Memtable batched;
  apply_both_ways(long_fresh_script(), single, batched);
  for (EngineSeq snapshot : {EngineSeq{1}, EngineSeq{700}, EngineSeq{1601}, EngineSeq{1603}, kNewest}) {
    SCOPED_TRACE(snapshot);
    EXPECT_EQ(edge_side(batched, snapshot), edge_side(single, snapshot));
    for (NodeId from = 1; from <= 9; ++from) {
      for (NodeId to = 1; to <= 9; ++to) {
        for (LabelId label : {1u, 2u, 3u}) {
          ASSERT_EQ(memtable_edge_ids_by_triple(batched, from, to, label, snapshot),
                    memtable_edge_ids_by_triple(single, from, to, label, snapshot))
              << from << " " << to << " " << label;
        }
      }
    }
    for (EdgeId id : {EdgeId{10}, EdgeId{20}, EdgeId{1000}, EdgeId{1001}, EdgeId{1002},
                      EdgeId{1003}, EdgeId{2599}}) {
      EXPECT_EQ(edge_fields(batched, id, snapshot), edge_fields(single, id, snapshot)) << id;
    }
  }
}

TEST(MemtableApplyBatchTest, LabelRunsStayOrderedAndVersioned) {
  Memtable m;
  apply_batched(m, script());

  std::vector<EdgeId> label1{50, 100};
  for (EdgeId id = 103; id < 180; ++id) label1.push_back(id);
  EXPECT_EQ(memtable_edge_ids_by_label(m, 1, kNewest), label1);
  EXPECT_EQ(walk_label(m, 1, kNewest), label1);
  EXPECT_EQ(memtable_edge_ids_by_label(m, 2, kNewest), (std::vector<EdgeId>{7, 101}));
  // Before edge 50 and the label change: 100..179 only.
  std::vector<EdgeId> early;
  for (EdgeId id = 100; id < 180; ++id) early.push_back(id);
  EXPECT_EQ(memtable_edge_ids_by_label(m, 1, 81), early);
  EXPECT_EQ(walk_label(m, 1, 81), early);
  // Members ever written, removed ones included.
  EXPECT_EQ(memtable_edge_label_count(m, 1), 81u);
  EXPECT_EQ(memtable_edge_label_count(m, 2), 2u);

  // Node 1's outgoing run took the older edge 50 in its place.
  std::vector<AdjacencyEntry> out = memtable_neighbor_entries(m, 1, EdgeDirection::Outgoing,
                                                            std::nullopt, kNewest);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.front().edge_id, 50u);
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](const AdjacencyEntry& a, const AdjacencyEntry& b) {
    return a.edge_id < b.edge_id;
  }));
  EXPECT_EQ(memtable_edge_ids_by_triple(m, 1, 9, 2, kNewest), std::vector<EdgeId>{101});
}

// A key's hash is taken once and serves every memtable: probes of two
// memtables (one holding the key, one not) with the same prehashed keys,
// and an apply that puts new keys and updates a stored one, after which
// every key is reachable by a plain read.
TEST(MemtableApplyBatchTest, OneKeyHashServesEveryMemtable) {
  Memtable older;
  Memtable newer;
  apply(older, node(1, {1}, "a"), 1);
  apply(newer, node(2, {1}, "b"), 2);
  const std::vector<HashedNodeKey> keys = {{1, "a", node_key_hash("a")},
                                           {1, "b", node_key_hash("b")},
                                           {2, "c", node_key_hash("c")}};
  const std::vector<uint64_t> which = {0, 1, 2};
  std::vector<std::optional<NodeId>> in_older(keys.size());
  memtable_probe_node_ids_for_write(older, keys, which, kNewest, in_older);
  EXPECT_EQ(in_older, (std::vector<std::optional<NodeId>>{1, std::nullopt, std::nullopt}));
  std::vector<NodeKeyHit> in_newer;
  memtable_probe_node_keys_for_write(newer, keys, which, kNewest, in_newer);
  ASSERT_EQ(in_newer.size(), 1u);
  EXPECT_EQ(in_newer[0].position, 1u);
  EXPECT_EQ(in_newer[0].node.id, 2u);

  auto upsert = [](NodeId id, NodeLabelSet labels, std::string_view key, EngineSeq seq) {
    EncodedNodeUpsert n;
    n.id = id;
    n.labels = labels;
    n.key = key;
    n.weight = 3.0f;
    n.seq = seq;
    n.key_hash = node_key_hash(key);
    return n;
  };
  // Node 2 moves from "b" to "x" under two labels; "b" is released.
  const std::vector<EncodedNodeUpsert> nodes = {upsert(2, labels_of({1, 2}), "x", 3),
                                                upsert(3, labels_of({1}), "b", 4),
                                                upsert(4, labels_of({2}), "c", 5)};
  apply_encoded_nodes_to_memtable(newer, nodes);

  const std::tuple<LabelId, std::string_view, NodeId> expect[] = {
      {1, "x", 2}, {2, "x", 2}, {1, "b", 3}, {2, "c", 4}};
  for (const auto& [label, key, id] : expect) {
    std::optional<NodeRecord> r = memtable_get_node_by_key_at(newer, label, key, kNewest);
    ASSERT_TRUE(r) << key;
    EXPECT_EQ(r->id, id) << key;
    EXPECT_EQ(r->weight, 3.0f) << key;
  }
  // As of seq 2, "b" still named node 2.
  std::optional<NodeRecord> before = memtable_get_node_by_key_at(newer, 1, "b", 2);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->id, 2u);
  EXPECT_EQ(memtable_visible_node_count(newer, kNewest), 3u);
}

// A write's probe passes over keys outside every key the memtable holds:
// keys put one by one and by a fresh run out of byte order, then probed
// below, between, at and above them, are found exactly where they are held.
TEST(MemtableApplyBatchTest, WriteProbesFindEveryHeldKeyAroundTheKeyBounds) {
  Memtable m;
  // A fresh run long enough for the parallel streams, keys descending.
  std::vector<std::string> run_keys;
  for (int i = 0; i < 600; ++i) run_keys.push_back(fmt::format("a{:04d}", 599 - i));
  std::vector<EncodedNodeUpsert> run;
  for (int i = 0; i < 600; ++i) {
    EncodedNodeUpsert n;
    n.id = NodeId(10 + i);
    n.labels = labels_of({2});
    n.key = run_keys[i];
    n.seq = EngineSeq(10 + i);
    n.key_hash = node_key_hash(n.key);
    run.push_back(n);
  }
  apply_encoded_nodes_to_memtable(m, run);
  apply(m, node(1, {1}, "m"), 700);
  apply(m, node(2, {1}, "c"), 701);

  const std::tuple<LabelId, std::string, std::optional<NodeId>> probes[] = {
      {1, "", std::nullopt},      {2, "a0000", 609},       {2, "a0300", 309},
      {2, "a0599", 10},           {2, "a06", std::nullopt}, {1, "b", std::nullopt},
      {1, "c", 2},                {1, "d", std::nullopt},   {1, "m", 1},
      {2, "m", std::nullopt},     {1, "zz", std::nullopt}};
  std::vector<HashedNodeKey> keys;
  std::vector<uint64_t> which;
  for (const auto& [label, key, id] : probes) {
    which.push_back(keys.size());
    keys.push_back({label, key, node_key_hash(key)});
  }
  std::vector<std::optional<NodeId>> ids(keys.size());
  memtable_probe_node_ids_for_write(m, keys, which, kNewest, ids);
  std::vector<NodeKeyHit> hits;
  memtable_probe_node_keys_for_write(m, keys, which, kNewest, hits);
  size_t next_hit = 0;
  for (size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(ids[i], std::get<2>(probes[i])) << std::get<1>(probes[i]);
    if (!std::get<2>(probes[i])) continue;
    ASSERT_LT(next_hit, hits.size());
    EXPECT_EQ(hits[next_hit].position, i);
    EXPECT_EQ(hits[next_hit].node.id, *std::get<2>(probes[i]));
    ++next_hit;
  }
  EXPECT_EQ(next_hit, hits.size());
}

// A memtable sized like a full one reads as empty (no label, member, time
// posting or key carried over), and the same writes give the same answers
// as in an empty memtable.
TEST(MemtableApplyBatchTest, AMemtableSizedLikeAnotherStartsEmpty) {
  Memtable full;
  apply(full, node(1, {1}, "a"), 1);
  apply(full, node(2, {1, 2}, "b"), 2);
  MemtableHandle sized = memtable_sized_like(full);
  EXPECT_TRUE(memtable_is_empty(*sized));
  EXPECT_TRUE(memtable_present_node_labels(*sized, kNewest).empty());
  EXPECT_TRUE(memtable_node_label_groups(*sized).empty());
  EXPECT_TRUE(memtable_node_timestamp_entries(*sized).empty());
  EXPECT_FALSE(memtable_get_node_by_key_at(*sized, 1, "a", kNewest));

  apply(*sized, node(3, {2}, "a"), 3);
  EXPECT_FALSE(memtable_get_node_by_key_at(*sized, 1, "a", kNewest));
  std::optional<NodeRecord> r = memtable_get_node_by_key_at(*sized, 2, "a", kNewest);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->id, 3u);
  EXPECT_EQ(memtable_present_node_labels(*sized, kNewest), std::vector<LabelId>{2});
  EXPECT_EQ(memtable_node_timestamp_entries(*sized).size(), 1u);
}

// A run of fresh encoded node upserts long enough for the two streams
// stores what the same records store one by one: the versions, each key
// (one of them taken over from a stored node that moved away from it, one
// named under two labels), the members, the time postings, the count and
// the size estimate. Upserts after the run (an older id) take the one-by-one
// road in both memtables.
TEST(MemtableApplyBatchTest, AFreshNodeRunStoresWhatItsRecordsStore) {
  constexpr NodeId kFirst = 10;
  constexpr size_t kRun = 1500;
  std::vector<std::string> keys;
  std::vector<NodeRecord> records;
  for (size_t i = 0; i < kRun; ++i) {
    const NodeId id = kFirst + i;
    // Short keys, and keys of 15, 16 and 40 bytes: inline at the longest,
    // and kept apart from the entries.
    static constexpr size_t kPads[] = {0, 11, 12, 36};
    keys.push_back(fmt::format("k{:0>{}}", i, i == 1 ? 1 : 3 + kPads[i % 4]));
    NodeRecord r = i % 3 == 0 ? node(id, {1, 2}, keys.back(), 200 + i / 500)
                              : node(id, {i % 3 == 1 ? LabelId{1} : LabelId{3}}, keys.back(), 200);
    r.created_at = 150;
    r.weight = 0.5f;
    records.push_back(std::move(r));
  }
  // Node 1 moves off "k1" before the batch; node 2 is updated after the run.
  records.push_back(node(2, {3}, "late", 300));

  Memtable single;
  Memtable batched;
  for (Memtable* m : {&single, &batched}) {
    apply(*m, node(1, {1}, "k1"), 1);
    apply(*m, node(2, {3}, "two"), 2);
    apply(*m, node(1, {1}, "elsewhere"), 3);
  }
  std::vector<EncodedNodeUpsert> upserts;
  for (size_t i = 0; i < records.size(); ++i) {
    const NodeRecord& r = records[i];
    apply(single, r, 4 + i);
    EncodedNodeUpsert n;
    n.id = r.id;
    n.labels = r.labels;
    n.key = r.key;
    n.created_at = r.created_at;
    n.updated_at = r.updated_at;
    n.weight = r.weight;
    n.seq = 4 + i;
    n.key_hash = node_key_hash(r.key);
    upserts.push_back(n);
  }
  apply_encoded_nodes_to_memtable(batched, upserts);

  EXPECT_EQ(memtable_charged_bytes(batched), memtable_charged_bytes(single));
  EXPECT_EQ(memtable_visible_node_count(batched, kNewest), memtable_visible_node_count(single, kNewest));
  EXPECT_EQ(memtable_node_label_groups(batched), memtable_node_label_groups(single));
  EXPECT_EQ(memtable_node_timestamp_entries(batched), memtable_node_timestamp_entries(single));
  for (const NodeRecord& r : records) {
    std::optional<NodeRecord> got = memtable_get_node_at(batched, r.id, kNewest);
    ASSERT_TRUE(got) << r.id;
    EXPECT_EQ(got->labels, r.labels) << r.id;
    EXPECT_EQ(got->key, r.key) << r.id;
    EXPECT_EQ(got->updated_at, r.updated_at) << r.id;
    EXPECT_EQ(got->weight, r.weight) << r.id;
    for (LabelId label : {LabelId{1}, LabelId{2}, LabelId{3}}) {
      std::optional<NodeRecord> by_key = memtable_get_node_by_key_at(batched, label, r.key, kNewest);
      EXPECT_EQ(by_key.has_value(), node_label_set_contains(r.labels, label)) << r.key << " " << label;
      if (by_key) {
        EXPECT_EQ(by_key->id, r.id) << r.key;
      }
    }
  }
  // "k1" was node 1's as of seq 2 and is node 11's now.
  std::optional<NodeRecord> k1_before = memtable_get_node_by_key_at(batched, 1, "k1", 2);
  ASSERT_TRUE(k1_before);
  EXPECT_EQ(k1_before->id, 1u);
  EXPECT_FALSE(memtable_get_node_by_key_at(batched, 3, "two", kNewest));
}

// Encoded edge upserts store what the matching records store: a run of
// `run` new edges, then updates of stored edges (moved, relabelled, props
// changed or dropped) and one more new edge; with and without a declared
// edge index, whose postings need the properties.
void expect_encoded_edges_store_what_their_records_store(EdgeId run) {
  auto bytes_of = [](const PropMap& props) {
    Bytes b;
    EXPECT_TRUE(encode_props_msgpack(props, b));
    return b;
  };
  std::vector<WalOp> ops;
  for (EdgeId id = 1; id <= run; ++id) {
    EdgeRecord r = edge(id, 1 + id % 13, 1 + id % 7, 1 + id % 2,
                        id % 3 ? props1("k", PropValue::int64(id % 5)) : PropMap{});
    r.weight = static_cast<float>(id % 4);
    r.valid_from = id % 5 == 0 ? 70 : r.created_at;
    ops.push_back(std::move(r));
  }
  ops.push_back(edge(5, 2, 3, 2, props1("k", PropValue::int64(9))));
  ops.push_back(edge(6, 6, 6, 1));
  ops.push_back(edge(1, 2, 2, 1, props1("k", PropValue::int64(1))));
  ops.push_back(edge(run + 1, 1, 2, 1, props1("k", PropValue::int64(1))));
  std::vector<Bytes> props(ops.size());
  std::vector<EncodedEdgeUpsert> encoded;
  for (size_t i = 0; i < ops.size(); ++i) {
    const EdgeRecord& r = std::get<EdgeRecord>(ops[i]);
    if (!r.props.empty()) props[i] = bytes_of(r.props);
    encoded.push_back(EncodedEdgeUpsert{
        r, r.created_at, props[i], static_cast<uint32_t>(r.props.size()), 10 + i});
  }
  uint64_t undeclared_bytes = 0;
  for (bool declared : {false, true}) {
    SCOPED_TRACE(declared);
    Memtable by_record;
    Memtable by_bytes;
    if (declared) {
      memtable_add_index_declaration(by_record, edge_eq(7, 1, "k"));
      memtable_add_index_declaration(by_bytes, edge_eq(7, 1, "k"));
    }
    apply_ops_to_memtable(by_record, ops.size(),
                          [&](size_t i) { return SequencedOpRef{&ops[i], 10 + i}; });
    apply_encoded_edges_to_memtable(by_bytes, encoded);
    for (EdgeId id = 1; id <= run + 1; ++id) {
      std::optional<EdgeRecord> a = memtable_get_edge_at(by_bytes, id, kNewest);
      std::optional<EdgeRecord> b = memtable_get_edge_at(by_record, id, kNewest);
      ASSERT_TRUE(a && b) << id;
      EXPECT_EQ(std::tie(a->from_id, a->to_id, a->label_id, a->weight, a->created_at,
                         a->updated_at, a->valid_from, a->valid_to, a->write_seq),
                std::tie(b->from_id, b->to_id, b->label_id, b->weight, b->created_at,
                         b->updated_at, b->valid_from, b->valid_to, b->write_seq))
          << id;
      EXPECT_EQ(bytes_of(a->props), bytes_of(b->props)) << id;
    }
    EXPECT_EQ(memtable_charged_bytes(by_bytes), memtable_charged_bytes(by_record));
    for (NodeId n = 1; n <= 13; ++n) {
      EXPECT_EQ(memtable_neighbor_entries(by_bytes, n, EdgeDirection::Outgoing, std::nullopt, kNewest)
                    .size(),
                memtable_neighbor_entries(by_record, n, EdgeDirection::Outgoing, std::nullopt, kNewest)
                    .size())
          << n;
    }
    // The declared index's postings are charged: the encoded upserts made them.
    if (declared) {
      EXPECT_GT(memtable_charged_bytes(by_bytes), undeclared_bytes);
    }
    undeclared_bytes = memtable_charged_bytes(by_bytes);
  }
}

// A run long enough for the parallel apply, within one hold of the lock.
TEST(MemtableApplyBatchTest, EncodedEdgesStoreWhatTheirRecordsStore) {
  expect_encoded_edges_store_what_their_records_store(600);
}

// Runs that a hold of the lock takes whole past the serial bound, and one
// longer than the longest hold, which goes on in the next.
TEST(MemtableApplyBatchTest, LongFreshEdgeRunsStoreWhatTheirRecordsStore) {
  for (EdgeId run : {3000, 9000}) {
    SCOPED_TRACE(run);
    expect_encoded_edges_store_what_their_records_store(run);
  }
}

}  // namespace memtable_apply_batch_test
}  // namespace velstrand
