/*
 * Checks what edge upserts and invalidations do to ids, validity times, weights and props, and
 * which errors they give. Some tests inspect the planned operations and reply, others write
 * through a WriteRuntime and read the edge back. The edge_uniqueness option decides whether a
 * repeated from, to and label triple reuses the stored edge.
 */
#include <gtest/gtest.h>

#include <thread>

#include "write_fixture.h"

namespace velstrand {
namespace write_edge_plan_test {

using testing::edge_in;
using testing::node_in;
using testing::WriteRuntime;

DbOptions unique_edges() {
  DbOptions o = testing::immediate_options();
  o.edge_uniqueness = true;
  return o;
}

TEST(WriteEdgePlan, IdentityFollowsEdgeUniqueness) {
  {
    // Without uniqueness the same triple gives a second edge with its own id.
    WriteRuntime w;
    EdgeId a = w.connect(edge_in(1, 2, "R"));
    EXPECT_NE(w.connect(edge_in(1, 2, "R")), a);
  }
  WriteRuntime w(unique_edges());
  EdgeInput first = edge_in(1, 2, "R", 1.0f);
  // Props, an end of validity and a weight are set so that the second upsert has something to
  // replace.
  first.props["x"] = PropValue::int64(1);
  first.valid_to = 500;
  EdgeId a = w.connect(first);
  auto before = w.edge(a);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->valid_from, before->created_at);
  // Lets the clock move on, since updated_at is later expected to be strictly greater.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));

  // Omitted validity fields reopen the edge from its creation on.
  EXPECT_EQ(w.connect(edge_in(1, 2, "R", 3.0f)), a);
  auto after = w.edge(a);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->created_at, before->created_at);
  EXPECT_GT(after->updated_at, before->updated_at);
  EXPECT_EQ(after->valid_from, before->created_at);
  EXPECT_EQ(after->valid_to, kValidToOpenEnded);
  EXPECT_EQ(after->weight, 3.0f);
  // Props are replaced as a whole, not merged: x is gone because the second upsert had none.
  EXPECT_TRUE(after->props.empty());

  // Another label or direction is another triple.
  EXPECT_NE(w.connect(edge_in(2, 1, "R")), a);
  EXPECT_NE(w.connect(edge_in(1, 2, "S")), a);
  // Edges between node ids that do not exist are planned like any other.
  EXPECT_NE(w.connect(edge_in(777, 778, "R")), 0u);
}

TEST(WriteEdgePlan, BatchResolvesLabelsAndTriplesOnce) {
  WriteRuntime w;
  std::vector<EdgeInput> edges;
  for (NodeId i = 0; i < 1000; ++i) edges.push_back(edge_in(i, i + 1, "Fresh"));
  auto plan = w.plan(req::BatchUpsertEdges{edges});
  // One operation for the shared new label, then 1000 edge records; the label comes before the
  // records that use it.
  ASSERT_EQ(plan.ops.size(), 1001u);
  EXPECT_TRUE(plan.labels_allocated);
  EXPECT_TRUE(std::holds_alternative<WalEnsureEdgeLabel>(plan.ops[0]));
  for (size_t i = 1; i < plan.ops.size(); ++i) ASSERT_TRUE(std::holds_alternative<EdgeRecord>(plan.ops[i]));

  WriteRuntime u(unique_edges());
  EdgeId stored = u.connect(edge_in(5, 6, "R"));
  EdgeId before = u.ids().next_edge_id;
  // The first and third edges share a new triple and the second is already stored, so the batch
  // takes one new id and the last weight, 9, wins.
  auto ids = u.ok<reply::IdsReply>(req::BatchUpsertEdges{
                   {edge_in(1, 2, "R"), edge_in(5, 6, "R"), edge_in(1, 2, "R", 9.0f)}})
                 .ids;
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], ids[2]);
  EXPECT_EQ(ids[1], stored);
  EXPECT_EQ(u.ids().next_edge_id, before + 1);
  EXPECT_EQ(u.edge(ids[0])->weight, 9.0f);

  auto empty = u.plan(req::BatchUpsertEdges{});
  EXPECT_TRUE(empty.ops.empty());
  EXPECT_TRUE(std::get<reply::IdsReply>(empty.reply).ids.empty());
}

TEST(WriteEdgePlan, LabelAndCounterFailures) {
  WriteRuntime w;
  EXPECT_EQ(w.error_of(req::UpsertEdge{edge_in(1, 2, "")}),
            "invalid operation: label token name must not be empty");
  // The literal is split because \x01 followed by "ad" would read those letters as more hex
  // digits. One bad label fails the batch although its first edge is valid.
  EXPECT_EQ(w.error_of(req::BatchUpsertEdges{{edge_in(1, 2, "R"), edge_in(1, 2, std::string("b\x01") + "ad")}}),
            "invalid operation: label token name must not contain ASCII control characters or NUL");
  w.set_next_edge_id(UINT64_MAX);
  EXPECT_EQ(w.error_of(req::UpsertEdge{edge_in(1, 2, "R")}),
            "invalid operation: edge id counter overflow");
  EXPECT_EQ(w.error_of(req::BatchUpsertEdges{{edge_in(1, 2, "R")}}),
            "invalid operation: edge id counter overflow");
}

TEST(WriteEdgePlan, InvalidateEdge) {
  WriteRuntime w;
  // An unknown id is no error: the reply holds no edge and nothing is planned.
  auto missing = w.plan(req::InvalidateEdge{99, 10});
  EXPECT_FALSE(std::get<reply::OptionalEdge>(missing.reply).edge);
  EXPECT_TRUE(missing.ops.empty());

  EdgeInput in = edge_in(1, 2, "R");
  in.valid_from = 1000;
  EdgeId e = w.connect(in);
  auto stored = w.edge(e);
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // A valid_to before valid_from is taken as given.
  auto r = w.ok<reply::OptionalEdge>(req::InvalidateEdge{e, 10});
  ASSERT_TRUE(r.edge);
  EXPECT_EQ(r.edge->valid_to, 10);
  auto now = w.edge(e);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->valid_to, 10);
  // Besides valid_to, updated_at moves; the start of validity and the creation time stay.
  EXPECT_EQ(now->valid_from, 1000);
  EXPECT_EQ(now->created_at, stored->created_at);
  EXPECT_GT(now->updated_at, stored->updated_at);

  // A deleted edge then answers like an id that was never stored.
  ASSERT_TRUE(w.write(req::DeleteEdge{e}));
  EXPECT_FALSE(w.ok<reply::OptionalEdge>(req::InvalidateEdge{e, 20}).edge);
}

}  // namespace write_edge_plan_test
}  // namespace velstrand
