// The edge executor on hand-built plans over memtable views: streamed
// intersections and unions, the id window, fallbacks of trees that cannot
// be streamed or bounded, verification of endpoints, and the page cut.
#include "query/exec/ids/edge_exec.h"

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include "source_list_fixture.h"

namespace velstrand::query {
namespace edge_exec_test {

using namespace velstrand::testing;
using SK = EdgeLegalSourceKind;
using Tag = EdgeAnchorTag;
using Kind = EdgePlanNode::Kind;

EdgePlanNode source(SK kind, Tag tag, std::optional<uint64_t> count) {
  EdgeLegalSource s;
  s.kind = kind;
  s.anchor.tag = tag;
  s.estimate = EdgeCandidateEstimate{count, 0, 0, 0, 0, 0};
  return EdgePlanNode::of_source(std::move(s));
}
EdgePlanNode label_leaf(LabelId label) {
  EdgePlanNode n = source(SK::EdgeLabelIndex, Tag::Label, 20);
  n.source.anchor.label = label;
  return n;
}
EdgePlanNode ids_leaf(std::vector<EdgeId> ids) {
  EdgePlanNode n = source(SK::ExplicitEdgeIds, Tag::Ids, ids.size());
  n.source.anchor.ids = std::make_shared<const std::vector<EdgeId>>(std::move(ids));
  return n;
}
EdgePlanNode from_leaf(std::vector<NodeId> nodes) {
  EdgePlanNode n = source(SK::FromEndpointAdjacency, Tag::FromEndpoints, 10);
  n.source.anchor.nodes = std::make_shared<const std::vector<NodeId>>(std::move(nodes));
  return n;
}
EdgePlanNode compound_leaf() { return source(SK::CompoundEqualityIndex, Tag::CompoundEquality, 3); }
EdgePlanNode node_of(Kind k, std::vector<EdgePlanNode> in) {
  return EdgePlanNode::composite(k, std::move(in), CompositionMode::Streamed);
}

// Nodes 1..5 (node 5 deleted); edges 1..20 from id % 4 + 1 to id % 5 + 1,
// odd ids KNOWS, even WORKS_AT.
struct Fixture {
  SourcesBuilder b;
  Fixture() {
    auto w = b.write_active();
    for (NodeId n = 1; n <= 5; ++n) w.put(make_node(n, {kPerson}, fmt::format("k{}", n), 1));
    for (EdgeId id = 1; id <= 20; ++id) w.put(make_edge(id, id % 4 + 1, id % 5 + 1, id % 2 ? kKnows : kWorksAt, 10));
    w.del_node(5);
  }
  std::vector<EdgeId> run(const NormalizedEdgeQuery& q, EdgeQueryPlan plan, std::optional<EdgeId>* next = nullptr) {
    ReadView view = b.view();
    auto page = open_edge_query_stream(view, q, std::move(plan), std::nullopt);
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message());
    std::vector<EdgeId> out;
    if (!page) return out;
    for (const auto& r : page->rows) out.push_back(r.id);
    if (next) *next = page->next_after;
    return out;
  }
};

// The brute answer: live endpoints (node 5 is gone), then `keep`.
template <typename Fn>
std::vector<EdgeId> expect_ids(Fn keep) {
  std::vector<EdgeId> out;
  for (EdgeId id = 1; id <= 20; ++id) {
    if (id % 4 + 1 == 5 || id % 5 + 1 == 5) continue;
    if (keep(id)) out.push_back(id);
  }
  return out;
}

TEST(EdgeExecution, StreamedIntersectionsLeapfrog) {
  Fixture f;
  NormalizedEdgeQuery q;
  q.label_id = kKnows;
  q.from_ids = {2};
  EdgeQueryPlan plan;
  plan.streamed = true;
  plan.root = node_of(Kind::Intersect, {label_leaf(kKnows), from_leaf({2})});
  EXPECT_EQ(f.run(q, plan), expect_ids([](EdgeId id) { return id % 2 == 1 && id % 4 + 1 == 2; }));

  // The window: after and the filter's top-level id range.
  q.after = 4;
  EdgeFilter range;
  range.kind = FilterKind::IdRange;
  range.id_upper = 17;
  range.upper_inclusive = false;
  q.filter = range;
  EXPECT_EQ(f.run(q, plan), expect_ids([](EdgeId id) { return id % 2 == 1 && id % 4 + 1 == 2 && id > 4 && id < 17; }));
  range.id_upper = 0;
  q.filter = range;
  EXPECT_TRUE(f.run(q, plan).empty());
  q.filter = EdgeFilter::always(true);
  q.after = std::numeric_limits<uint64_t>::max();
  EXPECT_TRUE(f.run(q, plan).empty());
}

TEST(EdgeExecution, StreamedUnionsAndPaging) {
  Fixture f;
  NormalizedEdgeQuery q;
  q.from_ids = {1, 3};
  q.limit = 2;
  EdgeQueryPlan plan;
  plan.streamed = true;
  plan.root = node_of(Kind::Union, {from_leaf({1}), from_leaf({3})});
  std::vector<EdgeId> want = expect_ids([](EdgeId id) { return id % 4 + 1 == 1 || id % 4 + 1 == 3; });
  std::vector<EdgeId> all;
  std::optional<EdgeId> next;
  do {
    q.after = next;
    std::vector<EdgeId> page = f.run(q, plan, &next);
    ASSERT_LE(page.size(), 2u);
    if (next) {
      ASSERT_FALSE(page.empty());
      EXPECT_EQ(*next, page.back());
    }
    all.insert(all.end(), page.begin(), page.end());
  } while (next);
  EXPECT_EQ(all, want);
}

TEST(EdgeExecution, UnstreamableTreesFallBack) {
  Fixture f;
  NormalizedEdgeQuery q;
  q.label_id = kWorksAt;
  EdgeQueryPlan plan;
  plan.streamed = true;
  // A compound leaf under a streamed Intersect: the whole plan falls back to the basic source.
  plan.root = node_of(Kind::Intersect, {label_leaf(kWorksAt), compound_leaf()});
  plan.best_basic_source = label_leaf(kWorksAt).source;
  std::vector<EdgeId> want = expect_ids([](EdgeId id) { return id % 2 == 0; });
  EXPECT_EQ(f.run(q, plan), want);
  // Without a basic source the query's universe (its label) answers.
  plan.best_basic_source.reset();
  EXPECT_EQ(f.run(q, plan), want);
  // A materialized Intersect with an empty child is empty at once.
  plan.streamed = false;
  plan.root = node_of(Kind::Intersect, {ids_leaf({}), label_leaf(kWorksAt)});
  EXPECT_TRUE(f.run(q, plan).empty());
  // No universe at all: the query is refused rather than scanned.
  NormalizedEdgeQuery bare;
  plan.root = compound_leaf();
  ReadView view = f.b.view();
  auto page = open_edge_query_stream(view, bare, plan, std::nullopt);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(),
            "edge query requires label, ids, from_ids, to_ids, endpoint_ids, or allow_full_scan");
}

TEST(EdgeExecution, VerificationChecksEveryList) {
  Fixture f;
  NormalizedEdgeQuery q;
  q.ids = {1, 2, 3, 4, 6, 7, 8, 20, 99};
  q.endpoint_ids = {3};
  q.to_ids = {3, 4};
  EdgeQueryPlan plan;
  plan.root = ids_leaf(q.ids);
  auto in_ids = [&](EdgeId id) { return std::binary_search(q.ids.begin(), q.ids.end(), id); };
  EXPECT_EQ(f.run(q, plan), expect_ids([&](EdgeId id) {
              NodeId from = id % 4 + 1, to = id % 5 + 1;
              return in_ids(id) && (from == 3 || to == 3) && (to == 3 || to == 4);
            }));
}

}  // namespace edge_exec_test
}  // namespace velstrand::query
