#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "core/prop_codec.h"
#include "engine/write/node_pre_encode.h"
#include "util/bytes.h"
#include "write_fixture.h"

namespace velstrand {
namespace write_node_plan_test {

using testing::node_in;
using testing::WriteRuntime;

TEST(WriteNodePlan, UpsertBySameLabelsAndKeyKeepsIdAndCreatedAt) {
  WriteRuntime w;
  NodeInput first = node_in({"A", "B"}, "k", 2.0f);
  first.props["x"] = PropValue::int64(1);
  NodeId id = w.upsert(first);
  auto before = w.node(id);
  ASSERT_TRUE(before);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  NodeInput second = node_in({"A"}, "k", 0.5f);
  second.props["y"] = PropValue::boolean(true);
  EXPECT_EQ(w.upsert(second), id);
  auto after = w.node(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->created_at, before->created_at);
  EXPECT_GT(after->updated_at, before->updated_at);
  // The whole record is replaced: labels, props and weight come from the
  // second input alone.
  EXPECT_EQ(after->labels.size(), 1u);
  EXPECT_EQ(after->labels.ids[0], *w.node_label("A"));
  EXPECT_EQ(after->props.size(), 1u);
  EXPECT_TRUE(after->props.contains("y"));
  EXPECT_EQ(after->weight, 0.5f);
}

// Runs of one label list and changes between lists: each node gets its own.
TEST(WriteNodePlan, BatchLabelListsRepeatAndChange) {
  WriteRuntime w;
  const std::vector<std::vector<std::string>> lists = {{"A"}, {"A"}, {"B", "A"}, {"B", "A"},
                                                       {"A"}, {"C"}};
  req::BatchUpsertNodes batch;
  for (size_t i = 0; i < lists.size(); ++i) {
    NodeInput in = node_in({}, fmt::format("k{}", i));
    in.labels = lists[i];
    batch.nodes.push_back(std::move(in));
  }
  auto ids = w.ok<reply::IdsReply>(batch);
  ASSERT_EQ(ids.ids.size(), lists.size());
  for (size_t i = 0; i < lists.size(); ++i) {
    SCOPED_TRACE(i);
    auto n = w.node(ids.ids[i]);
    ASSERT_TRUE(n);
    ASSERT_EQ(n->labels.size(), lists[i].size());
    for (const std::string& name : lists[i]) {
      EXPECT_TRUE(node_label_set_contains(n->labels, *w.node_label(name)));
    }
  }
}

TEST(WriteNodePlan, MembershipsOfTwoNodesConflict) {
  WriteRuntime w;
  NodeId a = w.upsert(node_in({"A"}, "k"));
  // (B, k) is not held by the node of (A, k): a key identifies a node only
  // within the labels the input names.
  NodeId b = w.upsert(node_in({"B"}, "k"));
  ASSERT_NE(a, b);
  NodeId next = w.ids().next_node_id;
  EXPECT_EQ(w.error_of(req::UpsertNode{node_in({"B", "A"}, "k")}),
            fmt::format("invalid operation: node key conflict for key 'k': requested label "
                        "memberships resolve to node IDs {} and {}",
                        a, b));
  EXPECT_EQ(w.ids().next_node_id, next);
}

TEST(WriteNodePlan, InputChecksFailBeforeAnyLabelIsTaken) {
  DenseVectorConfig dense{3};
  struct Case {
    NodeInput input;
    bool with_dense;
    std::string error;
  };
  NodeInput dense_node = node_in({"New"}, "k");
  dense_node.dense_vector = DenseVector{1, 2, 3};
  NodeInput bad_sparse = node_in({"New"}, "k");
  bad_sparse.sparse_vector = SparseVector{{1, -1.0f}};
  NodeInput short_dense = node_in({"New"}, "k");
  short_dense.dense_vector = DenseVector{1, 2};
  std::vector<Case> cases = {
      {node_in({}, "k"), false, "invalid operation: node label set must contain at least one label"},
      {node_in({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k"}, "k"), false,
       "invalid operation: node label set must contain at most 10 labels"},
      {node_in({"New", "New"}, "k"), false,
       "invalid operation: node label set contains duplicate label 'New'"},
      {node_in({" New"}, "k"), false,
       "invalid operation: label token name must not contain leading or trailing whitespace"},
      {node_in({"New"}, std::string(65536, 'x')), false,
       "invalid operation: node key must be at most 65535 UTF-8 bytes, got 65536"},
      {dense_node, false,
       "invalid operation: dense vector writes are not configured; open the database with a "
       "dense vector dimension before writing dense vectors"},
      {bad_sparse, false, "invalid operation: sparse vector weights must be non-negative"},
  };
  for (const Case& c : cases) {
    WriteRuntime w;
    EXPECT_EQ(w.error_of(req::UpsertNode{c.input}), c.error);
    // In a batch the first failing input decides, whatever comes after it.
    EXPECT_EQ(w.error_of(req::BatchUpsertNodes{{node_in({"Other"}, "o"), c.input, node_in({}, "")}}),
              c.error);
    // So it does after an input with the same label list and nothing wrong.
    NodeInput same_labels = c.input;
    same_labels.key = "p";
    same_labels.dense_vector.reset();
    same_labels.sparse_vector.reset();
    EXPECT_EQ(w.error_of(req::BatchUpsertNodes{{same_labels, c.input}}), c.error);
    EXPECT_FALSE(w.node_label("New"));
    EXPECT_FALSE(w.node_label("Other"));
    EXPECT_EQ(w.ids().last_applied_seq, w.ids().shared_applied_seq);
  }
  DbOptions o = testing::immediate_options();
  o.dense_vector = dense;
  WriteRuntime w(o);
  EXPECT_NE(w.error_of(req::UpsertNode{short_dense}), "<no error>");
  NodeId id = w.upsert(dense_node);
  EXPECT_EQ(w.node(id)->dense_vector, (DenseVector{1, 2, 3}));
  EXPECT_NE(w.upsert(node_in({"New"}, std::string(65535, 'x'))), id);
}

TEST(WriteNodePlan, BatchInputsSeeEarlierInputs) {
  WriteRuntime w;
  NodeId stored = w.upsert(node_in({"A", "B"}, "k"));

  // The same memberships twice: one node, two versions, the later wins.
  auto twice = w.plan(req::BatchUpsertNodes{{node_in({"C"}, "c", 1.0f), node_in({"C"}, "c", 2.0f)}});
  auto ids = std::get<reply::IdsReply>(twice.reply).ids;
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], ids[1]);
  ASSERT_EQ(twice.ops.size(), 3u);  // the ensure op of C, then two upserts
  EXPECT_TRUE(std::holds_alternative<WalEnsureNodeLabel>(twice.ops[0]));
  EXPECT_EQ(std::get<NodeRecord>(twice.ops[2]).weight, 2.0f);

  // The first input moves the stored node to label A alone, which gives up
  // (B, k): the second input then makes a new node instead of a conflict.
  auto moved = w.ok<reply::IdsReply>(req::BatchUpsertNodes{{node_in({"A"}, "k"), node_in({"B"}, "k")}});
  ASSERT_EQ(moved.ids.size(), 2u);
  EXPECT_EQ(moved.ids[0], stored);
  EXPECT_NE(moved.ids[1], stored);
  EXPECT_EQ(w.node(moved.ids[1])->labels.ids[0], *w.node_label("B"));

  auto empty = w.plan(req::BatchUpsertNodes{});
  EXPECT_TRUE(empty.ops.empty());
  EXPECT_TRUE(std::get<reply::IdsReply>(empty.reply).ids.empty());
}

TEST(WriteNodePlan, DeletedNodesAreNotFoundByKey) {
  WriteRuntime w;
  NodeId first = w.upsert(node_in({"A"}, "k"));
  ASSERT_TRUE(w.write(req::DeleteNode{first}));
  NodeId second = w.upsert(node_in({"A"}, "k"));
  EXPECT_NE(second, first);
  EXPECT_FALSE(w.node(first));
}

TEST(WriteNodePlan, IdCounterOverflowIsRefused) {
  WriteRuntime w;
  w.set_next_node_id(UINT64_MAX - 1);
  NodeId last = w.upsert(node_in({"A"}, "a"));
  EXPECT_EQ(last, UINT64_MAX - 1);
  EXPECT_EQ(w.error_of(req::UpsertNode{node_in({"A"}, "b")}),
            "invalid operation: node id counter overflow");
  EXPECT_EQ(w.error_of(req::BatchUpsertNodes{{node_in({"A"}, "c")}}),
            "invalid operation: node id counter overflow");
  // An upsert of an existing node takes no id.
  EXPECT_EQ(w.upsert(node_in({"A"}, "a")), last);
}

TEST(WriteNodePlan, AddAndRemoveLabel) {
  WriteRuntime w;
  NodeId n = w.upsert(node_in({"A"}, "k"));
  NodeId other = w.upsert(node_in({"B"}, "k"));

  // No change: nothing written, and no flush check.
  auto same = w.plan(req::AddNodeLabel{n, "A"});
  EXPECT_FALSE(std::get<reply::Bool>(same.reply).value);
  EXPECT_TRUE(same.ops.empty());
  EXPECT_FALSE(same.run_flush_trigger);

  EXPECT_EQ(w.error_of(req::AddNodeLabel{n, "B"}),
            fmt::format("invalid operation: node key conflict for key 'k': requested label "
                        "memberships resolve to node IDs {} and {}",
                        n, other));
  EXPECT_EQ(w.error_of(req::AddNodeLabel{42, "A"}), "invalid operation: node 42 does not exist");
  EXPECT_EQ(w.error_of(req::RemoveNodeLabel{42, "A"}), "invalid operation: node 42 does not exist");

  auto added = w.plan(req::AddNodeLabel{n, "C"});
  ASSERT_EQ(added.ops.size(), 2u);
  EXPECT_TRUE(added.labels_allocated);
  EXPECT_TRUE(std::holds_alternative<WalEnsureNodeLabel>(added.ops[0]));
  EXPECT_TRUE(w.ok<reply::Bool>(req::AddNodeLabel{n, "C"}).value);
  EXPECT_EQ(w.node(n)->labels.size(), 2u);

  EXPECT_FALSE(w.ok<reply::Bool>(req::RemoveNodeLabel{n, "Unknown"}).value);
  EXPECT_FALSE(w.ok<reply::Bool>(req::RemoveNodeLabel{n, "B"}).value);
  EXPECT_TRUE(w.ok<reply::Bool>(req::RemoveNodeLabel{n, "A"}).value);
  EXPECT_EQ(w.node(n)->labels.ids[0], *w.node_label("C"));
  EXPECT_EQ(w.error_of(req::RemoveNodeLabel{n, "C"}),
            "invalid operation: cannot remove the last node label");
  // After A was removed, (A, k) names nobody.
  EXPECT_NE(w.upsert(node_in({"A"}, "k")), n);

  NodeId full = w.upsert(node_in({"a", "b", "c", "d", "e", "f", "g", "h", "i", "j"}, "full"));
  EXPECT_EQ(w.error_of(req::AddNodeLabel{full, "z"}),
            "invalid operation: node label set must contain at most 10 labels");
  EXPECT_FALSE(w.node_label("z"));
}

// Property maps compare by their encoding.
Bytes packed(const PropMap& props) {
  Bytes out;
  EXPECT_TRUE(encode_props_msgpack(props, out));
  return out;
}

// A batch large enough for the worker pool encodes as each input alone
// does, empties the inputs' labels and props and gives them back; a batch
// with a vector, or a label count out of range, is left as it was.
TEST(NodePreEncode, EncodesEachInputOrLeavesTheBatch) {
  std::vector<NodeInput> nodes;
  for (int i = 0; i < 1500; ++i) {
    nodes.push_back(node_in({"A", i % 3 == 0 ? "B" : "A2"}, fmt::format("k{}", i)));
    if (i % 2 == 0) nodes.back().props["i"] = PropValue::int64(i);
    if (i % 5 == 0) nodes.back().props["s"] = PropValue::string(std::string(i % 40, 's'));
  }
  const std::vector<NodeInput> copy = nodes;
  PreEncodedNodes batch = pre_encode_node_batch(nodes);
  ASSERT_EQ(batch.entries.size(), nodes.size());
  // One label list per run of inputs naming the same labels.
  EXPECT_EQ(batch.label_names.size(), 1000u);
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_TRUE(nodes[i].props.empty());
    EXPECT_TRUE(nodes[i].labels.empty());
    EXPECT_EQ(batch.label_names[batch.entries[i].label_names_at], copy[i].labels);
    std::vector<NodeInput> one = {copy[i]};
    PreEncodedNodes alone = pre_encode_node_batch(one);
    ASSERT_EQ(alone.entries.size(), 1u);
    const auto& e = batch.entries[i];
    EXPECT_EQ(Bytes(batch.ops.begin() + e.op_at, batch.ops.begin() + e.op_at + e.op_bytes), alone.ops)
        << i;
    EXPECT_EQ(Bytes(batch.stored_props.begin() + e.props_at,
                    batch.stored_props.begin() + e.props_at + e.props_bytes),
              alone.stored_props)
        << i;
    EXPECT_EQ(e.prop_count, copy[i].props.size());
    EXPECT_EQ(e.label_count, 2);
  }
  restore_pre_encoded_props(nodes, batch);
  for (size_t i = 0; i < nodes.size(); ++i) {
    EXPECT_EQ(packed(nodes[i].props), packed(copy[i].props)) << i;
    EXPECT_EQ(nodes[i].labels, copy[i].labels) << i;
  }

  std::vector<std::vector<NodeInput>> left_alone(3, copy);
  left_alone[0][700].dense_vector = DenseVector{1.0f};
  left_alone[1][3].sparse_vector = SparseVector{{1, 1.0f}};
  left_alone[2][1499].labels.clear();
  for (auto& b : left_alone) {
    EXPECT_TRUE(pre_encode_node_batch(b).empty());
    EXPECT_EQ(packed(b[0].props), packed(copy[0].props));
  }
}

// Planned from a request it may not spend, an encoded batch writes the
// props its inputs gave up.
TEST(NodePreEncode, ABorrowedEncodedBatchKeepsItsProps) {
  WriteRuntime w;
  std::vector<NodeInput> nodes = {node_in({"A"}, "a"), node_in({"A"}, "b")};
  nodes[1].props["x"] = PropValue::int64(5);
  PreEncodedNodes pre = pre_encode_node_batch(nodes);
  ASSERT_FALSE(pre.empty());
  auto ids = w.ok<reply::IdsReply>(req::BatchUpsertNodes{nodes, pre}).ids;
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(packed(w.node(ids[1])->props), packed(PropMap{{"x", PropValue::int64(5)}}));
}

}  // namespace write_node_plan_test
}  // namespace velstrand
