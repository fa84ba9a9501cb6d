// Compound index leaves of node plans: their counts from the memtables, the
// planner statistics and the sidecar probes, the coverage explain shows,
// the grades, and the answers read at execution. One database of 300 nodes
// with a compound equality index on (a, b), over two segments and the
// memtable; views with the statistics taken away or cut back show the
// probe paths.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/indexes/index_build_worker.h"
#include "engine/indexes/index_statements.h"
#include "query/exec/ids/node_exec.h"
#include "query/plan/node_planner.h"
#include "query/node_query_test_util.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace node_compound_test {

using testing::TempDir;
using K = FilterKind;
using node_query_test_util::eq;
using node_query_test_util::op;
using node_query_test_util::settle;

constexpr std::string_view kNote = "compound planner stats coverage incomplete; conservative fallback estimate included";

NodeFilter in(std::string key, std::vector<int64_t> vs) {
  NodeFilter f;
  f.kind = K::PropertyIn;
  f.key = std::move(key);
  for (int64_t v : vs) f.values.push_back(PropValue::int64(v));
  return f;
}

struct Fixture {
  TempDir dir;
  EngineHandle db;
  std::vector<NodeId> ids;
  uint64_t index_id = 0;

  // Nodes i in [from, to): a = i % 4, b = i % 10.
  void write(int from, int to) {
    std::vector<NodeInput> batch;
    for (int i = from; i < to; ++i) {
      NodeInput n;
      n.labels.push_back("P");
      n.key = fmt::format("k{}", i);
      n.props.emplace("a", PropValue::int64(i % 4));
      n.props.emplace("b", PropValue::int64(i % 10));
      batch.push_back(std::move(n));
    }
    const std::vector<NodeId> made = batch_upsert_nodes(*db, std::move(batch)).value();
    ids.insert(ids.end(), made.begin(), made.end());
  }

  explicit Fixture(int segments) {
    db = node_query_test_util::open_unattended_engine(dir.path());
    PropertyIndexSpec spec{{SecondaryIndexFieldManifest::property("a"), SecondaryIndexFieldManifest::property("b")},
                           SecondaryIndexKind::Equality};
    index_id = ensure_node_property_index(*db, "P", spec).value().index_id;
    // Ready before the first flush, so every segment's statistics know it.
    settle(*db);
    for (int s = 0; s < segments; ++s) {
      write(s * 100, (s + 1) * 100);
      EXPECT_TRUE(flush_database(*db));
    }
    settle(*db);
    if (segments > 0) wait_covered(static_cast<size_t>(segments));
  }

  // Until the statistics cover the index in every segment (the build
  // worker refreshes them after a flush).
  void wait_covered(size_t segments) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      ReadGuard guard = begin_read(*db).value();
      const auto& stats = guard.view().sources->published->planner_stats->compound_index_stats;
      auto it = stats.find(index_id);
      if (it != stats.end() && it->second.coverage.covered_segments.size() == segments &&
          it->second.coverage.unknown_segments.empty() && it->second.coverage.uncovered_segments.empty()) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "statistics never covered the index";
  }
};

// The view with its planner statistics replaced by `edit`'s result.
ReadView with_stats(const ReadView& view,
                    const std::function<std::shared_ptr<const PlannerStatsSnapshot>(const PlannerStatsSnapshot&)>& edit) {
  auto published = std::make_shared<PublishedReadSources>(*view.sources->published);
  published->planner_stats = edit(*published->planner_stats);
  auto sources = std::make_shared<SourceList>(*view.sources);
  sources->published = std::move(published);
  ReadView out = view;
  out.sources = std::move(sources);
  return out;
}

struct Planned {
  NodeQueryPlan plan;
  std::vector<NodeId> ids;
};

Planned plan_and_run(const ReadView& view, NodeFilter filter) {
  NodeQuery request;
  request.label_filter = NodeLabelFilter{{"P"}, NodeLabelFilterMode::All};
  request.filter = std::move(filter);
  NormalizedNodeQuery q = normalize_node_query(view, request).value();
  Planned out;
  out.plan = plan_node_query(view, q).value();
  out.ids = open_node_query_stream(view, q, out.plan, false).value().ids;
  return out;
}

// The compound leaf at the root.
const NodePlanLeaf& compound_leaf(const NodeQueryPlan& plan) {
  EXPECT_EQ(plan.root.kind, NodePlanNode::Kind::Leaf);
  EXPECT_NE(plan.root.leaf.compound, nullptr);
  return plan.root.leaf;
}

// a = 1 and b in [3, 5]: i % 4 == 1 and i % 10 in {3, 5}, 10 per 100 nodes.
NodeFilter ab_query() { return op(K::And, {eq("a", 1), in("b", {3, 5})}); }

std::vector<NodeId> ab_answer(const Fixture& fx) {
  std::vector<NodeId> out;
  for (size_t i = 0; i < fx.ids.size(); ++i) {
    if (i % 4 == 1 && (i % 10 == 3 || i % 10 == 5)) out.push_back(fx.ids[i]);
  }
  return out;
}

TEST(NodeCompound, CoverageAndGradesFollowTheStatisticsAndProbes) {
  Fixture fx(2);
  const std::vector<NodeId> want = ab_answer(fx);
  ASSERT_EQ(want.size(), 20u);
  ReadGuard guard = begin_read(*fx.db).value();
  const ReadView& view = guard.view();
  ASSERT_TRUE(view.sources->published->planner_stats->compound_index_stats.contains(fx.index_id));

  struct Case {
    const char* name;
    ReadView view;
    const char* coverage;
    bool note;
    CandidateEstimate estimate;
  };
  std::vector<Case> cases;
  // Statistics for both segments, nothing in the memtable: graded as the
  // merged statistics' own staleness (two segments, so not exact).
  cases.push_back({"complete", view, "complete", false,
                   {20, false, view.sources->published->planner_stats->worst_segment_grade, 2, 1}});
  // No entry for the index: every segment's sidecar is probed.
  cases.push_back({"fallback",
                   with_stats(view, [](const PlannerStatsSnapshot&) { return std::make_shared<PlannerStatsSnapshot>(); }),
                   "fallback", true, {20, false, 3, 3, 2}});
  // The entry covers one segment; the other is probed on top of the
  // statistics' estimate.
  cases.push_back({"partial",
                   with_stats(view,
                              [&](const PlannerStatsSnapshot& s) {
                                auto out = std::make_shared<PlannerStatsSnapshot>(s);
                                SegmentCoverage& c = out->compound_index_stats.at(fx.index_id).coverage;
                                c.uncovered_segments.push_back(c.covered_segments.back());
                                c.covered_segments.pop_back();
                                return out;
                              }),
                   "partial", true, {std::nullopt, false, 3, 3, 2}});
  for (const Case& c : cases) {
    Planned r = plan_and_run(c.view, ab_query());
    const NodePlanLeaf& leaf = compound_leaf(r.plan);
    const CompoundIndexPlanDetails& d = *leaf.compound;
    EXPECT_EQ(d.coverage, c.coverage) << c.name;
    EXPECT_EQ(d.fallback_reason.has_value(), c.note) << c.name;
    if (c.note) {
      EXPECT_EQ(*d.fallback_reason, kNote) << c.name;
    }
    EXPECT_EQ((std::tuple{d.matched_prefix_len, d.in_expansions, d.residual_predicates}), (std::tuple{2u, 2u, 0u}))
        << c.name;
    EXPECT_EQ(d.estimated_candidates, leaf.estimate.count) << c.name;
    if (c.estimate.count) {
      EXPECT_EQ(leaf.estimate, c.estimate) << c.name;
    } else {
      // Statistics plus a probe count the probed segment twice: an
      // over-estimate, never less than the answer.
      EXPECT_GE(*leaf.estimate.count, 20u) << c.name;
      EXPECT_EQ((std::tuple{leaf.estimate.staleness, leaf.estimate.estimate_kind, leaf.estimate.confidence}),
                (std::tuple{c.estimate.staleness, c.estimate.estimate_kind, c.estimate.confidence}))
          << c.name;
    }
    EXPECT_EQ(r.ids, want) << c.name;
  }
}

TEST(NodeCompound, OneCleanSegmentIsExactAndMemtableWritesDowngrade) {
  Fixture fx(1);
  {
    ReadGuard guard = begin_read(*fx.db).value();
    Planned r = plan_and_run(guard.view(), ab_query());
    const NodePlanLeaf& leaf = compound_leaf(r.plan);
    EXPECT_EQ(leaf.compound->coverage, "complete");
    EXPECT_EQ(leaf.estimate, (CandidateEstimate{10, false, 0, 1, 0}));
    EXPECT_EQ(r.ids, ab_answer(fx));
  }
  // Newer writes and a delete in the memtable: counted from its postings on
  // top of the statistics; the deleted node is dropped at execution.
  fx.write(100, 140);
  ASSERT_TRUE(delete_node(*fx.db, fx.ids[13]));
  std::vector<NodeId> want = ab_answer(fx);
  std::erase(want, fx.ids[13]);
  ReadGuard guard = begin_read(*fx.db).value();
  Planned r = plan_and_run(guard.view(), ab_query());
  const NodePlanLeaf& leaf = compound_leaf(r.plan);
  EXPECT_EQ(leaf.compound->coverage, "complete");
  EXPECT_EQ(leaf.estimate, (CandidateEstimate{14, false, 1, 2, 2}));
  EXPECT_EQ(r.ids, want);
}

TEST(NodeCompound, MemtableOnlyCountsItsPostings) {
  Fixture fx(0);
  fx.write(0, 100);
  ReadGuard guard = begin_read(*fx.db).value();
  Planned r = plan_and_run(guard.view(), ab_query());
  const NodePlanLeaf& leaf = compound_leaf(r.plan);
  EXPECT_EQ(leaf.compound->coverage, "memtable-only");
  EXPECT_FALSE(leaf.compound->fallback_reason.has_value());
  EXPECT_EQ(leaf.estimate, (CandidateEstimate{10, false, 3, 3, 2}));
  EXPECT_EQ(r.ids, ab_answer(fx));
}

TEST(NodeCompound, CountsFilterPredicates) {
  NodeFilter one = eq("a", 1);
  struct Case {
    const char* name;
    NodeFilter filter;
    uint64_t count;
  };
  std::vector<Case> cases = {
      {"not over an and of three", op(K::Not, {op(K::And, {one, one, one})}), 3},
      {"not over one predicate", op(K::Not, {one}), 1},
      {"or without children", op(K::Or, {}), 0},
      {"not over not over an or of two", op(K::Not, {op(K::Not, {op(K::Or, {one, one})})}), 2},
      {"and of an or and a predicate", op(K::And, {op(K::Or, {one, one}), one}), 3},
  };
  for (const Case& c : cases) EXPECT_EQ(count_filter_predicates(c.filter), c.count) << c.name;
}

}  // namespace node_compound_test
}  // namespace velstrand::query
