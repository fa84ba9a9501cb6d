// Whole-record replacements in a commit (key memberships moving between
// nodes, identity checks, the apply order) and the read-back check of a
// mutation's RETURN.

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "engine/read/read_point.h"
#include "engine/txn/txn.h"
#include "engine/write/write_path.h"
#include "testing/temp_dir.h"

namespace velstrand {
namespace txn_replace_test {

using testing::TempDir;

// Runs whole-record node and edge replacements through real commits on a temporary store and
// compares the outcome with what a separate read returns. The helpers share one handle, db_: a
// test opens the store, seeds it with single upserts, builds replacements from the stored records
// and passes them to commit(), or stages a transaction by hand when another write has to land
// between begin and commit. Checks after a commit use fresh reads, so they see committed state and
// not what the transaction staged. A refused commit is checked by its error text and by the store
// staying as it was.
class TxnReplace : public ::testing::Test {
 protected:
  void open() {
    DbOptions o;
    o.wal_sync_mode = WalImmediate{};
    auto h = open_engine(dir_.file(sub_), o);
    ASSERT_TRUE(h) << h.error().to_string();
    db_ = std::move(*h);
  }
  void reopen() {
    ASSERT_TRUE(close_database(*db_, false));
    db_ = {};
    open();
  }
  DatabaseEngine& db() { return *db_; }

  WriteTxn begin() {
    auto t = begin_write_txn(db_);
    EXPECT_TRUE(t) << t.error().to_string();
    return std::move(*t);
  }

  // Nodes are matched by label and key together, so {"A"} with "k" and {"B"} with "k" give two
  // nodes, while repeating one pair would update the existing node. A failed upsert marks the test
  // as failed and yields 0 so that it can run on.
  NodeId stored_node(std::vector<std::string> labels, std::string key) {
    NodeInput n;
    n.labels = std::move(labels);
    n.key = std::move(key);
    auto id = upsert_node(db(), n);
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? *id : 0;
  }
  EdgeId stored_edge(NodeId from, NodeId to, std::string label) {
    EdgeInput e;
    e.from_id = from;
    e.to_id = to;
    e.label = std::move(label);
    auto id = upsert_edge(db(), e);
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? *id : 0;
  }

  // Reads the latest committed state through a guard of its own, so changes staged in an open
  // WriteTxn do not show. A missing node fails the test and gives an empty view instead of
  // dereferencing nothing.
  NodeView node(NodeId id) {
    auto guard = begin_read(db());
    auto r = get_node(guard->view(), id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : NodeView{};
  }
  // An absent membership and a failed lookup both come back as nullopt, but a failed lookup also
  // fails the test, so a comparison with nullopt cannot hide an error.
  std::optional<NodeId> holder(std::string_view label, std::string_view key) {
    auto guard = begin_read(db());
    auto r = get_node_by_key(guard->view(), label, key);
    EXPECT_TRUE(r);
    if (!r || !*r) return std::nullopt;
    return (*r)->id;
  }
  EdgeView edge(EdgeId id) {
    auto guard = begin_read(db());
    auto r = get_edge(guard->view(), id);
    EXPECT_TRUE(r && *r) << id;
    return r && *r ? **r : EdgeView{};
  }

  // A replacement that keeps everything of the stored node but the labels.
  TxnReplaceNode relabel(NodeId id, std::vector<std::string> labels) {
    NodeView n = node(id);
    TxnReplaceNode r;
    r.id = id;
    r.labels = std::move(labels);
    r.key = n.key;
    r.props = n.props;
    r.weight = n.weight;
    r.created_at = n.created_at;
    return r;
  }
  // The label is a parameter so that a test can pass one that differs from the stored edge;
  // endpoints, validity and the rest are copied so that nothing else differs.
  TxnReplaceEdge same_edge(EdgeId id, std::string label) {
    EdgeView e = edge(id);
    TxnReplaceEdge r;
    r.id = id;
    r.label = std::move(label);
    r.from_id = e.from_id;
    r.to_id = e.to_id;
    r.props = e.props;
    r.weight = e.weight;
    r.created_at = e.created_at;
    r.valid_from = e.valid_from;
    r.valid_to = e.valid_to;
    return r;
  }

  // Staging errors and commit errors return through the same Result, so a caller cannot tell from
  // it which step refused. The read-back sets name the records that a mutation's RETURN would
  // project; left empty, they add no such check.
  Result<TxnCommitResult> commit(std::vector<TxnReplacement> replacements,
                                 std::vector<TxnOp> ops = {}, std::set<NodeId> read_nodes = {},
                                 std::set<EdgeId> read_edges = {}) {
    WriteTxn txn = begin();
    auto staged = stage_txn_ops(txn, std::move(ops));
    if (!staged) return Err(std::move(staged).error());
    txn.replacements = std::move(replacements);
    txn.read_back_node_ids = std::move(read_nodes);
    txn.read_back_edge_ids = std::move(read_edges);
    return commit_write_txn(txn);
  }

  // Declared before db_ because members are destroyed in reverse order: the engine handle goes
  // away before the directory object that holds its files.
  TempDir dir_;
  std::string sub_ = "db";
  EngineHandle db_;
};

TEST_F(TxnReplace, MovesKeyMembershipsAndRewritesRecordsAcrossFlushAndReopen) {
  for (bool flushed : {false, true}) {
    SCOPED_TRACE(flushed ? "from a segment" : "from the memtable");
    // Each round gets its own directory, so the second starts from an empty store and its upserts
    // create new nodes rather than updating those of the first.
    sub_ = flushed ? "flushed" : "unflushed";
    open();
    NodeId n1 = stored_node({"A"}, "k");
    NodeId n2 = stored_node({"B"}, "k");
    EdgeId e = stored_edge(n1, n2, "R");
    if (flushed) {
      ASSERT_TRUE(flush_database(db()));
    }
    const NodeView before = node(n1);

    // n2 takes A, recorded before n1 gives it up: the apply order must put
    // n1's release first or one step would hold two nodes on (A, k).
    TxnReplaceNode to_n2 = relabel(n2, {"B", "A"});
    // Dropping A here frees (A, k) for n2, and C is a new membership under the same key, so one
    // record both releases and acquires.
    TxnReplaceNode from_n1 = relabel(n1, {"C"});
    from_n1.props["x"] = PropValue::int64(1);
    from_n1.weight = 2.5f;
    TxnReplaceEdge edge_r = same_edge(e, "R");
    edge_r.props["p"] = PropValue::string("v");
    edge_r.weight = 0.5f;
    edge_r.valid_to = edge_r.valid_from + 10;
    auto r = commit({to_n2, from_n1, edge_r});
    ASSERT_TRUE(r) << r.error().to_string();
    // The result lists n1 before n2 although n2 was recorded first, which shows the order in which
    // they were applied.
    EXPECT_EQ(r->node_ids, (std::vector<NodeId>{n1, n2}));
    EXPECT_EQ(r->edge_ids, std::vector<EdgeId>{e});

    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(pass ? "after reopen" : "before reopen");
      EXPECT_EQ(holder("A", "k"), n2);
      EXPECT_EQ(holder("C", "k"), n1);
      EXPECT_EQ(holder("B", "k"), n2);
      NodeView a = node(n1);
      EXPECT_EQ(a.labels, std::vector<std::string>{"C"});
      EXPECT_EQ(a.props.at("x").as_int(), 1);
      EXPECT_EQ(a.weight, 2.5f);
      EXPECT_EQ(a.created_at, before.created_at);
      // Not a strict comparison, since the seed write and the commit can fall on the same clock
      // reading.
      EXPECT_GE(a.updated_at, before.updated_at);
      EdgeView ev = edge(e);
      EXPECT_EQ(ev.props.at("p").as_string(), "v");
      EXPECT_EQ(ev.weight, 0.5f);
      EXPECT_EQ(ev.valid_to, ev.valid_from + 10);
      EXPECT_EQ(ev.from_id, n1);
      EXPECT_EQ(ev.to_id, n2);
      // The first pass checks the live engine, then the store is closed and opened again, so the
      // second pass checks what was persisted.
      if (pass == 0) reopen();
    }
    ASSERT_TRUE(close_database(*db_, false));
    db_ = {};
  }
}

TEST_F(TxnReplace, AppliesReleasesBeforeTheAcquisitionsThatNeedThem) {
  open();
  NodeId a = stored_node({"M"}, "k");
  NodeId b = stored_node({"L"}, "k");
  NodeId c = stored_node({"N"}, "other");
  TxnReplaceNode weight_only = relabel(c, {"N"});
  weight_only.weight = 3.0f;
  // Item 0 acquires (L, k), item 2 releases it, item 1 depends on nothing.
  auto r = commit({relabel(a, {"M", "L"}), weight_only, relabel(b, {"P"})});
  ASSERT_TRUE(r) << r.error().to_string();
  // Items 1 and 2 wait for nothing and keep their recorded order, c then b; a comes last because
  // (L, k) is free only once b has moved to P.
  EXPECT_EQ(r->node_ids, (std::vector<NodeId>{c, b, a}));
  EXPECT_EQ(holder("L", "k"), a);
  EXPECT_EQ(node(c).weight, 3.0f);
}

TEST_F(TxnReplace, RefusedReplacementsWriteNothing) {
  open();
  NodeId n1 = stored_node({"A"}, "k");
  NodeId n2 = stored_node({"B"}, "k");
  NodeId n3 = stored_node({"C"}, "k");
  NodeId other = stored_node({"A"}, "z");
  EdgeId e = stored_edge(n1, n2, "R");
  struct Case {
    std::string name;
    // A callable, so relabel() and same_edge() read the store when the case runs and not while the
    // table is being built.
    std::function<std::vector<TxnReplacement>()> items;
    std::vector<TxnOp> ops;
    EngineErrorKind kind;
    std::string message;
  };
  auto conflict_text = [](NodeId first, NodeId second) {
    return fmt::format(
        "node key conflict for key 'k': requested label memberships resolve to node IDs {} and {}",
        first, second);
  };
  const auto invalid = EngineErrorKind::InvalidOperation;
  std::vector<Case> cases = {
      {"label swap under one key",
       [&] { return std::vector<TxnReplacement>{relabel(n1, {"B", "Fresh"}), relabel(n2, {"A"})}; },
       {}, invalid, "cyclic node label/key replacements cannot be planned safely in one transaction"},
      {"two nodes acquire one membership",
       [&] { return std::vector<TxnReplacement>{relabel(n2, {"B", "Fresh"}), relabel(n3, {"C", "Fresh"})}; },
       {}, invalid, conflict_text(n2, n3)},
      {"membership held in the store",
       [&] { return std::vector<TxnReplacement>{relabel(n2, {"B", "A"})}; }, {}, invalid,
       conflict_text(n1, n2)},
      {"created_at off by one",
       [&] {
         // Fresh is a label the store has never seen. Asking for it in a commit that must fail
         // lets the loop check that a refusal does not leave a new label registered.
         TxnReplaceNode r = relabel(n1, {"A", "Fresh"});
         r.created_at += 1;
         return std::vector<TxnReplacement>{r};
       },
       {}, invalid, fmt::format("transaction node {} replacement cannot change created_at", n1)},
      {"key changed",
       [&] {
         TxnReplaceNode r = relabel(other, {"A"});
         r.key = "y";
         return std::vector<TxnReplacement>{r};
       },
       {}, invalid, fmt::format("transaction node {} replacement cannot change key", other)},
      {"node not in the snapshot",
       [&] {
         TxnReplaceNode r = relabel(n1, {"A"});
         r.id = 999;
         return std::vector<TxnReplacement>{r};
       },
       {}, invalid, "transaction node 999 does not exist in the transaction snapshot"},
      {"node deleted by a staged operation",
       [&] { return std::vector<TxnReplacement>{relabel(n3, {"C", "Fresh"})}; },
       {TxnDeleteNode{NodeId{n3}}}, invalid,
       fmt::format("transaction node {} was deleted earlier in the transaction", n3)},
      {"empty validity before any other check",
       [&] {
         TxnReplaceEdge r = same_edge(e, "R");
         // Two faults at once: the edge id does not exist and the interval is empty. The expected
         // message names the interval, which pins the order of the checks.
         r.id = 999;
         r.valid_to = r.valid_from;
         return std::vector<TxnReplacement>{r};
       },
       {}, invalid, "transaction edge replacement requires valid_from < valid_to"},
      {"edge endpoint changed",
       [&] {
         TxnReplaceEdge r = same_edge(e, "R");
         r.to_id = n3;
         // The node replacement is valid by itself and comes first, so this case shows that a bad
         // edge later in the list also keeps the node and its new label from being written.
         return std::vector<TxnReplacement>{relabel(n1, {"A", "Fresh"}), r};
       },
       {}, invalid, fmt::format("transaction edge {} replacement cannot change endpoints or label", e)},
      {"edge label changed",
       [&] { return std::vector<TxnReplacement>{same_edge(e, "S")}; }, {TxnUpsertEdge{NodeId{n2}, NodeId{n3}, "S"}},
       invalid, fmt::format("transaction edge {} replacement cannot change endpoints or label", e)},
      {"edge deleted by a staged operation",
       [&] { return std::vector<TxnReplacement>{same_edge(e, "R")}; }, {TxnDeleteEdge{EdgeId{e}}},
       invalid, fmt::format("transaction edge {} was deleted earlier in the transaction", e)},
  };
  // The cases share one store, so a refused commit that changed anything would also upset the
  // cases after it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = commit(c.items(), c.ops);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(db().load_view()->labels->node_label_id("Fresh"));
    EXPECT_FALSE(db().load_view()->labels->edge_label_id("S"));
    EXPECT_EQ(holder("A", "k"), n1);
    EXPECT_EQ(node(n1).labels, std::vector<std::string>{"A"});
    // Covers the case that stages a delete of n3 too: the staged operation has to be dropped along
    // with the replacement.
    EXPECT_EQ(node(n3).labels, std::vector<std::string>{"C"});
    EXPECT_EQ(edge(e).to_id, n2);
  }
}

TEST_F(TxnReplace, ReplacementOfANodeChangedAfterBeginConflicts) {
  open();
  NodeId n = stored_node({"A"}, "k");
  WriteTxn txn = begin();
  // Built before the competing write, so it carries the old properties; committing it would
  // silently discard the "by" property.
  TxnReplaceNode r = relabel(n, {"A"});
  r.props["only"] = PropValue::int64(1);
  NodeInput other;
  other.labels = {"A"};
  other.key = "k";
  other.props["by"] = PropValue::string("other");
  // Same label and key as n, so this updates n outside the open transaction.
  ASSERT_TRUE(upsert_node(db(), other));
  txn.replacements.push_back(r);
  auto result = commit_write_txn(txn);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            fmt::format("transaction conflict: node {} changed after transaction begin", n));
  EXPECT_FALSE(node(n).props.contains("only"));
}

TEST_F(TxnReplace, ReadBackRefusesRecordsDeletedOrWrittenByOthers) {
  open();
  NodeId a = stored_node({"A"}, "a");
  NodeId b = stored_node({"A"}, "b");
  NodeId c = stored_node({"A"}, "c");
  EdgeId e = stored_edge(a, b, "R");

  // The commit's own update of a read-back node passes; its own delete does not.
  auto own = commit({relabel(a, {"A", "B"})}, {}, {a}, {e});
  ASSERT_TRUE(own) << own.error().to_string();
  auto deleted = commit({}, {TxnDeleteNode{NodeId{c}}}, {c});
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().to_string(), fmt::format(
      "transaction conflict: node {} was deleted before GQL mutation RETURN projection", c));
  // The refused commit must not carry out its own delete, and the last case below still needs c.
  EXPECT_EQ(holder("A", "c"), c);

  struct Case {
    std::string name;
    std::set<NodeId> nodes;
    std::set<EdgeId> edges;
    // Runs after begin and before commit, as a write by someone else. The changes stay in the
    // store, and the cases touch different records so that they do not disturb each other.
    std::function<void()> meanwhile;
    std::string message;
  };
  std::vector<Case> cases = {
      {"node updated", {b}, {}, [&] { ASSERT_TRUE(add_node_label(db(), b, "X")); },
       fmt::format("node {} changed after transaction begin", b)},
      {"edge deleted", {}, {e}, [&] { ASSERT_TRUE(delete_edge(db(), e)); },
       fmt::format("edge {} was deleted before GQL mutation RETURN projection", e)},
      {"node deleted", {c}, {}, [&] { ASSERT_TRUE(delete_node(db(), c)); },
       fmt::format("node {} was deleted before GQL mutation RETURN projection", c)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    WriteTxn txn = begin();
    // An unrelated write that would succeed alone, with a key unique to the case, so finding it
    // later would mean that part of a refused commit got through.
    ASSERT_TRUE(stage_txn_ops(txn, {TxnUpsertNode{{"A"}, "fresh-" + k.name}}));
    txn.read_back_node_ids = k.nodes;
    txn.read_back_edge_ids = k.edges;
    k.meanwhile();
    auto r = commit_write_txn(txn);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), EngineErrorKind::TxnConflict);
    // message() leaves out the "transaction conflict: " prefix that to_string() adds in the checks
    // above, hence the shorter expected texts.
    EXPECT_EQ(r.error().message(), k.message);
    EXPECT_FALSE(holder("A", "fresh-" + k.name));
  }
}

}  // namespace txn_replace_test
}  // namespace velstrand
