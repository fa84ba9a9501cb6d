// Transaction commits through the coordinator: ids and local references,
// first-committer-wins conflicts, the ops a commit plans, and atomicity
// across a crash (in a child process).

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include "engine/access/source_list.h"
#include "engine/engine_test_seam.h"
#include "engine/read/read_point.h"
#include "engine/txn/txn.h"
#include "engine/txn/txn_commit_plan.h"
#include "engine/write/write_path.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "util/fault_env.h"

namespace velstrand {
namespace txn_commit_test {

using testing::TempDir;

// Uniqueness is off by default, so two upserts of the same (from, to, label) triple make two edges
// unless a test asks otherwise.
DbOptions options(bool uniqueness = false) {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.edge_uniqueness = uniqueness;
  return o;
}

// Without an alias, the commit result lists the new node under a slot number instead.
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

TxnNodeRef key_ref(std::string label, std::string key) {
  return TxnNodeKey{std::move(label), std::move(key)};
}
TxnNodeRef alias_ref(std::string a) { return TxnLocalRef(TxnAlias{std::move(a)}); }
// The bare local reference, as the result maps use it for keys; alias_ref wraps the same value as
// an operand for an edge.
TxnLocalRef alias(std::string a) { return TxnAlias{std::move(a)}; }

NodeInput node_in(std::string label, std::string key) {
  NodeInput n;
  n.labels.push_back(std::move(label));
  n.key = std::move(key);
  return n;
}

EdgeInput edge_in(NodeId from, NodeId to, std::string label) {
  EdgeInput e;
  e.from_id = from;
  e.to_id = to;
  e.label = std::move(label);
  return e;
}

class TxnCommit : public ::testing::Test {
 protected:
  void open(bool uniqueness = false) {
    auto h = open_engine(dir_.path(), options(uniqueness));
    ASSERT_TRUE(h) << h.error().to_string();
    db_ = std::move(*h);
  }
  DatabaseEngine& db() { return *db_; }

  WriteTxn begin() {
    auto t = begin_write_txn(db_);
    EXPECT_TRUE(t) << t.error().to_string();
    return std::move(*t);
  }

  // Takes the operations by value, so a test can stage a list and still hold its own copy.
  void stage(WriteTxn& txn, std::vector<TxnOp> ops) {
    auto r = stage_txn_ops(txn, std::move(ops));
    ASSERT_TRUE(r) << r.error().to_string();
  }

  // ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty result
  // returned; the caller's size checks then fail instead of reading a missing value.
  TxnCommitResult commit(WriteTxn& txn) {
    auto r = commit_write_txn(txn);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : TxnCommitResult{};
  }

  std::string commit_error(WriteTxn& txn) {
    auto r = commit_write_txn(txn);
    // The marker makes an unexpected success show up as a plain mismatch with the expected error
    // text.
    return r ? "<committed>" : r.error().to_string();
  }

  // Plans a payload as the coordinator would, without writing it (the id
  // counters still advance on success).
  Result<WritePlan> plan(std::shared_ptr<TxnCommitPayload> payload) {
    return test_seam::plan_txn_commit(db(), req::TxnCommit{std::move(payload), false});
  }
  Result<WritePlan> plan(const WriteTxn& txn) {
    // Copies the staged operations, the snapshot and the cap, and leaves the transaction open, so
    // a test can plan it and then commit the same one.
    auto payload = std::make_shared<TxnCommitPayload>();
    payload->ops = txn.ops;
    payload->snapshot = txn.snapshot;
    payload->snapshot_seq = txn.snapshot_seq;
    payload->cap = txn.cap;
    return plan(std::move(payload));
  }

  // Writes outside any transaction. The tests use it both as the other writer in a conflict and as
  // a probe: node ids are handed out in sequence, so the id it returns shows whether a refused
  // commit used any up.
  NodeId stored_node(std::string label, std::string key) {
    auto id = upsert_node(db(), node_in(std::move(label), std::move(key)));
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? *id : 0;
  }
  EdgeId stored_edge(NodeId from, NodeId to, std::string label) {
    auto id = upsert_edge(db(), edge_in(from, to, std::move(label)));
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? *id : 0;
  }

  // Opens a new read view on each call and so sees the latest published state. A missing node
  // comes back as nullopt, while a read error also fails the test.
  std::optional<NodeView> node(NodeId id) {
    auto guard = begin_read(db());
    EXPECT_TRUE(guard);
    auto r = get_node(guard->view(), id);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::nullopt;
  }
  std::optional<EdgeView> edge(EdgeId id) {
    auto guard = begin_read(db());
    EXPECT_TRUE(guard);
    auto r = get_edge(guard->view(), id);
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : std::nullopt;
  }
  // Gives 0 when the label has no token in the current view.
  LabelId node_label_id(const std::string& name) {
    return db().load_view()->labels->node_label_id(name).value_or(0);
  }
  LabelId edge_label_id(const std::string& name) {
    return db().load_view()->labels->edge_label_id(name).value_or(0);
  }

  // Members are destroyed in reverse order, so the engine handle goes before the directory it
  // works in.
  TempDir dir_;
  EngineHandle db_;
};

TEST_F(TxnCommit, EmptyCommitGoesThroughAndReturnsNothing) {
  open();
  WriteTxn txn = begin();
  TxnCommitResult r = commit(txn);
  EXPECT_TRUE(r.node_ids.empty() && r.edge_ids.empty() && r.node_locals.empty());
  // Even an empty commit uses the transaction up.
  EXPECT_EQ(commit_error(txn), "transaction is closed");
}

TEST_F(TxnCommit, LocalReferencesBecomeTheNewIds) {
  open();
  NodeId stored = stored_node("Person", "ann");
  WriteTxn txn = begin();
  // Slots count the upserts without an alias, nodes and edges together. Here cy takes slot 0 and
  // the second edge slot 1, while bob and the first edge go by their aliases and take no slot.
  stage(txn, {node_op({"Person"}, "bob", "bob"), node_op({"Person", "Admin"}, "cy"),
              edge_op(alias_ref("bob"), TxnLocalRef(TxnSlot{0}), "KNOWS", "e1"),
              edge_op(key_ref("Person", "ann"), alias_ref("bob"), "KNOWS")});
  auto result = commit_write_txn_with_view(txn);
  ASSERT_TRUE(result) << result.error().to_string();
  const TxnCommitResult& r = result->result;
  ASSERT_EQ(r.node_ids.size(), 2u);
  NodeId bob = r.node_ids[0], cy = r.node_ids[1];
  // Ids follow staging order, so bob comes just before cy.
  EXPECT_EQ(cy, bob + 1);
  EXPECT_EQ(r.node_locals, (std::map<TxnLocalRef, NodeId>{{TxnSlot{0}, cy}, {alias("bob"), bob}}));
  ASSERT_EQ(r.edge_ids.size(), 2u);
  EXPECT_EQ(r.edge_locals, (std::map<TxnLocalRef, EdgeId>{{TxnSlot{1}, r.edge_ids[1]},
                                                          {alias("e1"), r.edge_ids[0]}}));

  auto e1 = edge(r.edge_ids[0]);
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->from_id, bob);
  EXPECT_EQ(e1->to_id, cy);
  // No valid_from was staged, so the edge starts at its creation time and stays open-ended.
  EXPECT_EQ(e1->valid_from, e1->created_at);
  EXPECT_EQ(e1->valid_to, kValidToOpenEnded);
  auto e2 = edge(r.edge_ids[1]);
  ASSERT_TRUE(e2);
  // The key reference reached the node stored before the transaction began.
  EXPECT_EQ(e2->from_id, stored);
  auto n = node(cy);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->key, "cy");
  EXPECT_EQ(n->created_at, n->updated_at);
  // The view returned with the commit already holds it.
  auto in_view = lookup_node_in_sources(*result->sources, result->sources->snapshot_seq, bob);
  ASSERT_TRUE(in_view && *in_view);
}

TEST_F(TxnCommit, LaterCommitOfTheSameNodeConflictsAndClosesTheTransaction) {
  open();
  NodeId n = stored_node("A", "k");
  WriteTxn first = begin();
  // Both snapshots are taken before either commit, so whichever commits second finds the node
  // changed.
  WriteTxn second = begin();
  TxnUpsertNode a = node_op({"A"}, "k");
  a.props["by"] = PropValue::string("first");
  TxnUpsertNode b = node_op({"A"}, "k");
  b.props["by"] = PropValue::string("second");
  stage(first, {a});
  // The extra new node would need an id; the last check of the test shows that the refusal gave it
  // back.
  stage(second, {b, node_op({"A"}, "fresh")});
  EXPECT_EQ(commit(first).node_ids, std::vector<NodeId>{n});
  EXPECT_EQ(commit_error(second),
            "transaction conflict: node " + std::to_string(n) + " changed after transaction begin");
  EXPECT_EQ(node(n)->props.at("by").as_string(), "first");
  // A conflict closes the transaction for good: reading, staging, committing and rolling back are
  // all refused from here on.
  EXPECT_EQ(txn_read_node(second, NodeId{n}).error().to_string(), "transaction is closed");
  EXPECT_EQ(stage_txn_ops(second, {}).error().to_string(), "transaction is closed");
  EXPECT_EQ(commit_error(second), "transaction is closed");
  EXPECT_EQ(rollback_write_txn(second).error().to_string(), "transaction is closed");
  // The refused commit took no id.
  EXPECT_EQ(stored_node("A", "after"), n + 1);
}

TEST_F(TxnCommit, ConflictsWithWritesAfterBegin) {
  open(/*uniqueness=*/true);
  NodeId a = stored_node("A", "a");
  NodeId b = stored_node("A", "b");
  NodeId c = stored_node("A", "c");
  // Looked up after the nodes are stored, since their first write is what creates the token.
  const LabelId lid = node_label_id("A");
  struct Case {
    std::string name;
    std::vector<TxnOp> ops;
    std::function<void()> meanwhile;
    // The conflict text (empty: the commit succeeds); computed after the
    // other write.
    std::function<std::string()> error;
  };
  // Set by one case's meanwhile step and read by its error function, both through a reference, so
  // the error text has to be built after that step.
  EdgeId attached = 0;
  std::vector<Case> cases;
  // The cases share one database and run in order. This one deletes a, so the later cases work
  // with b and c.
  cases.push_back({"deleted node", {edge_op(NodeId{a}, NodeId{b}, "R")},
                   [&] { ASSERT_TRUE(delete_node(db(), a)); },
                   [&] { return fmt::format("node {} changed after transaction begin", a); }});
  cases.push_back({"key appeared", {node_op({"A"}, "new")}, [&] { stored_node("A", "new"); },
                   [&] { return fmt::format("node key ({}, new) appeared after transaction begin", lid); }});
  // The other write leaves the key (A, b) where it was and just adds a label. Any change to the
  // node that holds the key is enough for a conflict.
  cases.push_back({"holder rewritten", {node_op({"A"}, "b")},
                   [&] { ASSERT_TRUE(add_node_label(db(), b, "B")); },
                   [&] { return fmt::format("node {} changed after transaction begin", b); }});
  // The edge did not exist in the transaction's snapshot, so the delete would detach an edge the
  // transaction has not seen. The conflict names that edge, not the node.
  cases.push_back({"edge attached", {TxnDeleteNode{NodeId{c}}},
                   [&] { attached = stored_edge(c, c, "SELF"); },
                   [&] { return fmt::format("edge {} changed after transaction begin", attached); }});
  cases.push_back({"triple appeared", {edge_op(NodeId{b}, NodeId{c}, "R")},
                   [&] { stored_edge(b, c, "R"); },
                   [&] {
                     // R gets its token from the meanwhile write, because the first case's commit,
                     // which also named R, was refused. The id can therefore be looked up no
                     // earlier than here.
                     return fmt::format("edge triple ({}, {}, {}) appeared after transaction begin",
                                        b, c, edge_label_id("R"));
                   }});
  // The other write goes to a different key under the same label. Conflicts are judged by what the
  // transaction touches, not by whether the database moved on.
  cases.push_back({"untouched", {node_op({"A"}, "c")}, [&] { stored_node("A", "other"); },
                   [] { return std::string(); }});
  for (Case& each : cases) {
    // The snapshot must be taken before the meanwhile step, or the other write would already be
    // part of it.
    WriteTxn txn = begin();
    stage(txn, each.ops);
    each.meanwhile();
    std::string expected = each.error();
    if (expected.empty()) {
      commit(txn);
    } else {
      EXPECT_EQ(commit_error(txn), "transaction conflict: " + expected) << each.name;
    }
  }
}

// Without edge uniqueness the triple checks of edge upserts run together
// after the operations; the outcome is the one of checking op by op.
TEST_F(TxnCommit, TripleChecksWithoutUniquenessKeepPlanningOrder) {
  open(/*uniqueness=*/false);
  NodeId a = stored_node("A", "a");
  NodeId b = stored_node("A", "b");
  NodeId c = stored_node("A", "c");
  // An old edge in a flushed segment is no conflict.
  stored_edge(a, c, "R");
  ASSERT_TRUE(flush_database(db()));
  const NodeId missing = 999999;
  auto many = [&](size_t rows) {
    std::vector<TxnOp> ops;
    for (size_t i = 0; i < rows; ++i) {
      std::string alias = "t" + std::to_string(i);
      ops.push_back(node_op({"T"}, "k" + std::to_string(i), alias));
      // Even rows start at c and odd rows at a, and each ends at its own new node, so no triple
      // repeats among the rows.
      ops.push_back(edge_op(NodeId{i % 2 ? a : c}, alias_ref(alias), "TAG"));
    }
    // Repeats the triple of the flushed edge. That edge is older than the snapshot, so this upsert
    // adds a second edge and raises no conflict.
    ops.push_back(edge_op(NodeId{a}, NodeId{c}, "R"));
    return ops;
  };
  auto appeared = [&] {
    return fmt::format("transaction conflict: edge triple ({}, {}, {}) appeared after transaction begin",
                       b, c, edge_label_id("R"));
  };
  const std::string unresolved = unresolved_txn_node_ref(NodeId{missing}).to_string();
  struct Case {
    std::string name;
    // Staged after the 10k rows.
    std::vector<TxnOp> tail;
    // Says whether the other writer adds the b to c edge, not which error is expected: the third
    // case has that conflict too, but an invalid operation comes before it.
    bool conflict;
    std::function<std::string()> error;
  };
  std::vector<Case> cases;
  cases.push_back({"one conflict among 10k", {edge_op(NodeId{b}, NodeId{c}, "R")}, true, appeared});
  // This case and the next hold the same two operations in opposite order. The one staged first
  // decides the error, even though the triple checks are put off until the other operations are
  // done.
  cases.push_back({"conflict before an invalid op",
                   {edge_op(NodeId{b}, NodeId{c}, "R"), edge_op(NodeId{missing}, NodeId{a}, "R")},
                   true, appeared});
  cases.push_back({"invalid op before the conflict",
                   {edge_op(NodeId{missing}, NodeId{a}, "R"), edge_op(NodeId{b}, NodeId{c}, "R")},
                   true, [&] { return unresolved; }});
  cases.push_back({"no conflict", {edge_op(NodeId{b}, NodeId{a}, "R")}, false, [] { return std::string(); }});
  for (Case& each : cases) {
    // The probe's id is the mark to measure from. After a refusal the next probe must get exactly
    // one more, and the edge stored in between does not disturb that, since edges have their own
    // counter.
    const NodeId next_before = stored_node("Probe", each.name);
    WriteTxn txn = begin();
    std::vector<TxnOp> ops = many(10000);
    for (TxnOp& op : each.tail) ops.push_back(std::move(op));
    stage(txn, std::move(ops));
    EdgeId meanwhile = 0;
    if (each.conflict) meanwhile = stored_edge(b, c, "R");
    std::string expected = each.error();
    if (expected.empty()) {
      TxnCommitResult r = commit(txn);
      EXPECT_EQ(r.node_ids.size(), 10000u) << each.name;
      // 10,000 edges from the rows, the one from a to c, and the one in the tail make 10,002.
      EXPECT_EQ(r.edge_ids.size(), 10002u) << each.name;
      // The checks below are for refused commits, and here there is no meanwhile edge to remove.
      continue;
    }
    EXPECT_EQ(commit_error(txn), expected) << each.name;
    // Nothing of the refused commit was written, and it took no id.
    auto guard = begin_read(db());
    ASSERT_TRUE(guard);
    auto found = get_node_by_key(guard->view(), "T", "k0");
    ASSERT_TRUE(found) << found.error().to_string();
    EXPECT_FALSE(found->has_value()) << each.name;
    EXPECT_EQ(stored_node("Probe", each.name + " after"), next_before + 1) << each.name;
    // Takes the other writer's edge away, so the next case begins without an edge from b to c.
    ASSERT_TRUE(delete_edge(db(), meanwhile));
  }
}

// The node's last write has the very sequence the snapshot was taken at. A conflict needs a later
// one; treating an equal sequence as a change would refuse this commit.
TEST_F(TxnCommit, WriteAtTheSnapshotSequenceIsNoConflict) {
  open();
  NodeId n = stored_node("A", "k");
  WriteTxn txn = begin();
  // Deleting an edge id that nobody holds is neither an error nor a conflict.
  stage(txn, {node_op({"A"}, "k"), TxnDeleteEdge{EdgeId{424242}}});
  EXPECT_EQ(commit(txn).node_ids, std::vector<NodeId>{n});
}

TEST_F(TxnCommit, UpsertsUpdateInPlaceAndKeepTheirIds) {
  open();
  NodeId n = stored_node("A", "k");
  int64_t created = node(n)->created_at;
  WriteTxn txn = begin();
  // The second upsert replaces the properties instead of merging them: v goes from 1 to 2, and
  // "old", which it does not name, is gone.
  TxnUpsertNode first = node_op({"A"}, "k");
  first.props["v"] = PropValue::int64(1);
  first.props["old"] = PropValue::boolean(true);
  TxnUpsertNode second = node_op({"A", "B"}, "k");
  second.props["v"] = PropValue::int64(2);
  stage(txn, {first, second, node_op({"A"}, "gone"), TxnDeleteNode{key_ref("A", "gone")},
              node_op({"A"}, "gone")});
  TxnCommitResult r = commit(txn);
  // One id for each of the four upserts, repeats included; the delete adds none.
  ASSERT_EQ(r.node_ids.size(), 4u);
  EXPECT_EQ(r.node_ids[0], n);
  EXPECT_EQ(r.node_ids[1], n);
  // Deleted and upserted again in one commit: the same id.
  EXPECT_EQ(r.node_ids[2], r.node_ids[3]);
  auto v = node(n);
  ASSERT_TRUE(v);
  // An update in place keeps the creation time.
  EXPECT_EQ(v->created_at, created);
  EXPECT_EQ(v->props.size(), 1u);
  EXPECT_EQ(v->props.at("v").as_int(), 2);
  EXPECT_EQ(v->labels, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(node(r.node_ids[2]));
}

TEST_F(TxnCommit, DroppedLabelFreesItsKey) {
  open();
  NodeId n = stored_node("A", "k");
  ASSERT_TRUE(add_node_label(db(), n, "B"));
  WriteTxn txn = begin();
  // The node holds k under both A and B. The first upsert names just A, which drops B and frees
  // (B, k), so the second upsert finds no holder and makes a new node.
  stage(txn, {node_op({"A"}, "k"), node_op({"B"}, "k")});
  TxnCommitResult r = commit(txn);
  ASSERT_EQ(r.node_ids.size(), 2u);
  EXPECT_EQ(r.node_ids[0], n);
  EXPECT_NE(r.node_ids[1], n);
  EXPECT_EQ(node(n)->labels, std::vector<std::string>{"A"});

  // A key given up earlier in the commit names nothing, although the
  // current state still shows its old holder.
  NodeId m = stored_node("C", "j");
  ASSERT_TRUE(add_node_label(db(), m, "D"));
  txn = begin();
  stage(txn, {node_op({"C"}, "j"), edge_op(NodeId{m}, key_ref("D", "j"), "R")});
  EXPECT_EQ(commit_error(txn),
            "invalid operation: transaction node ref Key { label: \"D\", key: \"j\" } does not "
            "resolve to an existing or staged node");
}

TEST_F(TxnCommit, FailedCommitGivesItsIdsToTheNextWrite) {
  open();
  NodeId before = stored_node("A", "x");
  WriteTxn txn = begin();
  // A label without a token: the reference cannot reach any node.
  stage(txn, {node_op({"A"}, "n1"), node_op({"A"}, "n2"),
              edge_op(key_ref("Nope", "x"), NodeId{before}, "R")});
  EXPECT_EQ(commit_error(txn),
            "invalid operation: transaction node ref Key { label: \"Nope\", key: \"x\" } does not "
            "resolve to an existing or staged node");
  // The two new nodes were planned before the bad reference was met, yet the next write gets the
  // id right after "before".
  EXPECT_EQ(stored_node("A", "after"), before + 1);
  // The label goes the same way as the ids: a refused commit leaves no token for R.
  EXPECT_FALSE(db().load_view()->labels->edge_label_id("R"));
}

TEST_F(TxnCommit, EdgeToANodeThatExistsNowhereFails) {
  open();
  NodeId a = stored_node("A", "a");
  WriteTxn txn = begin();
  // Staging accepts the id; it is the commit that finds no such node.
  stage(txn, {edge_op(NodeId{a}, NodeId{777}, "R")});
  EXPECT_EQ(commit_error(txn),
            "invalid operation: transaction node ref Id(777) does not resolve to an existing or "
            "staged node");
}

TEST_F(TxnCommit, DroppedTransactionLeavesNoTrace) {
  open();
  EngineSeq seq = db().load_view()->sources->snapshot_seq;
  {
    // Leaves the scope with neither commit nor rollback. The sequence and the label tokens must
    // both stay put, since staging alone publishes nothing.
    WriteTxn txn = begin();
    stage(txn, {node_op({"A"}, "k"), node_op({"B"}, "j")});
  }
  EXPECT_EQ(db().load_view()->sources->snapshot_seq, seq);
  EXPECT_FALSE(db().load_view()->labels->node_label_id("A"));
}

TEST_F(TxnCommit, CommitAfterCloseIsRefusedAndClosesTheTransaction) {
  open();
  WriteTxn txn = begin();
  stage(txn, {node_op({"A"}, "k")});
  ASSERT_TRUE(close_database(db(), false));
  EXPECT_EQ(commit_error(txn), "database is closed");
  // The refusal counts as the end of the transaction, just as a conflict does.
  EXPECT_TRUE(txn.closed);
  auto late = begin_write_txn(db_);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "database is closed");
}

TEST_F(TxnCommit, NodeIdCounterOverflow) {
  open();
  // Two nodes would take MAX - 1 and MAX and leave the counter no next value, so the first commit
  // is refused. A single node takes MAX - 1 and moves the counter to MAX, which still fits. The
  // second commit getting MAX - 1 also shows that the refusal did not move the counter.
  ASSERT_TRUE(test_seam::set_next_node_id(db(), UINT64_MAX - 1));
  WriteTxn txn = begin();
  stage(txn, {node_op({"A"}, "a"), node_op({"A"}, "b")});
  EXPECT_EQ(commit_error(txn), "invalid operation: node id counter overflow");
  txn = begin();
  stage(txn, {node_op({"A"}, "a")});
  EXPECT_EQ(commit(txn).node_ids, std::vector<NodeId>{UINT64_MAX - 1});
}

// --- what a commit plans ---

TEST_F(TxnCommit, NewLabelsHeadTheBatchOnce) {
  open();
  WriteTxn txn = begin();
  stage(txn, {node_op({"A"}, "a", "a"), node_op({"A", "B"}, "b", "b"),
              edge_op(alias_ref("a"), alias_ref("b"), "R"),
              edge_op(alias_ref("b"), alias_ref("a"), "R"),
              TxnDeleteNode{key_ref("NeverUsed", "x")}});
  auto p = plan(txn);
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_TRUE(p->labels_allocated);
  EXPECT_TRUE(p->run_flush_trigger);
  // Three label operations, two nodes and two edges make seven. The delete names a label without a
  // token, so it can reach no node: it adds no operation and creates no token.
  ASSERT_EQ(p->ops.size(), 7u);
  EXPECT_EQ(std::get<WalEnsureNodeLabel>(p->ops[0]).name, "A");
  EXPECT_EQ(std::get<WalEnsureNodeLabel>(p->ops[1]).name, "B");
  EXPECT_EQ(std::get<WalEnsureEdgeLabel>(p->ops[2]).name, "R");
  // An index below 2 is one of the variant's first two alternatives. With the labels all at the
  // head, these four places are left for the nodes and edges.
  for (size_t i = 3; i < 7; ++i) EXPECT_LT(p->ops[i].index(), 2u);

  // Planning wrote nothing, so the labels become known with this commit. The next plan that uses A
  // therefore has the node as its single operation.
  commit(txn);
  txn = begin();
  stage(txn, {node_op({"A"}, "c")});
  p = plan(txn);
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->labels_allocated);
  EXPECT_EQ(p->ops.size(), 1u);
}

TEST_F(TxnCommit, DeletingANodeDetachesItsEdgesFirst) {
  open();
  NodeId hub = stored_node("A", "hub");
  NodeId x = stored_node("A", "x");
  EdgeId e1 = stored_edge(hub, x, "R");
  EdgeId e2 = stored_edge(x, hub, "R");
  EdgeId e3 = stored_edge(hub, hub, "S");
  WriteTxn txn = begin();
  // e2 is deleted explicitly before its node is, and a new edge to the hub is staged before the
  // hub goes. The delete has to skip the first and pick up the second.
  stage(txn, {TxnDeleteEdge{EdgeId{e2}}, node_op({"A"}, "new", "n"),
              edge_op(alias_ref("n"), NodeId{hub}, "R"), TxnDeleteNode{NodeId{hub}}});
  auto p = plan(txn);
  ASSERT_TRUE(p) << p.error().to_string();
  std::vector<EdgeId> deleted_edges;
  std::optional<int64_t> deleted_at;
  for (const WalOp& op : p->ops) {
    if (const auto* d = std::get_if<WalDeleteEdge>(&op)) {
      deleted_edges.push_back(d->id);
      deleted_at = d->deleted_at;
    }
  }
  // The node's own delete comes last, after those of its edges, and carries the same timestamp as
  // the last edge delete.
  ASSERT_TRUE(std::holds_alternative<WalDeleteNode>(p->ops.back()));
  EXPECT_EQ(std::get<WalDeleteNode>(p->ops.back()).deleted_at, deleted_at);
  // e2 once (explicitly), then e1 and e3, then the edge staged to the node.
  ASSERT_EQ(deleted_edges.size(), 4u);
  EXPECT_EQ(deleted_edges[0], e2);
  // Compared as a set, because the order of these two is left open.
  EXPECT_EQ((std::set<EdgeId>{deleted_edges[1], deleted_edges[2]}), (std::set<EdgeId>{e1, e3}));
  // An id above e3 belongs to the edge staged in this transaction: it was given an id and then
  // deleted in the same plan.
  EXPECT_GT(deleted_edges[3], e3);

  commit(txn);
  EXPECT_FALSE(node(hub));
  EXPECT_FALSE(edge(e1));
  EXPECT_TRUE(node(x));
}

TEST_F(TxnCommit, EdgeUniquenessDecidesIdentityInOneCommit) {
  for (bool unique : {false, true}) {
    // Each mode gets its own directory, so the first round's edges cannot affect the second.
    TempDir dir;
    auto h = open_engine(dir.path(), options(unique));
    ASSERT_TRUE(h);
    db_ = std::move(*h);
    NodeId a = stored_node("A", "a");
    NodeId b = stored_node("A", "b");
    WriteTxn txn = begin();
    TxnUpsertEdge e = edge_op(NodeId{a}, NodeId{b}, "R");
    e.valid_from = 5;
    stage(txn, {e, edge_op(NodeId{a}, NodeId{b}, "R")});
    TxnCommitResult r = commit(txn);
    ASSERT_EQ(r.edge_ids.size(), 2u);
    // With uniqueness the second upsert reaches the edge the first one made; without it, a
    // separate edge is created.
    EXPECT_EQ(r.edge_ids[0] == r.edge_ids[1], unique);
    // The second upsert omits valid_from: the edge it reaches keeps its own.
    auto second = edge(r.edge_ids[1]);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->valid_from, unique ? 5 : second->created_at);
    ASSERT_TRUE(close_database(db(), false));
    // The handle must be dropped before the loop body ends, because the directory it uses goes
    // away there.
    db_ = EngineHandle();
  }
}

TEST_F(TxnCommit, InvalidationsAndDeletesOfUnknownEdges) {
  open();
  NodeId a = stored_node("A", "a");
  EdgeId e = stored_edge(a, a, "R");
  WriteTxn txn = begin();
  stage(txn, {TxnInvalidateEdge{EdgeId{9999}, 1}, TxnDeleteEdge{EdgeId{9998}},
              TxnInvalidateEdge{EdgeId{e}, 7}});
  auto p = plan(txn);
  ASSERT_TRUE(p);
  // Three operations are staged and two planned. Invalidating an unknown edge plans nothing, while
  // deleting one still writes its delete.
  ASSERT_EQ(p->ops.size(), 2u);
  EXPECT_EQ(std::get<WalDeleteEdge>(p->ops[0]).id, 9998u);
  // An invalidation is logged as a whole edge record with the new valid_to, not as an operation of
  // its own.
  EXPECT_EQ(std::get<EdgeRecord>(p->ops[1]).valid_to, 7);
  commit(txn);
  auto v = edge(e);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->valid_to, 7);

  txn = begin();
  stage(txn, {TxnDeleteEdge{EdgeId{e}}, TxnInvalidateEdge{EdgeId{e}, 9}});
  p = plan(txn);
  ASSERT_TRUE(p);
  // The edge is already deleted earlier in the same commit, so the invalidation finds nothing to
  // change and just the delete is left.
  EXPECT_EQ(p->ops.size(), 1u);
}

TEST_F(TxnCommit, OperationCapCountsDetachedEdges) {
  open();
  auto hub_with = [&](int edges) {
    NodeId hub = stored_node("A", "hub" + std::to_string(edges));
    for (int i = 0; i < edges; ++i) {
      // Each edge leads to its own new node, so deleting the hub detaches exactly as many edges as
      // were asked for.
      stored_edge(hub, stored_node("A", fmt::format("{}-{}", edges, i)), "R");
    }
    return hub;
  };
  NodeId five = hub_with(5);
  NodeId two = hub_with(2);
  for (auto [hub, error] :
       {std::pair{five, std::string("GQL mutation max_mutation_ops exceeded: attempted 4, cap 3")},
        std::pair{two, std::string()}}) {
    WriteTxn txn = begin();
    stage(txn, {TxnDeleteNode{NodeId{hub}}});
    txn.cap = TxnOpCap{"GQL mutation", "max_mutation_ops", 3};
    auto p = plan(txn);
    if (error.empty()) {
      ASSERT_TRUE(p) << p.error().to_string();
      EXPECT_EQ(p->ops.size(), 3u);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), error);
    }
  }
}

TEST_F(TxnCommit, CommitChecksWhatStagingCouldNotSee) {
  open();
  NodeId five = stored_node("A", "k");
  NodeId nine = stored_node("B", "k");
  // Lends its snapshot to the payloads below and is itself neither staged to nor committed.
  WriteTxn txn = begin();
  // Payloads built without staging: the commit checks on its own.
  auto run = [&](std::vector<StagedTxnOp> ops) {
    auto payload = std::make_shared<TxnCommitPayload>();
    payload->snapshot = txn.snapshot;
    payload->snapshot_seq = txn.snapshot_seq;
    payload->ops = std::move(ops);
    auto p = plan(std::move(payload));
    // Uses message(), which leaves out the "invalid operation: " that to_string() puts in front.
    return p ? std::string("<planned>") : p.error().message();
  };
  // Key k belongs to one node under A and to another under B. An upsert that names both labels
  // would have to be both nodes at once, so it is refused.
  EXPECT_EQ(run({{node_op({"A", "B"}, "k")}}),
            fmt::format("node key conflict for key 'k': requested label memberships resolve to "
                        "node IDs {} and {}",
                        five, nine));
  // The reference is resolved against the state the earlier operations left. The key's holder was
  // deleted one step before, and the error says so instead of calling it unknown.
  EXPECT_EQ(run({{TxnDeleteNode{NodeId{five}}},
                 {edge_op(key_ref("A", "k"), NodeId{nine}, "R"), std::nullopt, txn_slot(0)}}),
            "transaction node ref Key { label: \"A\", key: \"k\" } resolves to a node deleted "
            "earlier in the transaction");
  // No operation in this payload fills slot 4.
  EXPECT_EQ(run({{edge_op(TxnLocalRef(TxnSlot{4}), NodeId{nine}, "R")}}),
            "unknown transaction node local ref Slot(4)");
  // One byte over the limit.
  EXPECT_EQ(run({{node_op({"A"}, std::string(65536, 'k'))}}),
            "node key must be at most 65535 UTF-8 bytes, got 65536");
}

TEST_F(TxnCommit, NodeLiveInTheSnapshotButUnknownNowConflicts) {
  open();
  // A snapshot holding node 50, which no source knows any more (as after
  // compaction dropped its tombstone).
  auto mem = empty_memtable();
  NodeRecord gone;
  gone.id = 50;
  gone.labels = *node_label_set_from_ids(std::vector<LabelId>{1});
  gone.key = "gone";
  // Applied at sequence 1, the same as the snapshot's, so the snapshot sees the node as live.
  apply_op_to_memtable(*mem, gone, 1);
  auto snapshot = std::make_shared<SourceList>();
  snapshot->active_memtable = mem;
  snapshot->labels = db().load_view()->labels;
  snapshot->snapshot_seq = 1;
  auto payload = std::make_shared<TxnCommitPayload>();
  payload->snapshot = snapshot;
  payload->snapshot_seq = 1;
  payload->ops.push_back({TxnDeleteNode{NodeId{50}}});
  // The snapshot shows node 50 but the current sources do not, so it must have gone in between.
  // The commit reports a conflict instead of treating the delete as one of an unknown node.
  auto p = plan(payload);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().to_string(), "transaction conflict: node 50 changed after transaction begin");
}

// --- crashes ---

using testing::run_child;

// A chain of nodes, each linked to the previous one by local reference.
std::vector<TxnOp> chain(const std::string& prefix, int n) {
  std::vector<TxnOp> ops;
  // n nodes and n - 1 links make 2n - 1 operations, 399 for 200 nodes, so the vector does not grow
  // while it is filled.
  ops.reserve(2 * n);
  for (int i = 0; i < n; ++i) {
    std::string name = prefix + std::to_string(i);
    auto& node = std::get<TxnUpsertNode>(ops.emplace_back(std::in_place_type<TxnUpsertNode>));
    node.labels = {"L"};
    node.key = name;
    node.alias = name;
    // For 200 nodes these strings alone come to 12,800 bytes, which gives the write enough length
    // to be torn in the middle.
    node.props["payload"] = PropValue::string(std::string(64, 'p'));
    // The first node has no earlier one to link to.
    if (i == 0) continue;
    auto& edge = std::get<TxnUpsertEdge>(ops.emplace_back(std::in_place_type<TxnUpsertEdge>));
    edge.from = alias_ref(prefix + std::to_string(i - 1));
    edge.to = alias_ref(name);
    edge.label = "NEXT";
  }
  return ops;
}

TEST_F(TxnCommit, CommitIsAtomicAcrossACrash) {
  constexpr int kNodes = 200;
  std::string ids_file = dir_.file("ids");
  // The child reports through its exit code, a different number for each step, so a status other
  // than 0 tells where it stopped. A 5 means that the torn commit was reported as a success.
  int status = run_child([&] {
    FaultInjectionEnv env;
    auto h = open_engine(dir_.path(), options(), env);
    if (!h) return 1;
    auto kept = begin_write_txn(*h);
    if (!kept || !stage_txn_ops(*kept, chain("kept", kNodes))) return 2;
    auto result = commit_write_txn(*kept);
    if (!result) return 3;
    // The ids cross to the parent in a text file, node ids before the bar and edge ids after it.
    // It is written before the faults are set up.
    std::string ids;
    for (NodeId id : result->node_ids) ids += std::to_string(id) + " ";
    ids += "|";
    for (EdgeId id : result->edge_ids) ids += std::to_string(id) + " ";
    testing::write_file(ids_file, ids);
    // The second commit's single write is torn part-way, and the tear
    // cannot be cut back before the crash.
    auto torn = begin_write_txn(*h);
    if (!torn || !stage_txn_ops(*torn, chain("torn", kNodes))) return 4;
    env.fail_at(FsOp::Append, 0, EIO, false, 6000);
    env.fail_at(FsOp::Truncate, 0, EIO, true);
    if (commit_write_txn(*torn)) return 5;
    return 0;
  });
  ASSERT_EQ(status, 0);

  // Opens the directory the child left behind, so what follows sees just what recovery brought
  // back.
  open();
  std::string ids = testing::read_file(ids_file);
  std::istringstream nodes_in(ids.substr(0, ids.find('|')));
  std::vector<NodeId> nodes{std::istream_iterator<NodeId>(nodes_in), {}};
  std::istringstream edges_in(ids.substr(ids.find('|') + 1));
  std::vector<EdgeId> edges{std::istream_iterator<EdgeId>(edges_in), {}};
  ASSERT_EQ(nodes.size(), size_t{kNodes});
  // One edge fewer than nodes, as the first node has no link.
  ASSERT_EQ(edges.size(), size_t{kNodes - 1});
  for (int i = 0; i < kNodes; ++i) {
    auto n = node(nodes[i]);
    ASSERT_TRUE(n) << i;
    EXPECT_EQ(n->key, "kept" + std::to_string(i));
    if (i > 0) {
      // The nodes were staged with edges between them, yet their ids have no gaps.
      EXPECT_EQ(nodes[i], nodes[i - 1] + 1);
    }
  }
  for (int i = 0; i + 1 < kNodes; ++i) {
    auto e = edge(edges[i]);
    ASSERT_TRUE(e) << i;
    // Edge i was staged together with node i + 1, so it runs from node i to node i + 1.
    EXPECT_EQ(e->from_id, nodes[i]);
    EXPECT_EQ(e->to_id, nodes[i + 1]);
  }
  {
    auto guard = begin_read(db());
    ASSERT_TRUE(guard);
    // Looks up all 200 keys, since a replay of part of the batch could bring back some nodes and
    // not others.
    for (int i = 0; i < kNodes; ++i) {
      auto torn = get_node_by_key(guard->view(), "L", "torn" + std::to_string(i));
      ASSERT_TRUE(torn);
      EXPECT_FALSE(*torn) << i;
    }
  }
  // The torn commit's ids were never handed out for good.
  EXPECT_EQ(stored_node("L", "after"), nodes.back() + 1);
}

}  // namespace txn_commit_test
}  // namespace velstrand
