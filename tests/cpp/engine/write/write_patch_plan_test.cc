#include <gtest/gtest.h>

#include <thread>

#include "util/clock.h"
#include "write_fixture.h"

namespace velstrand {
namespace write_patch_plan_test {

using testing::edge_in;
using testing::node_in;
using testing::WriteRuntime;

int64_t wall_now() { return static_cast<int64_t>(now_millis()); }

std::vector<EdgeId> deleted_edges(const WritePlan& plan) {
  std::vector<EdgeId> out;
  for (const WalOp& op : plan.ops) {
    if (const auto* d = std::get_if<WalDeleteEdge>(&op)) out.push_back(d->id);
  }
  return out;
}

TEST(WriteDelete, NodeDeleteTakesEveryAttachedEdge) {
  WriteRuntime w;
  NodeId n = w.upsert(node_in({"A"}, "n"));
  NodeId m = w.upsert(node_in({"A"}, "m"));
  NodeId far = w.upsert(node_in({"A"}, "far"));
  const int64_t now = wall_now();
  EdgeInput expired = edge_in(n, m, "R");
  expired.valid_from = 0;
  expired.valid_to = now - 100000;
  EdgeInput future = edge_in(m, n, "R");
  future.valid_from = now + 100000000;
  std::vector<EdgeId> attached = {
      w.connect(edge_in(n, m, "R")),  // current, outgoing
      w.connect(edge_in(m, n, "S")),  // current, incoming
      w.connect(expired),
      w.connect(future),
      w.connect(edge_in(n, n, "R")),  // self-loop
  };
  EdgeId unrelated = w.connect(edge_in(m, far, "R"));
  // An edge invalidated after it was written is attached all the same.
  EdgeId invalidated = w.connect(edge_in(far, n, "R"));
  ASSERT_TRUE(w.write(req::InvalidateEdge{invalidated, 1}));
  attached.push_back(invalidated);
  // Deleted edges are not deleted again.
  EdgeId gone = w.connect(edge_in(n, far, "R"));
  ASSERT_TRUE(w.write(req::DeleteEdge{gone}));

  auto plan = w.plan(req::DeleteNode{n});
  std::vector<EdgeId> expected = attached;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deleted_edges(plan), expected);
  ASSERT_TRUE(std::holds_alternative<WalDeleteNode>(plan.ops.back()));
  const int64_t stamp = std::get<WalDeleteNode>(plan.ops.back()).deleted_at;
  for (const WalOp& op : plan.ops) {
    if (const auto* d = std::get_if<WalDeleteEdge>(&op)) {
      EXPECT_EQ(d->deleted_at, stamp);
    }
  }

  ASSERT_TRUE(w.write(req::DeleteNode{n}));
  EXPECT_FALSE(w.node(n));
  for (EdgeId e : attached) EXPECT_FALSE(w.edge(e)) << e;
  EXPECT_TRUE(w.edge(unrelated));
  EXPECT_TRUE(w.node(m));
  // Only the unrelated edge still counts at m; nothing is left at n.
  EXPECT_EQ(w.degree(m).out_edges, 1);
  EXPECT_EQ(w.degree(m).in_edges, 0);
  EXPECT_TRUE(w.degree(n).is_zero());

  // Ids that never existed delete without error.
  auto nothing = w.plan(req::DeleteNode{12345});
  ASSERT_EQ(nothing.ops.size(), 1u);
  EXPECT_TRUE(w.write(req::DeleteNode{12345}));
  EXPECT_TRUE(w.write(req::DeleteEdge{12345}));
}

TEST(WriteDelete, NodeDeleteReachesEdgesInOlderMemtables) {
  WriteRuntime w;
  NodeId n = w.upsert(node_in({"A"}, "n"));
  NodeId m = w.upsert(node_in({"A"}, "m"));
  const int64_t now = wall_now();
  EdgeInput expired = edge_in(m, n, "R", 2.0f);
  expired.valid_from = 0;
  expired.valid_to = now - 100000;
  EdgeInput future = edge_in(n, m, "R", 3.0f);
  future.valid_from = now + 100000000;
  EdgeId old_current = w.connect(edge_in(n, m, "R", 4.0f));
  EdgeId old_expired = w.connect(expired);
  EdgeId old_future = w.connect(future);
  EdgeId old_rewritten = w.connect(edge_in(m, n, "S"));
  EdgeId old_deleted = w.connect(edge_in(n, m, "S"));
  w.freeze_in_memory();

  // Newer versions and tombstones in the active memtable speak for the
  // frozen edges.
  ASSERT_TRUE(w.write(req::InvalidateEdge{old_rewritten, 1}));
  ASSERT_TRUE(w.write(req::DeleteEdge{old_deleted}));
  EdgeId fresh = w.connect(edge_in(m, n, "R"));
  // A stored node found by its key in the frozen memtable keeps its id.
  EXPECT_EQ(w.upsert(node_in({"A"}, "n", 5.0f)), n);

  auto plan = w.plan(req::DeleteNode{n});
  std::vector<EdgeId> expected = {old_current, old_expired, old_future, old_rewritten, fresh};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(deleted_edges(plan), expected);

  ASSERT_TRUE(w.write(req::DeleteNode{n}));
  EXPECT_FALSE(w.node(n));
  for (EdgeId e : expected) EXPECT_FALSE(w.edge(e)) << e;
  // The deltas of the active memtable take back exactly what the frozen
  // one holds: nothing is left at either end.
  EXPECT_TRUE(w.total_degree(n).is_zero());
  EXPECT_TRUE(w.total_degree(m).is_zero());
}

TEST(WritePatchPlan, LaterPartsSeeEarlierParts) {
  WriteRuntime w;
  NodeId a = w.upsert(node_in({"A"}, "a"));
  NodeId b = w.upsert(node_in({"A"}, "b"));
  EdgeId stored = w.connect(edge_in(a, b, "R"));
  EdgeId both_ways = w.connect(edge_in(b, a, "R"));
  EdgeId next_edge = w.ids().next_edge_id;

  GraphPatchInput p;
  p.node_upserts = {node_in({"A"}, "c"), node_in({"A"}, "a", 4.0f)};
  p.edge_upserts = {edge_in(a, b, "New")};
  // The new edge, the stored one twice, and one that does not exist.
  p.edge_invalidations = {{next_edge, 100}, {stored, 200}, {stored, 300}, {999, 1}};
  p.edge_deletes = {both_ways, both_ways};
  p.node_deletes = {b};
  auto plan = w.plan(req::GraphPatch{p});

  auto result = std::get<reply::Patch>(plan.reply).result;
  ASSERT_EQ(result.node_ids.size(), 2u);
  EXPECT_EQ(result.node_ids[1], a);
  EXPECT_EQ(result.edge_ids, std::vector<EdgeId>{next_edge});

  // ensure label New; two node upserts; the edge upsert; three
  // invalidations; the explicit delete once; b's edges; b.
  std::vector<size_t> kinds;
  for (const WalOp& op : plan.ops) kinds.push_back(op.index());
  const size_t N = 0, E = 1, DN = 2, DE = 3, L = 5;
  EXPECT_EQ(kinds, (std::vector<size_t>{L, N, N, E, E, E, E, DE, DE, DE, DN}));
  EXPECT_EQ(std::get<EdgeRecord>(plan.ops[4]).id, next_edge);
  EXPECT_EQ(std::get<EdgeRecord>(plan.ops[4]).valid_to, 100);
  EXPECT_EQ(std::get<EdgeRecord>(plan.ops[6]).id, stored);
  EXPECT_EQ(std::get<EdgeRecord>(plan.ops[6]).valid_to, 300);
  // The node delete also takes the patch's own new edge, which no stored
  // adjacency knows; the explicitly deleted edge is deleted once.
  auto dels = deleted_edges(plan);
  EXPECT_EQ(dels, (std::vector<EdgeId>{both_ways, stored, next_edge}));

  ASSERT_TRUE(w.write(req::GraphPatch{p}));
  EXPECT_FALSE(w.node(b));
  EXPECT_EQ(w.node(a)->weight, 4.0f);
  EXPECT_FALSE(w.edge(stored));
  EXPECT_TRUE(w.degree(a).is_zero());
}

TEST(WritePatchPlan, FailureWritesNothing) {
  WriteRuntime w;
  GraphPatchInput p;
  p.node_upserts = {node_in({"A"}, "a"), node_in({}, "bad")};
  p.edge_upserts = {edge_in(1, 2, "R")};
  EXPECT_EQ(w.error_of(req::GraphPatch{p}),
            "invalid operation: node label set must contain at least one label");
  EXPECT_FALSE(w.node_label("A"));
  EXPECT_EQ(w.ids().next_node_id, 1u);
  EXPECT_EQ(w.ids().last_applied_seq, w.ids().shared_applied_seq);
}

TEST(WritePrunePlan, SelectsByWeightAgeAndLabel) {
  WriteRuntime w;
  NodeId light = w.upsert(node_in({"A"}, "light", 0.25f));
  NodeId edge_weight = w.upsert(node_in({"B"}, "half", 0.5f));
  NodeId heavy = w.upsert(node_in({"A"}, "heavy", 0.75f));
  EdgeId shared = w.connect(edge_in(light, edge_weight, "R"));
  EdgeId kept = w.connect(edge_in(heavy, heavy, "R"));

  auto only_a = w.plan(req::Prune{std::nullopt, 0.5f, "A"});
  EXPECT_EQ(std::get<reply::Prune>(only_a.reply).result, (PruneResult{1, 1}));

  auto pruned = w.ok<reply::Prune>(req::Prune{std::nullopt, 0.5f, std::nullopt});
  // The edge between the two selected nodes counts once.
  EXPECT_EQ(pruned.result, (PruneResult{2, 1}));
  EXPECT_FALSE(w.node(light));
  EXPECT_FALSE(w.node(edge_weight));
  EXPECT_FALSE(w.edge(shared));
  EXPECT_TRUE(w.node(heavy));
  EXPECT_TRUE(w.edge(kept));

  // A label nobody carries: zero counts, and the label is registered.
  EXPECT_EQ(w.ok<reply::Prune>(req::Prune{std::nullopt, 1.0f, "Nobody"}).result, (PruneResult{0, 0}));
  EXPECT_TRUE(w.node_label("Nobody"));

  // Age: strictly older than now - max_age_ms by updated_at.
  // The margins on both sides are wide, so a loaded machine cannot move a
  // node across the cut.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
  NodeId young = w.upsert(node_in({"A"}, "young"));
  EXPECT_EQ(w.ok<reply::Prune>(req::Prune{1500, std::nullopt, std::nullopt}).result, (PruneResult{1, 1}));
  EXPECT_FALSE(w.node(heavy));
  EXPECT_TRUE(w.node(young));
  EXPECT_EQ(w.ok<reply::Prune>(req::Prune{INT64_MAX, std::nullopt, std::nullopt}).result,
            (PruneResult{0, 0}));
}

TEST(WritePrunePlan, RuleIsValidatedFirst) {
  WriteRuntime w;
  auto error = [&](std::optional<int64_t> age, std::optional<float> weight,
                   std::optional<std::string> label) {
    req::Prune p;
    p.max_age_ms = age;
    p.max_weight = weight;
    p.label = std::move(label);
    return w.error_of(p);
  };
  EXPECT_EQ(error(std::nullopt, std::nullopt, std::nullopt),
            "invalid operation: Prune policy must set at least max_age_ms or max_weight");
  EXPECT_EQ(error(0, std::nullopt, std::nullopt), "invalid operation: max_age_ms must be positive");
  EXPECT_EQ(error(std::nullopt, -0.5f, std::nullopt),
            "invalid operation: max_weight must be non-negative and not NaN");
  EXPECT_EQ(error(std::nullopt, std::nanf(""), std::nullopt),
            "invalid operation: max_weight must be non-negative and not NaN");
  // The label name is checked before the limits.
  EXPECT_EQ(error(std::nullopt, std::nullopt, ""),
            "invalid operation: label token name must not be empty");
}

}  // namespace write_patch_plan_test
}  // namespace velstrand
