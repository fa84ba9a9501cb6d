// Node and relationship MERGE over a small graph spread across a segment
// and the memtable, with deletes and a stale key entry: what each row
// binds to, what the statement creates, and what it asks the snapshot.
// Plans come from statement text; the rows carry the values the read
// prefix and the driver would have put into them.

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/txn/txn.h"
#include "engine/write/write_path.h"
#include "gql/lower/write/gql_mutation_plan.h"
#include "query/exec/mutate/mutation_apply.h"
#include "gql/syntax/gql_parse.h"
#include "testing/temp_dir.h"

namespace velstrand::gql {
namespace gql_mutation_merge_test {

// The executor under test lives in query/exec/mutate.
using namespace velstrand::query;

using query::GraphValue;

GqlMutationPlan plan_of(std::string_view text) {
  Result<GqlStatement> parsed = parse_gql(text, GqlParseLimits{});
  EXPECT_TRUE(parsed.has_value()) << text;
  Result<GqlMutationPlan> plan =
      prepare_gql_mutation(std::get<GqlMutationStatement>(std::move(parsed->body)),
                           GqlParamMap{{"k", PropValue::string("x")}}, GqlOptions{});
  EXPECT_TRUE(plan.has_value()) << text << ": " << plan.error().to_string();
  return std::move(*plan);
}

const GqlWriteOp::Merge& merge_clause(const GqlMutationPlan& plan, size_t n) {
  size_t seen = 0;
  for (const GqlWriteOp& op : plan.write_ops) {
    if (const auto* merge = std::get_if<GqlWriteOp::Merge>(&op.v); merge && seen++ == n) return *merge;
  }
  ADD_FAILURE() << "no MERGE clause " << n;
  std::abort();
}

// The slot of the one SET item of an action list.
uint64_t action_slot(const std::vector<GqlWriteOp::SetItem>& items) {
  EXPECT_EQ(items.size(), 1u);
  return std::get<GqlWriteOp::SetItem::Property>(items.at(0).v).slot;
}

void put(GqlMutationRow& row, uint64_t slot, GraphValue value) {
  if (row.values.size() <= slot) row.values.resize(slot + 1);
  row.values[slot] = std::move(value);
}

std::string text_prop(const PropMap& props, const std::string& key) {
  auto it = props.find(key);
  if (it == props.end()) return "<absent>";
  return std::get<5>(it->second.v);
}

// P nodes "seg", "seg2", "gone" and "lab" (also Q) with edges seg->seg2
// and seg->gone, flushed into a segment; then in the memtable: "gone"
// deleted, "lab" loses P (the segment's key entry for it goes stale),
// node "mem", edge seg->mem, and an edge mem->seg created and deleted.
class MergeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    DbOptions o;
    o.wal_sync_mode = WalImmediate{};
    o.edge_uniqueness = true;
    auto db = open_engine(dir_.path(), o);
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(*db);
    seg_ = node({"P"}, "seg");
    seg2_ = node({"P"}, "seg2");
    gone_ = node({"P"}, "gone");
    lab_ = node({"P", "Q"}, "lab");
    seg_seg2_ = edge(seg_, seg2_);
    edge(seg_, gone_);
    auto flushed = flush_database(*db_);
    ASSERT_TRUE(flushed && *flushed) << "expected a segment";
    ASSERT_TRUE(delete_node(*db_, gone_));
    ASSERT_TRUE(remove_node_label(*db_, lab_, "P"));
    mem_ = node({"P"}, "mem");
    seg_mem_ = edge(seg_, mem_);
    EdgeId dead = edge(mem_, seg_);
    ASSERT_TRUE(delete_edge(*db_, dead));

    view_ = db_->load_view();
    auto txn = begin_write_txn(db_);
    ASSERT_TRUE(txn) << txn.error().to_string();
    txn_.emplace(std::move(*txn));
    state_.budget.cap = 1000;
  }

  NodeId node(std::vector<std::string> labels, std::string key) {
    NodeInput in;
    in.labels = std::move(labels);
    in.key = std::move(key);
    return *upsert_node(*db_, in);
  }
  EdgeId edge(NodeId from, NodeId to) {
    EdgeInput in;
    in.from_id = from;
    in.to_id = to;
    in.label = "R";
    return *upsert_edge(*db_, in);
  }

  GqlMutationContext ctx(const GqlMutationPlan& plan, bool uniqueness = true) {
    return GqlMutationContext{plan, *txn_, *view_, uniqueness, kNow};
  }

  static constexpr int64_t kNow = 1'700'000'000'000;
  testing::TempDir dir_;
  EngineHandle db_;
  ReadViewHandle view_;
  std::optional<WriteTxn> txn_;
  GqlMutationState state_;
  NodeId seg_ = 0, seg2_ = 0, gone_ = 0, lab_ = 0, mem_ = 0;
  EdgeId seg_seg2_ = 0, seg_mem_ = 0;
};

// Rows of a node MERGE statement with ON CREATE and ON MATCH items: the
// key in the identity slot and the two action values in theirs.
struct NodeMergeRows {
  GqlMutationPlan plan;
  std::vector<GqlMutationRow> rows;
};

NodeMergeRows node_merge_rows(std::string_view text, const std::vector<std::optional<GraphValue>>& keys) {
  NodeMergeRows out{plan_of(text), {}};
  for (const std::optional<GraphValue>& key : keys) {
    GqlMutationRow row;
    for (size_t n = 0; n < out.plan.write_ops.size(); ++n) {
      const auto* merge = std::get_if<GqlWriteOp::Merge>(&out.plan.write_ops[n].v);
      if (!merge) continue;
      const uint64_t slot = std::get<GqlWriteOp::MergeNode>(merge->target).identity_slot;
      if (row.values.size() <= slot) row.values.resize(slot + 1);
      row.values[slot] = key;
      if (!merge->on_create.empty()) put(row, action_slot(merge->on_create), GraphValue::string("created"));
      if (!merge->on_match.empty()) put(row, action_slot(merge->on_match), GraphValue::string("matched"));
    }
    out.rows.push_back(std::move(row));
  }
  return out;
}

constexpr std::string_view kNodeMerge =
    "MERGE (n:P {elementKey: $k}) ON CREATE SET n.via = 'created' ON MATCH SET n.via = 'matched'";

TEST_F(MergeFixture, NodeRowsBindToStoredEarlierOrNewNodes) {
  // seg lives in the segment, mem in the memtable; gone's segment version
  // is deleted and lab's segment key entry is stale, so both are created,
  // as is the new key "fresh" -- once, however many rows name it.
  NodeMergeRows m = node_merge_rows(kNodeMerge, {GraphValue::string("seg"), GraphValue::string("mem"),
                                                 GraphValue::string("gone"), GraphValue::string("fresh"),
                                                 GraphValue::string("fresh"), GraphValue::string("lab"),
                                                 GraphValue::string("mem")});
  const auto& clause = merge_clause(m.plan, 0);
  ASSERT_TRUE(apply_node_merge(clause, std::get<GqlWriteOp::MergeNode>(clause.target), m.rows, ctx(m.plan), state_));

  struct Want {
    std::optional<NodeId> existing;
    std::optional<size_t> created;
    bool creates;
  };
  const std::vector<Want> want = {{seg_, {}, false}, {mem_, {}, false}, {{}, 0, true}, {{}, 1, true},
                                  {{}, 1, false},    {{}, 2, true},     {mem_, {}, false}};
  ASSERT_EQ(m.rows.size(), want.size());
  for (size_t r = 0; r < want.size(); ++r) {
    SCOPED_TRACE(r);
    const GqlMutationRow& row = m.rows[r];
    if (want[r].existing) {
      ASSERT_TRUE(row.node_bindings.contains("n"));
      EXPECT_EQ(row.node_bindings.at("n"), want[r].existing);
      EXPECT_FALSE(row.created_node_bindings.contains("n"));
    } else {
      EXPECT_FALSE(row.node_bindings.contains("n"));
      ASSERT_TRUE(row.created_node_bindings.contains("n"));
      EXPECT_EQ(row.created_node_bindings.at("n"), *want[r].created);
    }
    // Each row sets a property; the last sets the value row 1 set already.
    EXPECT_EQ(row.touched, r != 6);
    EXPECT_EQ(row.created_node_positions.size(), want[r].creates ? 1u : 0u);
  }

  ASSERT_EQ(state_.created_nodes.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> created = {
      {"gone", "__gql_merge_node_2_n"}, {"fresh", "__gql_merge_node_3_n"}, {"lab", "__gql_merge_node_5_n"}};
  for (size_t i = 0; i < created.size(); ++i) {
    const GqlCreatedNode& node = state_.created_nodes[i];
    EXPECT_EQ(node.key, created[i].first);
    EXPECT_EQ(node.local, txn_alias(created[i].second));
    EXPECT_EQ(node.labels, std::vector<std::string>{"P"});
    EXPECT_EQ(node.weight, 1.0f);
  }
  // The second "fresh" row matched the node the first created.
  EXPECT_EQ(text_prop(state_.created_nodes[0].props, "via"), "created");
  EXPECT_EQ(text_prop(state_.created_nodes[1].props, "via"), "matched");
  EXPECT_EQ(text_prop(state_.node_cache.at(seg_).staged.props, "via"), "matched");
  EXPECT_EQ(text_prop(state_.node_cache.at(seg_).snapshot.props, "via"), "<absent>");
  EXPECT_EQ(state_.node_cache.size(), 2u);
  EXPECT_EQ(state_.budget.used, 3u);
  // Five distinct keys looked up, two nodes read.
  EXPECT_EQ(state_.lookups, 7u);
  EXPECT_EQ(state_.merge_nodes.next_local, 3u);
}

TEST_F(MergeFixture, ALaterNodeMergeIsAnsweredFromTheOverlay) {
  NodeMergeRows m = node_merge_rows("MERGE (n:P {elementKey: $k}) MERGE (m:P {elementKey: $k})",
                                    {GraphValue::string("seg"), GraphValue::string("new")});
  for (size_t n = 0; n < 2; ++n) {
    const auto& clause = merge_clause(m.plan, n);
    ASSERT_TRUE(
        apply_node_merge(clause, std::get<GqlWriteOp::MergeNode>(clause.target), m.rows, ctx(m.plan), state_));
  }
  EXPECT_EQ(m.rows[0].node_bindings.at("m"), seg_);
  EXPECT_EQ(m.rows[1].created_node_bindings.at("m"), 0u);
  EXPECT_EQ(m.rows[1].created_node_positions, std::set<size_t>{0});
  EXPECT_EQ(state_.created_nodes.size(), 1u);
  EXPECT_EQ(state_.budget.used, 1u);
  EXPECT_EQ(state_.lookups, 3u);  // the first clause's two keys and one read; nothing after
}

TEST_F(MergeFixture, ALabelWithoutATokenCreatesEveryDistinctKey) {
  NodeMergeRows m = node_merge_rows("MERGE (n:Unused {elementKey: $k})",
                                    {GraphValue::string("a"), GraphValue::string("b"), GraphValue::string("a")});
  const auto& clause = merge_clause(m.plan, 0);
  ASSERT_TRUE(apply_node_merge(clause, std::get<GqlWriteOp::MergeNode>(clause.target), m.rows, ctx(m.plan), state_));
  ASSERT_EQ(state_.created_nodes.size(), 2u);
  EXPECT_EQ(m.rows[2].created_node_bindings.at("n"), 0u);
  EXPECT_EQ(state_.lookups, 2u);
}

TEST_F(MergeFixture, NodeMergeRefusalsCreateNothing) {
  const std::string key_error = "invalid operation: GQL MERGE node key must be a non-empty string";
  struct Case {
    std::string name;
    std::vector<std::optional<GraphValue>> keys;
    uint64_t cap;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty key after a good one", {GraphValue::string("x"), GraphValue::string("")}, 1000, key_error},
      {"integer key", {GraphValue::int64(42)}, 1000, key_error},
      {"null key", {GraphValue::null()}, 1000, key_error},
      {"key slot left empty", {GraphValue::string("x"), std::nullopt}, 1000,
       "invalid operation: GQL mutation expression ref #0 is missing from execution row"},
      {"three new keys over a budget of two",
       {GraphValue::string("x"), GraphValue::string("y"), GraphValue::string("z")}, 2,
       "invalid operation: GQL mutation max_mutation_ops exceeded: attempted 3, cap 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GqlMutationState state;
    state.budget.cap = c.cap;
    NodeMergeRows m = node_merge_rows(kNodeMerge, c.keys);
    const auto& clause = merge_clause(m.plan, 0);
    auto got = apply_node_merge(clause, std::get<GqlWriteOp::MergeNode>(clause.target), m.rows, ctx(m.plan), state);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), c.error);
    EXPECT_TRUE(state.created_nodes.empty());
    for (const GqlMutationRow& row : m.rows) EXPECT_FALSE(row.created_node_bindings.contains("n"));
  }

  // Exactly at the budget passes.
  GqlMutationState state;
  state.budget.cap = 2;
  NodeMergeRows m = node_merge_rows(kNodeMerge, {GraphValue::string("x"), GraphValue::string("y")});
  const auto& clause = merge_clause(m.plan, 0);
  EXPECT_TRUE(apply_node_merge(clause, std::get<GqlWriteOp::MergeNode>(clause.target), m.rows, ctx(m.plan), state));
  EXPECT_EQ(state.budget.used, 2u);
}

TEST_F(MergeFixture, NodeMergeOnAClosedTransactionOrAnOverlayWithoutItsNode) {
  NodeMergeRows none = node_merge_rows(kNodeMerge, {});
  const auto& clause = merge_clause(none.plan, 0);
  const auto& target = std::get<GqlWriteOp::MergeNode>(clause.target);
  ASSERT_TRUE(apply_node_merge(clause, target, none.rows, ctx(none.plan), state_));
  EXPECT_EQ(state_.lookups, 0u);
  txn_->closed = true;
  auto closed = apply_node_merge(clause, target, none.rows, ctx(none.plan), state_);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), EngineErrorKind::TxnClosed);
  txn_->closed = false;

  NodeMergeRows m = node_merge_rows(kNodeMerge, {GraphValue::string("x")});
  state_.merge_nodes.targets[{"P", "x"}] = GqlMergeTarget{GqlMergeTarget::Kind::Created, 7};
  auto broken = apply_node_merge(merge_clause(m.plan, 0), target, m.rows, ctx(m.plan), state_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(),
            "invalid operation: GQL node MERGE local overlay target was not materialized");
}

// ---- relationship MERGE ----

constexpr std::string_view kEdgeMerge =
    "MATCH (a:P) MATCH (b:P) MERGE (a)-[r:R]->(b) ON CREATE SET r.via = 'created' ON MATCH SET r.via = 'matched'";

// One row binding a and b (absent: not bound at all; a null id: bound to
// null), with the action values.
GqlMutationRow edge_row(const GqlWriteOp::Merge& clause, std::optional<std::optional<NodeId>> a,
                        std::optional<std::optional<NodeId>> b) {
  GqlMutationRow row;
  if (a) row.node_bindings["a"] = *a;
  if (b) row.node_bindings["b"] = *b;
  if (!clause.on_create.empty()) put(row, action_slot(clause.on_create), GraphValue::string("created"));
  if (!clause.on_match.empty()) put(row, action_slot(clause.on_match), GraphValue::string("matched"));
  return row;
}

TEST_F(MergeFixture, RelationshipRowsBindToStoredEarlierOrNewEdges) {
  GqlMutationPlan plan = plan_of(kEdgeMerge);
  const auto& clause = merge_clause(plan, 0);
  const auto& target = std::get<GqlWriteOp::MergeRelationship>(clause.target);
  const std::optional<NodeId> null_id;
  std::vector<GqlMutationRow> rows;
  rows.push_back(edge_row(clause, seg_, seg2_));    // 0: in the segment
  rows.push_back(edge_row(clause, seg_, mem_));     // 1: in the memtable
  rows.push_back(edge_row(clause, mem_, seg_));     // 2: deleted: created
  rows.push_back(edge_row(clause, seg2_, seg_));    // 3: only the reverse exists: created
  rows.push_back(edge_row(clause, seg_, seg_));     // 4: a self loop: created
  rows.push_back(edge_row(clause, null_id, {}));    // 5: null source; b is not even looked at
  rows.push_back(edge_row(clause, mem_, seg_));     // 6: matches row 2's edge
  rows.push_back(edge_row(clause, seg_, null_id));  // 7: null target
  rows.push_back(edge_row(clause, seg_, mem_));     // 8: the same stored edge again
  ASSERT_TRUE(apply_relationship_merge(clause, target, rows, ctx(plan), state_));

  struct Want {
    std::optional<EdgeId> existing;
    std::optional<size_t> created;
    bool null_bound = false;
  };
  const std::vector<Want> want = {{seg_seg2_}, {seg_mem_}, {{}, 0}, {{}, 1},  {{}, 2},
                                  {{}, {}, true}, {{}, 0}, {{}, {}, true}, {seg_mem_}};
  for (size_t r = 0; r < want.size(); ++r) {
    SCOPED_TRACE(r);
    const GqlMutationRow& row = rows[r];
    if (want[r].created) {
      EXPECT_EQ(row.created_edge_bindings.at("r"), *want[r].created);
      EXPECT_FALSE(row.edge_bindings.contains("r"));
    } else {
      ASSERT_TRUE(row.edge_bindings.contains("r"));
      EXPECT_EQ(row.edge_bindings.at("r"), want[r].existing);
      EXPECT_FALSE(row.created_edge_bindings.contains("r"));
    }
  }
  EXPECT_EQ(state_.skipped_null_targets, 2u);
  ASSERT_EQ(state_.created_edges.size(), 3u);
  const GqlCreatedEdge& first = state_.created_edges[0];
  EXPECT_EQ(first.local, std::optional<TxnLocalRef>(txn_alias("__gql_merge_edge_2_r")));
  EXPECT_EQ(first.alias, std::optional<std::string>("r"));
  EXPECT_EQ(first.from, TxnNodeRef(mem_));
  EXPECT_EQ(first.to, TxnNodeRef(seg_));
  EXPECT_EQ(first.label, "R");
  EXPECT_EQ(first.valid_from, kNow);
  EXPECT_EQ(first.valid_to, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(first.weight, 1.0f);
  EXPECT_EQ(text_prop(first.props, "via"), "matched");  // row 6 matched it after row 2 created it
  EXPECT_EQ(text_prop(state_.created_edges[1].props, "via"), "created");
  EXPECT_EQ(text_prop(state_.edge_cache.at(seg_mem_).staged.props, "via"), "matched");
  EXPECT_EQ(state_.edge_cache.size(), 2u);
  EXPECT_EQ(state_.created_edge_triples,
            (std::set<GqlEdgeTriple>{{mem_, seg_, "R"}, {seg2_, seg_, "R"}, {seg_, seg_, "R"}}));
  EXPECT_EQ(state_.budget.used, 3u);
  // Five distinct triples looked up, two edges read.
  EXPECT_EQ(state_.lookups, 7u);
}

TEST_F(MergeFixture, RelationshipMergeOverCreatedEndpointsAsksNothing) {
  // MERGE a created node, then an edge from it twice: the first edge
  // clause creates, the second binds to it; neither asks the store.
  GqlMutationPlan plan = plan_of(
      "MATCH (b:P) MERGE (a:P {elementKey: $k}) MERGE (a)-[r:R]->(b) MERGE (a)-[s:R]->(b)");
  GqlMutationRow row;
  row.node_bindings["b"] = seg_;
  put(row, std::get<GqlWriteOp::MergeNode>(merge_clause(plan, 0).target).identity_slot, GraphValue::string("new"));
  std::vector<GqlMutationRow> rows{row};
  const auto& node_clause = merge_clause(plan, 0);
  ASSERT_TRUE(apply_node_merge(node_clause, std::get<GqlWriteOp::MergeNode>(node_clause.target), rows, ctx(plan),
                               state_));
  const uint64_t after_node = state_.lookups;
  for (size_t n = 1; n < 3; ++n) {
    const auto& clause = merge_clause(plan, n);
    ASSERT_TRUE(apply_relationship_merge(clause, std::get<GqlWriteOp::MergeRelationship>(clause.target), rows,
                                         ctx(plan), state_));
  }
  EXPECT_EQ(state_.lookups, after_node);
  ASSERT_EQ(state_.created_edges.size(), 1u);
  EXPECT_EQ(state_.created_edges[0].from, TxnNodeRef(txn_alias("__gql_merge_node_0_a")));
  EXPECT_EQ(rows[0].created_edge_bindings.at("r"), 0u);
  EXPECT_EQ(rows[0].created_edge_bindings.at("s"), 0u);
  EXPECT_TRUE(state_.created_edge_triples.empty());
}

TEST_F(MergeFixture, RelationshipMergeRefusals) {
  GqlMutationPlan plan = plan_of(kEdgeMerge);
  const auto& clause = merge_clause(plan, 0);
  const auto& target = std::get<GqlWriteOp::MergeRelationship>(clause.target);
  auto run = [&](std::vector<GqlMutationRow> rows, GqlMutationState& state, bool uniqueness = true) {
    return apply_relationship_merge(clause, target, rows, ctx(plan, uniqueness), state);
  };

  // Without edge uniqueness, even with no rows.
  {
    GqlMutationState state;
    auto got = run({}, state, false);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "invalid operation: GQL relationship MERGE requires edge_uniqueness=true");
  }
  // An endpoint the row binds nowhere.
  {
    GqlMutationState state;
    state.budget.cap = 10;
    auto got = run({edge_row(clause, seg_, {})}, state);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "invalid operation: GQL CREATE endpoint alias 'b' was not materialized");
  }
  // Over budget: nothing bound or created; at the budget it passes.
  {
    GqlMutationState state;
    state.budget.cap = 2;
    std::vector<GqlMutationRow> rows{edge_row(clause, mem_, seg_), edge_row(clause, seg2_, seg_),
                                     edge_row(clause, seg_, seg_)};
    auto got = apply_relationship_merge(clause, target, rows, ctx(plan), state);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(), "invalid operation: GQL mutation max_mutation_ops exceeded: attempted 3, cap 2");
    EXPECT_TRUE(state.created_edges.empty());
    for (const GqlMutationRow& row : rows) EXPECT_FALSE(row.created_edge_bindings.contains("r"));
    rows.pop_back();
    GqlMutationState fits;
    fits.budget.cap = 2;
    EXPECT_TRUE(apply_relationship_merge(clause, target, rows, ctx(plan), fits));
  }
  // A CREATE of the statement made this edge already: one triple cannot
  // name two edges.
  {
    GqlMutationState state;
    state.budget.cap = 10;
    state.create_edge_keys.insert(GqlEdgeKey(TxnNodeRef(mem_), TxnNodeRef(seg_), "R"));
    auto got = run({edge_row(clause, mem_, seg_)}, state);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().to_string(),
              fmt::format("invalid operation: duplicate edge CREATE target (Id({}), Id({}), R) in one statement",
                          mem_, seg_));
  }
  // A closed transaction; an overlay entry without its edge.
  {
    GqlMutationState state;
    txn_->closed = true;
    auto got = run({}, state);
    txn_->closed = false;
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), EngineErrorKind::TxnClosed);
    state.merge_edges.targets[GqlEdgeKey(TxnNodeRef(mem_), TxnNodeRef(seg_), "R")] =
        GqlMergeTarget{GqlMergeTarget::Kind::Created, 4};
    auto broken = run({edge_row(clause, mem_, seg_)}, state);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().to_string(),
              "invalid operation: GQL relationship MERGE local overlay target was not materialized");
  }
}

}  // namespace gql_mutation_merge_test
}  // namespace velstrand::gql
