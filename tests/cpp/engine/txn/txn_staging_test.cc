// Staging, normalisation and reads of write transactions, over a snapshot
// built by hand from one memtable (no engine: nothing here commits).

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "engine/view/label_catalog.h"
#include "engine/txn/txn.h"
#include "memtable/memtable.h"
#include "testing/failing_new.h"

namespace velstrand {
namespace txn_staging_test {

// Stores records in a memtable, opens a hand-made write transaction over it, stages operations and
// checks what reads and the overlay then show. The put_* helpers apply each record at its own
// sequence number, and begin takes the sequence number reached so far, so stored data, labels and
// prune policies have to be in place before it is called. Operations enter through the staging
// calls, which turn them into overlay state, and the read overloads look at the result by id, key,
// local or triple. The later tests compare the overlay as a whole: after a rebuild, and after
// staging calls that run out of memory.
class TxnStaging : public ::testing::Test {
 protected:
  // Looks the name up first and registers it only when unknown, so repeated calls give one id per
  // name. Node and edge labels have separate tables and id counters, so one text can be both.
  LabelId node_label(const std::string& name) {
    if (auto it = tokens_.node.by_name.find(name); it != tokens_.node.by_name.end()) return it->second;
    LabelId id = tokens_.next_node_label_id;
    EXPECT_TRUE(register_node_label_token(tokens_, name, id, std::nullopt));
    return id;
  }
  LabelId edge_label(const std::string& name) {
    if (auto it = tokens_.edge.by_name.find(name); it != tokens_.edge.by_name.end()) return it->second;
    LabelId id = tokens_.next_edge_label_id;
    EXPECT_TRUE(register_edge_label_token(tokens_, name, id, std::nullopt));
    return id;
  }

  // Stores a node with the given labels and key; returns its id.
  NodeId put_node(std::vector<std::string> labels, std::string key, float weight = 1.0f) {
    std::vector<LabelId> ids;
    for (const auto& l : labels) ids.push_back(node_label(l));
    NodeRecord r;
    // Nodes and edges draw from one counter, so ids follow the order of the put_* calls: two nodes
    // and an edge in a fresh fixture get 1, 2 and 3. Tests may rely on this, as
    // ReadsSeeTheOverlayOverTheSnapshot does with `stored + 1`.
    r.id = next_id_++;
    // Dereferenced unchecked: callers must pass labels that form a valid set.
    r.labels = *node_label_set_from_id_vec(ids);
    r.key = std::move(key);
    r.created_at = 100;
    r.updated_at = 200;
    r.weight = weight;
    // A marker for the stored version. A staged upsert replaces the properties as a whole, so a
    // read that still shows this one came from the snapshot.
    r.props["stored"] = PropValue::boolean(true);
    // The counter is raised before use, so the first record is written at 1 and `seq_` is the
    // number of the newest record. A snapshot taken at `seq_` therefore includes it.
    apply_op_to_memtable(*mem_, r, ++seq_);
    return r.id;
  }

  EdgeId put_edge(NodeId from, NodeId to, const std::string& label, int64_t valid_from = 50) {
    EdgeRecord r;
    r.id = next_id_++;
    r.from_id = from;
    r.to_id = to;
    r.label_id = edge_label(label);
    r.created_at = 100;
    r.updated_at = 200;
    r.valid_from = valid_from;
    // A closed end that differs both from the open end a staged upsert sets and from the 5 used
    // for invalidation, so a test can tell where the value it reads came from.
    r.valid_to = 999;
    apply_op_to_memtable(*mem_, r, ++seq_);
    return r.id;
  }

  // Takes effect only for transactions begun afterwards. With a limit of 0.6 a node of weight 0.5
  // is hidden, while one with the default weight 1.0 stays visible.
  void hide_light_nodes(float max_weight) { prune_["light"] = ResolvedPrunePolicy{std::nullopt, max_weight, std::nullopt}; }

  WriteTxn begin(bool uniqueness = false) {
    auto published = std::make_shared<PublishedReadSources>();
    // The memtable is shared with the fixture, so records put in after begin land in the very
    // table the transaction reads. Only the snapshot sequence number keeps them out.
    published->active_memtable = mem_;
    published->prune_policies = prune_;
    auto sources = std::make_shared<SourceList>();
    sources->published = published;
    sources->active_memtable = mem_;
    sources->labels = std::make_shared<LabelCatalog>(tokens_);
    sources->snapshot_seq = seq_;
    WriteTxn txn(uniqueness);
    txn.snapshot = sources;
    // The transaction and its source list both carry the sequence number, and the two must agree.
    txn.snapshot_seq = seq_;
    return txn;
  }

  MemtableHandle mem_ = empty_memtable();
  LabelTokens tokens_;
  std::map<std::string, ResolvedPrunePolicy, std::less<>> prune_;
  EngineSeq seq_ = 0;
  uint64_t next_id_ = 1;
};

TxnUpsertNode node_op(std::vector<std::string> labels, std::string key,
                      std::optional<std::string> alias = std::nullopt) {
  TxnUpsertNode op;
  op.labels = std::move(labels);
  op.key = std::move(key);
  op.alias = std::move(alias);
  return op;
}

TxnUpsertEdge edge_op(TxnNodeRef from, TxnNodeRef to, std::string label,
                      std::optional<std::string> alias = std::nullopt) {
  TxnUpsertEdge op;
  op.from = std::move(from);
  op.to = std::move(to);
  op.label = std::move(label);
  op.alias = std::move(alias);
  return op;
}

TxnNodeRef key_ref(std::string label, std::string key) { return TxnNodeKey{std::move(label), std::move(key)}; }
TxnNodeRef local_ref(uint32_t slot) { return TxnLocalRef(TxnSlot{slot}); }
TxnNodeRef alias_ref(std::string a) { return TxnLocalRef(TxnAlias{std::move(a)}); }

// Gives an empty string for success, so comparing with an expected message also fails when the
// call was wrongly accepted.
std::string message_of(const Result<void>& r) { return r ? std::string() : r.error().message(); }

// Keeps absence apart from failure: an absent node gives nullopt quietly, a failed read gives
// nullopt and fails the test. Checks that expect an error must therefore call txn_read_node
// directly.
std::optional<TxnNodeState> read(const WriteTxn& txn, const TxnNodeRef& ref) {
  auto r = txn_read_node(txn, ref);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : std::nullopt;
}

std::optional<TxnEdgeState> read(const WriteTxn& txn, const TxnEdgeRef& ref) {
  auto r = txn_read_edge(txn, ref);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : std::nullopt;
}

TEST(TxnRefDisplay, DebugForms) {
  EXPECT_EQ(txn_node_ref_display(NodeId{42}), "Id(42)");
  EXPECT_EQ(txn_node_ref_display(local_ref(3)), "Local(Slot(3))");
  // The alias has three characters, a, a quote and b. The display puts a backslash before the
  // quote, and in the key below it doubles the backslash and writes the newline as backslash and
  // n.
  EXPECT_EQ(txn_node_ref_display(alias_ref("a\"b")), "Local(Alias(\"a\\\"b\"))");
  EXPECT_EQ(txn_node_ref_display(key_ref("A", "x\\y\n")),
            "Key { label: \"A\", key: \"x\\\\y\\n\" }");
}

TEST_F(TxnStaging, SlotsAreNumberedAcrossNodesAndEdgesAndFailuresUseNone) {
  WriteTxn txn = begin();
  for (uint32_t i = 0; i < 3; ++i) {
    auto local = stage_txn_op_auto(txn, node_op({"A"}, fmt::format("k{}", i)));
    ASSERT_TRUE(local);
    EXPECT_EQ(**local, TxnLocalRef(TxnSlot{i}));
  }
  // The rejected upsert comes between slots 2 and 3. Had it used up a number, the edge below would
  // get slot 4.
  auto failed = stage_txn_op_auto(txn, node_op({}, "bad"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "node label set must contain at least one label");
  auto edge = stage_txn_op_auto(txn, edge_op(local_ref(0), local_ref(1), "R"));
  ASSERT_TRUE(edge);
  EXPECT_EQ(**edge, TxnLocalRef(TxnSlot{3}));
  EXPECT_EQ(txn.ops.size(), 4u);
}

TEST_F(TxnStaging, SlotsExhaustedOnlyForUnaliasedUpserts) {
  WriteTxn txn = begin();
  // Sets the counter straight to its end mark, since reaching it by staging would take far too
  // many operations.
  txn.next_local_slot = kTxnSlotsExhausted;
  auto slot = stage_txn_op_auto(txn, node_op({"A"}, "k"));
  ASSERT_FALSE(slot);
  EXPECT_EQ(slot.error().message(), "transaction local slots exhausted");
  EXPECT_FALSE(allocate_txn_local_slot(txn));
  // The alias serves as the local name, so no slot is needed and the upsert goes through. It is
  // the single operation counted at the end.
  EXPECT_TRUE(stage_txn_op_auto(txn, node_op({"A"}, "k", "n")));
  auto list = stage_txn_ops(txn, {node_op({"A"}, "j")});
  ASSERT_FALSE(list);
  EXPECT_EQ(txn.ops.size(), 1u);
}

TEST_F(TxnStaging, InvalidUpsertsAreRejected) {
  struct Case {
    TxnOp op;
    std::string message;
  };
  std::vector<Case> cases = {
      {node_op({"A", "A"}, "k"), "node label set contains duplicate label 'A'"},
      {node_op({" A"}, "k"), "label token name must not contain leading or trailing whitespace"},
      {node_op({"A"}, std::string(65536, 'x')),
       "node key must be at most 65535 UTF-8 bytes, got 65536"},
      {edge_op(NodeId{1}, NodeId{2}, ""), "label token name must not be empty"},
      {edge_op(alias_ref("nobody"), NodeId{2}, "R"),
       "unknown transaction node local ref Alias(\"nobody\")"},
  };
  WriteTxn txn = begin();
  for (const Case& c : cases) {
    // This form leaves the choice of locals to the caller: the third argument is for a node, the
    // fourth for an edge. Both are given because the cases mix the two. Slot 0 can be reused from
    // case to case since none of them is staged.
    auto r = stage_txn_op(txn, c.op, txn_slot(0), txn_slot(0));
    EXPECT_EQ(message_of(r), c.message);
  }
  EXPECT_TRUE(txn.ops.empty());
  // Exactly at the limit: 65535 bytes pass where 65536 failed above.
  EXPECT_TRUE(stage_txn_op_auto(txn, node_op({"A"}, std::string(65535, 'x'))));
}

TEST_F(TxnStaging, FailedListLeavesTransactionAsBefore) {
  WriteTxn txn = begin();
  ASSERT_TRUE(stage_txn_op_auto(txn, node_op({"A"}, "first", "f")));
  // The second upsert of the list below has no alias and takes a slot before the third operation
  // fails, so the counter has to be put back along with the operations.
  uint32_t slot_before = txn.next_local_slot;
  // The failing operation is the last, and its `from` names a node of the same list. Two upserts,
  // an alias and a slot are thus already in place and must be undone.
  auto r = stage_txn_ops(txn, {node_op({"A"}, "a", "x"), node_op({"A"}, "b"),
                               TxnOp(edge_op(alias_ref("x"), alias_ref("missing"), "R"))});
  EXPECT_EQ(message_of(r), "unknown transaction node local ref Alias(\"missing\")");
  EXPECT_EQ(txn.ops.size(), 1u);
  EXPECT_EQ(txn.next_local_slot, slot_before);
  EXPECT_FALSE(read(txn, key_ref("A", "a")));
  // An alias that is not known is an error, not an absent node, so the read helper would fail the
  // test here.
  EXPECT_FALSE(txn_read_node(txn, alias_ref("x")));  // unknown again
  EXPECT_TRUE(read(txn, alias_ref("f")));
  // The aliases of the failed list are free again.
  EXPECT_TRUE(stage_txn_ops(txn, {node_op({"A"}, "a", "x"), edge_op(alias_ref("x"), alias_ref("f"), "R")}));
  EXPECT_EQ(txn.ops.size(), 3u);
}

TEST_F(TxnStaging, DuplicateAliasesWithinOneList) {
  WriteTxn txn = begin();
  // The whole list is dropped, the valid first upsert included, which is why the next list can use
  // `n` for a node again.
  auto r = stage_txn_ops(txn, {node_op({"A"}, "a", "n"), node_op({"A"}, "b", "n")});
  EXPECT_EQ(message_of(r), "duplicate transaction node alias 'n'");
  // One text may name a node and an edge at once.
  ASSERT_TRUE(stage_txn_ops(txn, {node_op({"A"}, "a", "n"), node_op({"A"}, "b", "m"),
                                  edge_op(alias_ref("n"), alias_ref("m"), "R", "n")}));
  // The earlier edge `n` was staged by a previous call: aliases must be unique over the
  // transaction, not just within one list.
  auto dup = stage_txn_ops(txn, {edge_op(alias_ref("n"), alias_ref("m"), "R", "n")});
  EXPECT_EQ(message_of(dup), "duplicate transaction edge alias 'n'");
}

TEST_F(TxnStaging, ClosedTransactionRefusesEverything) {
  WriteTxn txn = begin();
  ASSERT_TRUE(stage_txn_op_auto(txn, node_op({"A"}, "a")));
  ASSERT_TRUE(rollback_write_txn(txn));
  EXPECT_TRUE(txn.ops.empty());
  // Generic because the calls return different Result types. A failed ASSERT leaves only the
  // lambda, so the remaining calls are still checked.
  auto expect_closed = [](const auto& r) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "transaction is closed");
  };
  expect_closed(stage_txn_op_auto(txn, node_op({"A"}, "b")));
  // Even an empty list is refused: the state is checked although there is nothing to stage.
  expect_closed(stage_txn_ops(txn, {}));
  expect_closed(txn_read_node(txn, NodeId{1}));
  expect_closed(txn_get_edge_by_triple(txn, NodeId{1}, NodeId{2}, "R"));
  expect_closed(rollback_write_txn(txn));
  expect_closed(commit_write_txn(txn));
}

TEST_F(TxnStaging, SameKeyTwiceIsOneNodeWithTheFirstLocal) {
  WriteTxn txn = begin();
  ASSERT_TRUE(stage_txn_op_auto(txn, node_op({"A"}, "k")));
  TxnUpsertNode second = node_op({"A"}, "k");
  second.props["v"] = PropValue::int64(2);
  ASSERT_TRUE(stage_txn_op_auto(txn, second));
  // The operation list keeps both upserts, while the overlay folds them into one node. Both slots
  // and the key lead to that node, with the properties of the second upsert.
  EXPECT_EQ(txn.ops.size(), 2u);
  for (const TxnNodeRef& ref : {local_ref(0), local_ref(1), key_ref("A", "k")}) {
    auto node = read(txn, ref);
    ASSERT_TRUE(node);
    // The node is not in the snapshot, so it has no id yet.
    EXPECT_FALSE(node->id);
    EXPECT_EQ(node->props.at("v").as_int(), 2);
  }
  ASSERT_TRUE(stage_txn_op_auto(txn, edge_op(key_ref("A", "k"), key_ref("A", "k"), "R")));
  auto edge = read(txn, TxnEdgeRef(TxnLocalRef(TxnSlot{2})));
  ASSERT_TRUE(edge);
  // The endpoint was given as a key and is stored as the node's first local. Slots 0 and 1 went to
  // the upserts, so the edge itself is slot 2.
  EXPECT_EQ(edge->from, local_ref(0));
}

TEST_F(TxnStaging, LabelsResolvingToDifferentNodesConflict) {
  NodeId a = put_node({"A"}, "k");
  put_node({"B"}, "k");
  WriteTxn txn = begin();
  auto r = stage_txn_op_auto(txn, node_op({"A", "B"}, "k"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "node key conflict for key 'k': requested label memberships resolve to different "
            "transaction nodes");
  // Only one of them exists: the upsert takes it and gives it both labels.
  ASSERT_TRUE(stage_txn_op_auto(txn, node_op({"A", "C"}, "k")));
  // Label C exists only in the overlay, so finding the node through it shows that the added label
  // was indexed. Its id and creation time still come from the stored record, while the stored
  // properties are gone.
  auto by_c = read(txn, key_ref("C", "k"));
  ASSERT_TRUE(by_c);
  EXPECT_EQ(by_c->id, a);
  EXPECT_EQ(by_c->created_at, 100);
  EXPECT_EQ(by_c->labels, (std::vector<std::string>{"A", "C"}));
  EXPECT_TRUE(by_c->props.empty());
}

TEST_F(TxnStaging, DroppedLabelStopsNamingTheNode) {
  WriteTxn txn = begin();
  ASSERT_TRUE(stage_txn_op_auto(txn, node_op({"A", "B"}, "k")));
  // An upsert replaces the label set and does not add to it: {A, B} becomes {A}, and the key (B,
  // k) must leave the index with it.
  ASSERT_TRUE(stage_txn_op_auto(txn, node_op({"A"}, "k")));
  EXPECT_FALSE(read(txn, key_ref("B", "k")));
  EXPECT_TRUE(read(txn, key_ref("A", "k")));
  ASSERT_TRUE(stage_txn_op_auto(txn, edge_op(key_ref("A", "k"), key_ref("B", "k"), "R")));
  // Looks into the overlay directly, because a read hides this edge. The `from` key was resolved
  // to slot 0, while (B, k) matches no node and stays a key. Staging accepts such an endpoint.
  auto edge = txn.overlay.edges_by_local.at(TxnLocalRef(TxnSlot{2})).state;
  EXPECT_EQ(edge->from, local_ref(0));
  EXPECT_EQ(edge->to, key_ref("B", "k"));
  // Its endpoint names nothing: the staged edge reads as absent.
  EXPECT_FALSE(read(txn, TxnEdgeRef(TxnLocalRef(TxnSlot{2}))));
}

TEST_F(TxnStaging, DeletedNodeCannotBeNamedAgain) {
  NodeId n = put_node({"A"}, "k");
  WriteTxn txn = begin();
  ASSERT_TRUE(stage_txn_op_auto(txn, TxnDeleteNode{NodeId{n}}));
  // Node 99 is not stored, and unknown ids are accepted as endpoints, so the error can only come
  // from the deleted one.
  EXPECT_EQ(message_of(stage_txn_op(txn, edge_op(NodeId{n}, NodeId{99}, "R"), std::nullopt, txn_slot(0))),
            "transaction node id " + std::to_string(n) + " is deleted");
  // The node was deleted by id, yet its key is refused too: a deletion has to block each name the
  // node had.
  EXPECT_EQ(message_of(stage_txn_op(txn, edge_op(key_ref("A", "k"), NodeId{99}, "R"), std::nullopt,
                                    txn_slot(0))),
            "transaction node key (A, k) is deleted");
  // The delete before it took no slot, and the two refused edges did not move the counter, so this
  // node is slot 0.
  ASSERT_TRUE(stage_txn_op_auto(txn, node_op({"A"}, "new")));
  ASSERT_TRUE(stage_txn_op_auto(txn, TxnDeleteNode{local_ref(0)}));
  EXPECT_EQ(message_of(stage_txn_op(txn, edge_op(local_ref(0), NodeId{99}, "R"), std::nullopt, txn_slot(1))),
            "transaction node local ref Slot(0) is deleted");
  // Reading a deleted node gives absence without an error, unlike naming it in a new edge.
  for (const TxnNodeRef& ref : {TxnNodeRef(NodeId{n}), key_ref("A", "k"), local_ref(0), key_ref("A", "new")}) {
    EXPECT_FALSE(read(txn, ref)) << txn_node_ref_display(ref);
  }
}

TEST_F(TxnStaging, DeleteNodeRemovesStagedEdgesHoweverTheyNameIt) {
  NodeId stored = put_node({"A"}, "s");
  NodeId other = put_node({"A"}, "o");
  EdgeId stored_edge = put_edge(other, stored, "R");
  WriteTxn txn = begin();
  ASSERT_TRUE(stage_txn_ops(txn, {node_op({"A"}, "new", "n"),
                                  edge_op(NodeId{other}, key_ref("A", "s"), "R", "by_key"),
                                  edge_op(NodeId{stored}, NodeId{other}, "R", "by_id"),
                                  edge_op(alias_ref("n"), NodeId{other}, "R", "by_local"),
                                  edge_op(NodeId{other}, alias_ref("n"), "R", "to_new")}));
  // Reads anew at each call, so the same name can be checked before and after a deletion.
  auto edge = [&](const std::string& a) { return read(txn, TxnEdgeRef(TxnLocalRef(TxnAlias{a}))); };
  ASSERT_TRUE(edge("by_key"));
  // The key was resolved to the stored id at staging time, which is how the deletion finds edges
  // staged by key and edges staged by id alike.
  EXPECT_EQ(edge("by_key")->to, TxnNodeRef(NodeId{stored}));
  ASSERT_TRUE(stage_txn_op_auto(txn, TxnDeleteNode{key_ref("A", "s")}));
  EXPECT_FALSE(edge("by_key"));
  EXPECT_FALSE(edge("by_id"));
  // Joins `n` and `other`, neither of which has been deleted at this point.
  EXPECT_TRUE(edge("by_local"));
  EXPECT_FALSE(read(txn, TxnEdgeRef(EdgeId{stored_edge})));  // stored, endpoint deleted by key
  ASSERT_TRUE(stage_txn_op_auto(txn, TxnDeleteNode{alias_ref("n")}));
  EXPECT_FALSE(edge("by_local"));
  EXPECT_FALSE(edge("to_new"));
}

TEST_F(TxnStaging, EdgeUniquenessDecidesWhetherATripleNamesOneEdge) {
  NodeId a = put_node({"A"}, "a");
  NodeId b = put_node({"A"}, "b");
  // Both rounds start from the same snapshot and stage the same two edges, with weights 1 and 2.
  // Without uniqueness they stay two edges. With it, the second upsert updates the first and both
  // slots read weight 2.
  for (bool unique : {false, true}) {
    WriteTxn txn = begin(unique);
    TxnUpsertEdge first = edge_op(NodeId{a}, NodeId{b}, "R");
    first.weight = 1.0f;
    TxnUpsertEdge second = first;
    second.weight = 2.0f;
    ASSERT_TRUE(stage_txn_ops(txn, {first, second}));
    auto e0 = read(txn, TxnEdgeRef(TxnLocalRef(TxnSlot{0})));
    auto e1 = read(txn, TxnEdgeRef(TxnLocalRef(TxnSlot{1})));
    ASSERT_TRUE(e0 && e1);
    EXPECT_EQ(e0->weight, unique ? 2.0f : 1.0f) << unique;
    EXPECT_EQ(e1->weight, 2.0f);
  }
}

TEST_F(TxnStaging, UniqueUpsertOntoStoredEdgeKeepsValidFromAndOpensValidTo) {
  NodeId a = put_node({"A"}, "a");
  NodeId b = put_node({"A"}, "b");
  EdgeId e = put_edge(a, b, "R", 77);
  WriteTxn txn = begin(true);
  ASSERT_TRUE(stage_txn_op_auto(txn, edge_op(key_ref("A", "a"), NodeId{b}, "R")));
  // Read by its stored id, the edge shows the staged state: 77 is kept from the record, but the
  // stored end 999 gives way to an open one because the upsert names no end.
  auto staged = read(txn, TxnEdgeRef(EdgeId{e}));
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->id, e);
  EXPECT_EQ(staged->valid_from, 77);
  EXPECT_EQ(staged->valid_to, kValidToOpenEnded);
  EXPECT_EQ(staged->from, TxnNodeRef(NodeId{a}));
  auto by_triple = txn_get_edge_by_triple(txn, NodeId{a}, key_ref("A", "b"), "R");
  ASSERT_TRUE(by_triple && *by_triple);
  EXPECT_EQ((*by_triple)->local, TxnLocalRef(TxnSlot{0}));
}

TEST_F(TxnStaging, InvalidateAndDeleteOfEdges) {
  NodeId a = put_node({"A"}, "a");
  NodeId b = put_node({"A"}, "b");
  EdgeId e = put_edge(a, b, "R");
  WriteTxn txn = begin();
  // Neither the overlay nor the snapshot knows it: accepted.
  EXPECT_TRUE(stage_txn_op_auto(txn, TxnInvalidateEdge{EdgeId{12345}, 5}));
  EXPECT_TRUE(stage_txn_op_auto(txn, edge_op(NodeId{777}, NodeId{778}, "R")));
  // A triple finds the stored edge even though this transaction does not enforce edge uniqueness.
  ASSERT_TRUE(stage_txn_op_auto(txn, TxnInvalidateEdge{TxnEdgeTripleRef{NodeId{a}, NodeId{b}, "R"}, 5}));
  auto invalidated = read(txn, TxnEdgeRef(EdgeId{e}));
  ASSERT_TRUE(invalidated);
  EXPECT_EQ(invalidated->valid_to, 5);
  // Invalidation clears the update time and keeps the stored creation time of 100.
  EXPECT_FALSE(invalidated->updated_at);
  EXPECT_EQ(invalidated->created_at, 100);
  ASSERT_TRUE(stage_txn_op_auto(txn, TxnDeleteEdge{EdgeId{e}}));
  EXPECT_FALSE(read(txn, TxnEdgeRef(EdgeId{e})));
  EXPECT_FALSE(read(txn, TxnEdgeRef(TxnEdgeTripleRef{NodeId{a}, NodeId{b}, "R"})));
  // A deleted edge reads as absent, but an alias that was not staged is an error, hence the direct
  // call.
  auto unknown = txn_read_edge(txn, TxnEdgeRef(TxnLocalRef(TxnAlias{"nope"})));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown transaction edge local ref Alias(\"nope\")");
}

TEST_F(TxnStaging, ReadsSeeTheOverlayOverTheSnapshot) {
  NodeId stored = put_node({"A", "B"}, "k");
  put_node({"A"}, "light", 0.5f);
  hide_light_nodes(0.6f);
  WriteTxn txn = begin();
  ASSERT_TRUE(stage_txn_op_auto(txn, node_op({"A", "B"}, "k")));
  for (const TxnNodeRef& ref : {local_ref(0), key_ref("A", "k"), key_ref("B", "k"), TxnNodeRef(NodeId{stored})}) {
    auto node = read(txn, ref);
    ASSERT_TRUE(node) << txn_node_ref_display(ref);
    EXPECT_EQ(node->id, stored);
    EXPECT_FALSE(node->props.contains("stored"));
  }
  // Hidden by a prune policy: neither by id nor by key.
  EXPECT_FALSE(read(txn, key_ref("A", "light")));
  // The light node was put in right after `stored`, so its id is the next one.
  EXPECT_FALSE(read(txn, TxnNodeRef(NodeId{stored + 1})));
  // Written after begin: invisible.
  NodeId later = put_node({"A"}, "later");
  // The snapshot was taken at sequence number 2, after two nodes; this one was written at 3 into
  // the same memtable.
  EXPECT_FALSE(read(txn, key_ref("A", "later")));
  EXPECT_FALSE(read(txn, TxnNodeRef(NodeId{later})));
  EXPECT_FALSE(read(txn, key_ref("Unknown", "k")));
  // An unknown label just means no such node, whereas an empty label is invalid and makes the read
  // fail.
  EXPECT_FALSE(txn_read_node(txn, key_ref("", "k")));
}

TEST_F(TxnStaging, StoredEdgeThroughTheSnapshotCarriesItsValidity) {
  NodeId a = put_node({"A"}, "a");
  NodeId b = put_node({"A"}, "b");
  EdgeId e = put_edge(a, b, "R");
  WriteTxn txn = begin();
  auto edge = read(txn, TxnEdgeRef(TxnEdgeTripleRef{key_ref("A", "a"), key_ref("A", "b"), "R"}));
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->id, e);
  EXPECT_EQ(edge->label, "R");
  EXPECT_EQ(edge->valid_to, 999);
  // No edge label of that name was registered; the read gives absence, not an error.
  EXPECT_FALSE(read(txn, TxnEdgeRef(TxnEdgeTripleRef{NodeId{a}, NodeId{b}, "Other"})));
}

TEST_F(TxnStaging, RebuiltOverlayEqualsTheStagedOne) {
  NodeId stored = put_node({"A"}, "s");
  WriteTxn txn = begin(true);
  // Covers the cases where several names meet: the second upsert falls onto node `n`, and with
  // uniqueness on, the second edge has the same endpoints and label as `e`, so one edge has two
  // locals. The final delete then removes that edge through its stored endpoint.
  ASSERT_TRUE(stage_txn_ops(txn, {node_op({"A", "B"}, "k", "n"), node_op({"A"}, "k"),
                                  edge_op(alias_ref("n"), NodeId{stored}, "R", "e"),
                                  edge_op(key_ref("A", "k"), key_ref("A", "s"), "R"),
                                  TxnDeleteNode{key_ref("A", "s")}}));
  TxnOverlay before = txn.overlay;
  ASSERT_TRUE(rebuild_txn_overlay(txn));
  EXPECT_EQ(txn.overlay.nodes_by_local.size(), before.nodes_by_local.size());
  EXPECT_EQ(txn.overlay.nodes_by_key.size(), before.nodes_by_key.size());
  EXPECT_EQ(txn.overlay.edges_by_triple.size(), before.edges_by_triple.size());
  EXPECT_EQ(txn.overlay.edge_locals_by_triple.size(), before.edge_locals_by_triple.size());
  EXPECT_EQ(txn.overlay.deleted_node_ids, before.deleted_node_ids);
  EXPECT_FALSE(read(txn, TxnEdgeRef(TxnLocalRef(TxnAlias{"e"}))));
}

// What a failed staging call must leave as it found it.
struct StagedState {
  // A full copy, so that each index can be compared by content. The operation list is represented
  // by its length alone.
  TxnOverlay overlay;
  size_t ops = 0;
  uint32_t next_slot = 0;
};

StagedState staged_state(const WriteTxn& txn) { return {txn.overlay, txn.ops.size(), txn.next_local_slot}; }

// The names of what differs from `a` in `txn`.
std::string staged_state_changes(const StagedState& a, const WriteTxn& txn) {
  const TxnOverlay& b = txn.overlay;
  std::string out;
  // Each name gets a leading space, so the result can follow the word "changed" in the failure
  // message directly, and it stays empty when nothing differs.
  auto differs = [&](bool same, const char* what) {
    if (!same) out += fmt::format(" {}", what);
  };
  differs(a.ops == txn.ops.size(), "ops");
  differs(a.next_slot == txn.next_local_slot, "next_local_slot");
  differs(a.overlay.node_aliases == b.node_aliases, "node_aliases");
  differs(a.overlay.edge_aliases == b.edge_aliases, "edge_aliases");
  differs(a.overlay.nodes_by_local == b.nodes_by_local, "nodes_by_local");
  differs(a.overlay.node_locals_by_key == b.node_locals_by_key, "node_locals_by_key");
  differs(a.overlay.nodes_by_id == b.nodes_by_id, "nodes_by_id");
  differs(a.overlay.nodes_by_key == b.nodes_by_key, "nodes_by_key");
  differs(a.overlay.deleted_node_ids == b.deleted_node_ids, "deleted_node_ids");
  differs(a.overlay.edges_by_local == b.edges_by_local, "edges_by_local");
  differs(a.overlay.edge_locals_by_triple == b.edge_locals_by_triple, "edge_locals_by_triple");
  differs(a.overlay.edges_by_id == b.edges_by_id, "edges_by_id");
  differs(a.overlay.edges_by_triple == b.edges_by_triple, "edges_by_triple");
  return out;
}

// Every allocation of a staging call fails in turn: each failure leaves the
// transaction as it was, and the call that runs with memory to spare
// succeeds.
TEST_F(TxnStaging, AStagingCallThatRunsOutOfMemoryLeavesTheTransactionAsItWas) {
  NodeId a = put_node({"A"}, "a");
  NodeId b = put_node({"A", "B"}, "b");
  EdgeId stored = put_edge(a, b, "R");
  struct Case {
    const char* name;
    bool uniqueness;
    std::function<Result<void>(WriteTxn&)> stage;
  };
  // Wraps a single operation as a staging call and drops the local it returns, so that single
  // operations and lists share one signature. The operation is captured by value because the
  // callable outlives the argument.
  auto one = [](TxnOp op) {
    return [op](WriteTxn& txn) -> Result<void> {
      auto r = stage_txn_op_auto(txn, op);
      if (!r) return Err(r.error());
      return {};
    };
  };
  const std::vector<Case> cases = {
      {"new node", false, one(node_op({"A", "C"}, "new", "n2"))},
      {"staged node drops a label", false, one(node_op({"A"}, "k"))},
      {"stored node", false, one(node_op({"A", "B"}, "b"))},
      {"edge onto a stored edge", true, one(edge_op(NodeId{a}, NodeId{b}, "R", "e2"))},
      {"edge between staged nodes", false, one(edge_op(alias_ref("n"), local_ref(0), "S"))},
      {"delete a node with staged edges", false, one(TxnDeleteNode{alias_ref("n")})},
      {"delete a stored node", true, one(TxnDeleteNode{NodeId{b}})},
      {"delete a stored edge by triple", true, one(TxnDeleteEdge{TxnEdgeTripleRef{NodeId{a}, NodeId{b}, "R"}})},
      {"delete a staged edge", false, one(TxnDeleteEdge{TxnEdgeRef(TxnLocalRef(TxnAlias{"e"}))})},
      {"invalidate a stored edge", false, one(TxnInvalidateEdge{TxnEdgeRef(EdgeId{stored}), 500})},
      {"a list", false, [&](WriteTxn& txn) {
         return stage_txn_ops(txn, {node_op({"A"}, "l1", "l"), edge_op(alias_ref("l"), NodeId{a}, "R"),
                                    TxnDeleteNode{key_ref("A", "k")}, node_op({"B"}, "a")});
       }},
  };
  for (const Case& c : cases) {
    WriteTxn base = begin(c.uniqueness);
    // Gives the cases something to disturb: `n` and `e` have aliases, so `other` is slot 0 and the
    // second edge slot 1. The case that names local_ref(0) means `other`.
    ASSERT_TRUE(stage_txn_ops(base, {node_op({"A", "B"}, "k", "n"), node_op({"A"}, "other"),
                                     edge_op(alias_ref("n"), NodeId{a}, "R", "e"),
                                     edge_op(key_ref("A", "k"), key_ref("A", "other"), "S")}));
    uint64_t failed_runs = 0;
    // Run n makes allocation n fail. A call with 12 allocations fails in runs 1 to 12, and run 13,
    // where nothing is left to fail, must succeed and ends the loop.
    for (uint64_t n = 1;; ++n) {
      // A fresh copy for each run, made before allocations start to fail, so that only the staging
      // call is put to the test.
      WriteTxn txn = base;
      const StagedState before = staged_state(txn);
      Result<void> r;
      bool threw = false;
      uint64_t failed = 0;
      {
        // Confined to this block so that the comparison and the test messages below can allocate
        // again. The count is read before the object goes out of scope.
        testing::FailAllocations fail(n);
        try {
          r = c.stage(txn);
        } catch (const std::bad_alloc&) {
          threw = true;
        }
        failed = fail.failed();
      }
      if (failed == 0) {
        EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
        break;
      }
      ++failed_runs;
      // Running out of memory may surface as an exception or as a failed Result; what it may not
      // do is pass for success.
      EXPECT_TRUE(threw || !r) << c.name << " " << n;
      if (std::string changed = staged_state_changes(before, txn); !changed.empty()) {
        ADD_FAILURE() << c.name << ": allocation " << n << " failed and changed" << changed;
        break;
      }
    }
    // Guards against an empty check: if no allocation had failed, the case would have passed
    // without testing any recovery.
    EXPECT_GT(failed_runs, 0u) << c.name;
  }
}

TEST_F(TxnStaging, AHalfAppliedMemtableRefusesStagingAndReadsByName) {
  NodeId a = put_node({"A"}, "a");
  NodeId b = put_node({"A"}, "b");
  put_edge(a, b, "R");
  WriteTxn txn = begin();
  ASSERT_TRUE(stage_txn_op_auto(txn, node_op({"A"}, "k", "n")));
  mem_->poison();
  const std::string refused = memtable_poisoned_error().message();
  // A delete creates nothing that needs a local name, so both are left out.
  EXPECT_EQ(message_of(stage_txn_op(txn, TxnDeleteNode{NodeId{a}}, std::nullopt, std::nullopt)), refused);
  auto upsert = stage_txn_op_auto(txn, node_op({"A"}, "j"));
  EXPECT_EQ(upsert ? std::string() : upsert.error().message(), refused);
  EXPECT_EQ(message_of(stage_txn_ops(txn, {TxnDeleteEdge{TxnEdgeTripleRef{NodeId{a}, NodeId{b}, "R"}}})), refused);
  auto node = txn_read_node(txn, NodeId{a});
  EXPECT_EQ(node ? std::string() : node.error().message(), refused);
  auto edge = txn_get_edge_by_triple(txn, NodeId{a}, NodeId{b}, "R");
  EXPECT_EQ(edge ? std::string() : edge.error().message(), refused);
  // Only the upsert staged before the poisoning remains; the refused calls added nothing. Rollback
  // still has to work, so that the transaction can be closed.
  EXPECT_EQ(txn.ops.size(), 1u);
  EXPECT_TRUE(rollback_write_txn(txn));
}

}  // namespace txn_staging_test
}  // namespace velstrand
