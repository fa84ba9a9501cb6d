// Pipelines with Match stages through run_graph_pipeline over a graph whose
// nodes and edges live in a segment, a second segment with deletes and the
// memtable (and, in the second run, a reopen): a first Match grouped by
// its start node, a second Match seeded by the first's rows, an optional
// Match keeping unmatched rows with a Null, and a plain Match + RETURN on
// the delegated route agreeing with the same rows run natively. Pages of
// both routes visit every row once; a cursor of one route is refused by the
// other.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include <fmt/format.h>

#include "engine/engine.h"
#include "query/exec/graph_value_text.h"
#include "query/exec/stages/pipeline_delegate.h"
#include "query/exec/stages/pipeline_run.h"
#include "query/explain/pipeline_static_explain.h"
#include "query/node_query_test_util.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace pipeline_match_test {

using E = GraphExpr;
using F = GraphAggregateFunction;

// Nodes k0..k9 with edges i -> i+1 and i -> i+3 (mod 10), labelled K; a
// second segment deletes node k4 and edge 7 -> 8; the memtable adds 2 -> 9
// and deletes 0 -> 1.
struct Fixture {
  // Outlives db through the order of the members, and its path serves both the first open and the
  // reopen.
  testing::TempDir dir;
  EngineHandle db;
  // Maps the number in a node's key to its id and still holds k4 after its delete; the set below
  // is what drops it.
  std::map<int64_t, NodeId> ids;
  std::set<NodeId> nodes;
  // Holds edges that were not deleted themselves, even when an end node is gone, so tests should
  // read visible_edges() instead.
  std::map<EdgeId, std::pair<NodeId, NodeId>> edges;

  explicit Fixture(bool reopen) {
    db = node_query_test_util::open_unattended_engine(dir.path());
    for (int64_t i = 0; i < 10; ++i) {
      NodeInput n;
      n.labels = {"P"};
      n.key = "k" + std::to_string(i);
      // The age is not stored in the model. Tests work it out again as i % 4, so a change here
      // must be made there as well.
      n.props.emplace("age", PropValue::int64(i % 4));
      ids[i] = upsert_node(*db, std::move(n)).value();
      nodes.insert(ids[i]);
    }
    // Edges are deleted by id, so the ids are kept under their end numbers until the deletes
    // below.
    std::map<std::pair<int64_t, int64_t>, EdgeId> by_ends;
    for (int64_t i = 0; i < 10; ++i) {
      // The ends wrap round, so i = 9 gives 9 -> 0 and 9 -> 2. The loop writes 20 edges.
      for (int64_t d : {1, 3}) by_ends[{i, (i + d) % 10}] = edge(i, (i + d) % 10);
    }
    EXPECT_TRUE(flush_database(*db));
    // Hides the edges 1 -> 4, 3 -> 4, 4 -> 5 and 4 -> 7 without any delete of the edges
    // themselves.
    EXPECT_TRUE(delete_node(*db, ids[4]));
    nodes.erase(ids[4]);
    remove_edge(by_ends[{7, 8}]);
    EXPECT_TRUE(flush_database(*db));
    // This edge and the delete after it follow the last flush, so queries must combine them with
    // what the two flushes wrote.
    edge(2, 9);
    remove_edge(by_ends[{0, 1}]);
    if (reopen) {
      EXPECT_TRUE(close_database(*db, false));
      db = node_query_test_util::open_unattended_engine(dir.path());
    }
  }
  EdgeId edge(int64_t a, int64_t b) {
    EdgeInput e;
    e.from_id = ids[a];
    e.to_id = ids[b];
    e.label = "K";
    const EdgeId id = upsert_edge(*db, std::move(e)).value();
    edges[id] = {ids[a], ids[b]};
    return id;
  }
  void remove_edge(EdgeId id) {
    EXPECT_TRUE(delete_edge(*db, id));
    edges.erase(id);
  }
  // The visible edges: both ends visible.
  std::vector<std::pair<NodeId, NodeId>> visible_edges() const {
    std::vector<std::pair<NodeId, NodeId>> out;
    for (const auto& [id, e] : edges) {
      // Of the 19 edges left in the map after the constructor, the four that touch k4 are dropped
      // here, leaving 15. The result is in edge id order.
      if (nodes.contains(e.first) && nodes.contains(e.second)) out.push_back(e);
    }
    return out;
  }
};

GraphNodePattern node(std::string alias) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  n.label_filter = NodeLabelFilter{{"P"}, NodeLabelFilterMode::Any};
  return n;
}
// The pattern runs from the first alias to the second, so swapping the arguments matches the
// incoming edges of a node instead.
GraphPatternPiece edge(std::string from, std::string to) {
  return GraphEdgePattern{std::nullopt, std::move(from), std::move(to), EdgeDirection::Outgoing, {"K"}, std::nullopt};
}
// With no pieces the stage is a plain node scan, which several tests use to produce one row per
// visible node.
GraphPipelineStage match(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces, bool optional = false) {
  GraphPipelineMatchStage m;
  m.nodes = std::move(nodes);
  m.pieces = std::move(pieces);
  m.optional = optional;
  return GraphPipelineStage{std::move(m)};
}
GraphProjectItem item(E e, std::optional<std::string> alias = std::nullopt) {
  return GraphProjectItem{std::move(e), std::move(alias), GraphItemProjection::auto_mode()};
}
GraphPipelineStage project(GraphProjectKind kind, std::vector<GraphProjectItem> items) {
  GraphProjectStage p;
  p.kind = kind;
  p.items = GraphReturn::of_items(std::move(items));
  return GraphPipelineStage{std::move(p)};
}
GraphPipelineQuery pipeline(std::vector<GraphPipelineStage> stages) {
  GraphPipelineQuery q;
  q.stages = std::move(stages);
  q.page.limit = 1000;
  // The patterns built here give labels but no id or key to start from, so the queries have to
  // permit a full scan.
  q.options.allow_full_scan = true;
  return q;
}

class PipelineMatch : public ::testing::TestWithParam<bool> {
 protected:
  PipelineMatch() : f(GetParam()) {}

  // Hands back the whole Result, so that tests can check errors, stats and plans as well as rows.
  Result<GraphPipelineResult> run(const GraphPipelineQuery& q) { return run_graph_pipeline(*f.db, q); }

  std::vector<std::string> rows_of(const GraphPipelineQuery& q) {
    auto r = run(q);
    EXPECT_TRUE(r) << r.error().message();
    std::vector<std::string> out;
    if (!r) return out;
    for (const auto& row : r->rows) {
      std::string line;
      for (const GraphValue& c : row) line += (line.empty() ? "" : " | ") + graph_value_text::text(c);
      out.push_back(line);
    }
    return out;
  }

  // Takes the query by value: the limit and cursor set here stay out of the caller's copy. The
  // rows of successive pages are joined in the order they arrive.
  std::vector<std::string> pages_of(GraphPipelineQuery q, uint64_t limit) {
    q.page.limit = limit;
    std::vector<std::string> out;
    // Bounds the loop in case a cursor keeps coming back. The 15 edge rows at a limit of 1 need
    // far fewer than 200 rounds.
    for (int guard = 0; guard < 200; ++guard) {
      auto r = run(q);
      EXPECT_TRUE(r) << r.error().message();
      if (!r) return out;
      for (const auto& row : r->rows) {
        std::string line;
        for (const GraphValue& c : row) line += (line.empty() ? "" : " | ") + graph_value_text::text(c);
        out.push_back(line);
      }
      if (!r->next_cursor) return out;
      q.page.cursor = r->next_cursor;
    }
    return out;
  }

  // The text a node cell has under the automatic projection used by item(): the letter n and the
  // id, without properties.
  static std::string n(NodeId id) { return fmt::format("n{}", id); }

  Fixture f;
};

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_P(PipelineMatch, GroupedMatchEqualsTheModel) {
  const GraphPipelineQuery q = pipeline({match({node("a"), node("b")}, {edge("a", "b")}),
                                         project(GraphProjectKind::Return, {item(E::binding("a")),
                                                 item(E::aggregate(F::Count, false, E::binding("b")), "c"),
                                                 item(E::aggregate(F::Sum, false, E::property("b", "age")), "s")})});
  // The aggregates keep this query off the delegated route, so the grouping checked here is the
  // pipeline's own.
  EXPECT_FALSE(pipeline_delegates_to_graph_rows(q));
  std::map<NodeId, std::pair<uint64_t, int64_t>> model;
  for (const auto& [a, b] : f.visible_edges()) {
    auto& [c, s] = model[a];
    ++c;
    for (const auto& [i, id] : f.ids) {
      // Looks the end node up by id to recover its number and from that its age. For k2 the ends
      // are k3, k5 and k9 with ages 3, 1 and 1, so its row ends in 3u | 5.
      if (id == b) s += i % 4;
    }
  }
  std::vector<std::string> want;
  for (const auto& [a, cs] : model) want.push_back(n(a) + " | " + std::to_string(cs.first) + "u | " + std::to_string(cs.second));
  EXPECT_EQ(sorted(rows_of(q)), sorted(want));
}

TEST_P(PipelineMatch, SeededAndOptionalMatchesEqualTheModel) {
  // MATCH (a) WITH a MATCH (a)-[:K]->(b) RETURN a, b
  const GraphPipelineQuery seeded =
      pipeline({match({node("a")}, {}), project(GraphProjectKind::With, {item(E::binding("a"))}),
                match({node("a"), node("b")}, {edge("a", "b")}),
                project(GraphProjectKind::Return, {item(E::binding("a")), item(E::binding("b"))})});
  // One row per visible edge: each a carried over by the With stage seeds the second Match and
  // fans out to its own ends.
  std::vector<std::string> want;
  for (const auto& [a, b] : f.visible_edges()) want.push_back(fmt::format("{} | {}", n(a), n(b)));
  EXPECT_EQ(sorted(rows_of(seeded)), sorted(want));

  // MATCH (a) OPTIONAL MATCH (a)-[:K]->(b) RETURN a, b: a node without a
  // visible out-edge keeps one row with a Null b.
  const GraphPipelineQuery optional =
      pipeline({match({node("a")}, {}), match({node("a"), node("b")}, {edge("a", "b")}, true),
                project(GraphProjectKind::Return, {item(E::binding("a")), item(E::binding("b"))})});
  // want still holds the edge rows of the first query, which the optional Match must return too;
  // the loop below adds the Null rows for nodes outside this set.
  std::set<NodeId> with_edges;
  for (const auto& [a, b] : f.visible_edges()) with_edges.insert(a);
  for (NodeId a : f.nodes) {
    if (!with_edges.contains(a)) want.push_back(fmt::format("{} | null", n(a)));
  }
  EXPECT_EQ(sorted(rows_of(optional)), sorted(want));
}

TEST_P(PipelineMatch, AStageOfPartsSharingNoNodeIsTheirEdgeDistinctProduct) {
  // MATCH (a)-[:K]->(b), (c)-[:K]->(d) RETURN a, b, c, d
  GraphPipelineQuery q = pipeline({match({node("a"), node("b"), node("c"), node("d")}, {edge("a", "b"), edge("c", "d")}),
                                   project(GraphProjectKind::Return, {item(E::binding("a")), item(E::binding("b")),
                                                                      item(E::binding("c")), item(E::binding("d"))})});
  // A reference into the query itself, so the flags set through it apply to the runs below.
  auto& m = std::get<GraphPipelineMatchStage>(q.stages[0].v);
  m.distinct_edges = true;
  // Two edges without a common alias are refused until the stage is marked as a product of its
  // parts.
  auto refused = run(q);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "graph row required fixed patterns must be connected");
  m.product_of_parts = true;
  EXPECT_FALSE(pipeline_delegates_to_graph_rows(q));
  const std::vector<std::pair<NodeId, NodeId>> edges = f.visible_edges();
  std::vector<std::string> want;
  for (size_t i = 0; i < edges.size(); ++i) {
    for (size_t j = 0; j < edges.size(); ++j) {
      // Distinct edges means that one edge cannot fill both parts, while nodes may repeat between
      // them. With 15 visible edges this leaves 15 x 14 = 210 rows, well within the page limit of
      // 1000.
      if (i == j) continue;
      want.push_back(fmt::format("{} | {} | {} | {}", n(edges[i].first), n(edges[i].second), n(edges[j].first),
                                 n(edges[j].second)));
    }
  }
  EXPECT_EQ(sorted(rows_of(q)), sorted(want));
}

TEST_P(PipelineMatch, BothRoutesAgreeAndPageEveryRowOnce) {
  GraphPipelineQuery delegated = pipeline({match({node("a"), node("b")}, {edge("a", "b")}),
                                           project(GraphProjectKind::Return, {item(E::binding("a")), item(E::binding("b"))})});
  // The same match with a With stage that changes no rows; the extra stage is what takes the query
  // off the delegated route.
  GraphPipelineQuery native = pipeline({match({node("a"), node("b")}, {edge("a", "b")}),
                                        project(GraphProjectKind::With, {item(E::binding("a")), item(E::binding("b"))}),
                                        project(GraphProjectKind::Return, {item(E::binding("a")), item(E::binding("b"))})});
  ASSERT_TRUE(pipeline_delegates_to_graph_rows(delegated));
  ASSERT_FALSE(pipeline_delegates_to_graph_rows(native));
  const std::vector<std::string> d = rows_of(delegated);
  const std::vector<std::string> nat = rows_of(native);
  // The routes must return the same rows but may order them differently, so each route's pages are
  // compared with its own full run.
  EXPECT_EQ(sorted(d), sorted(nat));
  EXPECT_EQ(d.size(), f.visible_edges().size());
  // Of 15 rows, a limit of 1 gives single-row pages, 3 divides them evenly and 8 leaves a shorter
  // page of 7. The joined pages must equal the full run in order, which rules out skipped and
  // repeated rows.
  for (uint64_t limit : {1, 3, 8}) {
    EXPECT_EQ(pages_of(delegated, limit), d) << limit;
    EXPECT_EQ(pages_of(native, limit), nat) << limit;
  }
  // Delegated stats: one row entered, the pipeline-only counters zero.
  auto r = run(delegated);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->stats.rows_entered_pipeline, 1u);
  EXPECT_EQ(r->stats.groups, 0u);
  // A cursor of one route is refused by the other.
  delegated.page.limit = native.page.limit = 2;
  const std::optional<std::string> dc = run(delegated)->next_cursor;
  const std::optional<std::string> nc = run(native)->next_cursor;
  ASSERT_TRUE(dc && nc);
  // Each query gets the other's cursor, and both runs must fail on it rather than return rows from
  // a wrong position.
  delegated.page.cursor = nc;
  native.page.cursor = dc;
  EXPECT_EQ(run(delegated).error().message(), "graph pipeline cursor magic mismatch");
  EXPECT_EQ(run(native).error().message(), "graph pipeline cursor magic mismatch");
}

TEST_P(PipelineMatch, RowCapsOfBothRoutes) {
  const uint64_t edges = f.visible_edges().size();
  GraphPipelineQuery delegated = pipeline({match({node("a"), node("b")}, {edge("a", "b")}),
                                           project(GraphProjectKind::Return, {item(E::binding("a"))})});
  GraphPipelineQuery native = delegated;
  // Put between the Match and the Return, so the two queries differ in nothing but this stage.
  native.stages.insert(native.stages.begin() + 1, project(GraphProjectKind::With, {item(E::binding("a"))}));
  for (GraphPipelineQuery* q : {&delegated, &native}) {
    // The cap is inclusive: 15 rows pass under a cap of 15 and fail under 14.
    q->options.max_pipeline_rows = edges;
    EXPECT_TRUE(run(*q)) << run(*q).error().message();
    q->options.max_pipeline_rows = edges - 1;
    auto r = run(*q);
    ASSERT_FALSE(r);
    // Looks for one word common to both routes, since their full messages need not be the same.
    EXPECT_NE(r.error().message().find("exceeded"), std::string::npos) << r.error().message();
  }
}

// MATCH (a) WITH a WHERE EXISTS { body over a } RETURN a, for bodies of
// each route: a probe, the whole body, a Union, a LIMIT 0.
TEST_P(PipelineMatch, ExistsAnswersEqualTheModel) {
  // Wraps a body into a query that keeps the nodes for which it finds a row. The body sees the
  // outer a through the list of names given to the subquery.
  const auto with_exists = [](GraphPipelineQuery body) {
    GraphProjectStage with;
    with.kind = GraphProjectKind::With;
    with.items = GraphReturn::of_items({item(E::binding("a"))});
    with.where_ = E::exists(GraphSubqueryStage(std::move(body), {"a"}));
    return pipeline({match({node("a")}, {}), GraphPipelineStage{std::move(with)},
                     project(GraphProjectKind::Return, {item(E::binding("a"))})});
  };
  const auto age_of = [&](NodeId id) {
    for (const auto& [i, nid] : f.ids) {
      if (nid == id) return i % 4;
    }
    // Written as int64_t because the return statements of a lambda must agree on one type. The
    // value lies below the age filter, so an unknown id would not pass.
    return int64_t{-1};
  };
  // Nodes with an out-edge, with an out-edge to a node aged over 1, and with an in-edge. k7 and k8
  // are missing from the second set: k7 leads to k0 aged 0, and k8 to k9 and k1, both aged 1.
  std::set<NodeId> out_any, out_old, in_any;
  for (const auto& [a, b] : f.visible_edges()) {
    out_any.insert(a);
    in_any.insert(b);
    if (age_of(b) > 1) out_old.insert(a);
  }
  const auto texts = [](const std::set<NodeId>& ids) {
    std::vector<std::string> v;
    for (NodeId id : ids) v.push_back("n" + std::to_string(id));
    // Rows are compared as sorted text, where n10 comes before n2, so the numeric order of the set
    // has to be given up.
    std::sort(v.begin(), v.end());
    return v;
  };
  // The probe: a Match passed through.
  GraphPipelineQuery probe = pipeline({match({node("a"), node("b")}, {edge("a", "b")}),
                                       project(GraphProjectKind::Return, {item(E::binding("b"))})});
  auto r = run(with_exists(probe));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(sorted(rows_of(with_exists(probe))), texts(out_any));
  // The subquery is counted once for each row that reaches the With stage, here one per visible
  // node, or 9.
  EXPECT_EQ(r->stats.subquery_invocations, f.nodes.size());
  // The whole body: a filter after the Match.
  GraphProjectStage filtered;
  filtered.kind = GraphProjectKind::With;
  filtered.items = GraphReturn::of_items({item(E::binding("b"))});
  // The filter sits on a With after the Match, so finding an edge is not enough for an answer; the
  // row must also pass this test.
  filtered.where_ = E::binary(E::property("b", "age"), GraphBinaryOp::Gt, E::int64(1));
  GraphPipelineQuery full = pipeline({match({node("a"), node("b")}, {edge("a", "b")}), GraphPipelineStage{filtered},
                                      project(GraphProjectKind::Return, {item(E::binding("b"))})});
  EXPECT_EQ(sorted(rows_of(with_exists(full))), texts(out_old));
  // A Union: an out-edge or an in-edge.
  GraphPipelineQuery in = pipeline({match({node("a"), node("b")}, {edge("b", "a")}),
                                    project(GraphProjectKind::Return, {item(E::binding("b"))})});
  GraphUnionStage u;
  // The first branch rejects k7 and k8, but both have an in-edge, 6 -> 7 and 5 -> 8, so the second
  // branch lets them in.
  u.branches = {full, in};
  GraphPipelineQuery either;
  either.stages.push_back(GraphPipelineStage{std::move(u)});
  either.page.limit = 10;
  std::set<NodeId> old_or_in = out_old;
  old_or_in.insert(in_any.begin(), in_any.end());
  EXPECT_EQ(sorted(rows_of(with_exists(either))), texts(old_or_in));
  // LIMIT 0 finds nothing.
  GraphPipelineQuery none = probe;
  // Stage 1 is the Return of the copied probe. The probe itself keeps no limit and is used again
  // below.
  std::get<GraphProjectStage>(none.stages[1].v).limit = E::uint64(0);
  EXPECT_TRUE(rows_of(with_exists(none)).empty());
  // The budget: one answer per node.
  GraphPipelineQuery capped = with_exists(probe);
  // The budget is inclusive as well: 9 answers pass under 9, and a budget of 8 must fail with an
  // error rather than drop nodes.
  capped.options.max_subquery_invocations = f.nodes.size();
  EXPECT_TRUE(run(capped));
  capped.options.max_subquery_invocations = f.nodes.size() - 1;
  EXPECT_EQ(run(capped).error().message(),
            "graph pipeline EXISTS exceeded max_subquery_invocations " + std::to_string(f.nodes.size() - 1));
}

// MATCH (a)[-[:K]->(x) WITH a] OPTIONAL MATCH (a)-[:K]->(b) with the
// candidate filter b.age > 1, RETURN a, b: a seed keeps its passing
// candidates, else one row with a Null b; k equal seeds give k x m rows.
TEST_P(PipelineMatch, OptionalCandidateFilterEqualsTheModel) {
  const auto age_of = [&](NodeId id) {
    for (const auto& [i, nid] : f.ids) {
      if (nid == id) return i % 4;
    }
    return int64_t{-1};
  };
  std::map<NodeId, std::vector<NodeId>> passing;
  std::map<NodeId, uint64_t> out_degree;
  for (const auto& [a, b] : f.visible_edges()) {
    ++out_degree[a];
    // Nodes without a passing end get no entry here. k7 and k8 are such nodes, although both have
    // out-edges.
    if (age_of(b) > 1) passing[a].push_back(b);
  }
  // The first round seeds the optional Match with distinct nodes, the second with repeated ones.
  for (bool duplicated : {false, true}) {
    GraphPipelineMatchStage opt;
    opt.nodes = {node("a"), node("b")};
    opt.pieces = {edge("a", "b")};
    opt.optional = true;
    // Applied to candidates before the choice of a Null row. A filter placed after the stage would
    // remove k7 altogether, whereas here its one candidate fails and k7 stays with a Null b.
    opt.optional_candidate_where = E::binary(E::property("b", "age"), GraphBinaryOp::Gt, E::int64(1));
    std::vector<GraphPipelineStage> stages;
    if (duplicated) {
      stages.push_back(match({node("a"), node("x")}, {edge("a", "x")}));
      // Dropping x without removing duplicates repeats a once per out-edge, so k2 seeds the next
      // stage three times.
      stages.push_back(project(GraphProjectKind::With, {item(E::binding("a"))}));
    } else {
      stages.push_back(match({node("a")}, {}));
    }
    stages.push_back(GraphPipelineStage{std::move(opt)});
    stages.push_back(project(GraphProjectKind::Return, {item(E::binding("a")), item(E::binding("b"))}));
    std::vector<std::string> want;
    for (NodeId a : f.nodes) {
      // The number of equal seeds for a. k2 has three out-edges and one passing end, k3, so its
      // row appears three times; k8 has two and none passing, so it gives two Null rows.
      const uint64_t k = duplicated ? out_degree[a] : 1;
      for (uint64_t c = 0; c < k; ++c) {
        // Indexing creates an empty list for a node that is not in the map, which then reads as no
        // passing candidate.
        if (passing[a].empty()) {
          want.push_back(fmt::format("{} | null", n(a)));
        } else {
          for (NodeId b : passing[a]) want.push_back(fmt::format("{} | {}", n(a), n(b)));
        }
      }
    }
    EXPECT_EQ(sorted(rows_of(pipeline(std::move(stages)))), sorted(want)) << duplicated;
  }
}

// MATCH (a) then a shortest path from a to k9 over K edges, in both modes
// and optional or not: hop counts and path counts equal a breadth-first
// model over the visible edges.
TEST_P(PipelineMatch, ShortestPathStagesEqualTheModel) {
  const NodeId target = f.ids[9];
  std::map<NodeId, std::vector<NodeId>> out;
  for (const auto& [a, b] : f.visible_edges()) out[a].push_back(b);
  // Distance and number of shortest paths from each node to the target.
  const auto bfs = [&](NodeId from) -> std::pair<int64_t, uint64_t> {
    // Maps a node to its distance and number of shortest paths. The start counts as one path of
    // length 0.
    std::map<NodeId, std::pair<int64_t, uint64_t>> seen{{from, {0, 1}}};
    std::vector<NodeId> level{from};
    // Whole levels are expanded in turn, so the path count of x is final before it is passed on to
    // the next level.
    for (int64_t d = 0; !level.empty(); ++d) {
      std::vector<NodeId> next;
      for (NodeId x : level) {
        for (NodeId y : out[x]) {
          auto it = seen.find(y);
          if (it == seen.end()) {
            // The first arrival fixes the distance of y and takes over the paths that lead to x.
            seen[y] = {d + 1, seen[x].second};
            next.push_back(y);
          } else if (it->second.first == d + 1) {
            // Another way to y of the same length adds its paths. From k5 the target is reached
            // through k6 and through k8, so its result is distance 2 with 2 paths. Longer ways to
            // y are ignored.
            it->second.second += seen[x].second;
          }
        }
      }
      level = std::move(next);
    }
    auto it = seen.find(target);
    return it == seen.end() ? std::pair<int64_t, uint64_t>{-1, 0} : it->second;
  };
  for (bool all : {false, true}) {
    for (bool optional : {false, true}) {
      GraphShortestPathStage sp;
      sp.optional = optional;
      sp.output_path_alias = "p";
      sp.mode = all ? GraphShortestPathMode::All : GraphShortestPathMode::One;
      sp.from.v = std::string("a");
      // The start comes from the alias of each row, while the end is named by label and key and
      // must resolve to the same node as target.
      sp.to.v = GraphShortestPathEndpoint::NodeKey{"P", "k9"};
      sp.edge_label_filter = {"K"};
      // At least one hop rules out the empty path from k9 to itself.
      sp.min_hops = 1;
      sp.max_hops = 16;
      GraphPipelineQuery q = pipeline(
          {match({node("a")}, {}), GraphPipelineStage{sp},
           project(GraphProjectKind::Return,
                   {item(E::binding("a")), item(E::path_field("p", GraphPathField::Length), "len")})});
      std::vector<std::string> want;
      for (NodeId a : f.nodes) {
        // For k9 the distance is 0, since the search begins on the target; a way round such as 9
        // -> 2 -> 9 does not count as its shortest path.
        const auto [d, count] = bfs(a);
        if (d <= 0) {
          // No path, or only the empty one, which is too short.
          if (optional) want.push_back(fmt::format("{} | null", n(a)));
          continue;
        }
        // Mode All gives one row per shortest path and mode One a single row per pair, so k5 shows
        // 2u twice in the first and once in the second.
        for (uint64_t c = 0; c < (all ? count : 1); ++c) want.push_back(n(a) + " | " + std::to_string(d) + "u");
      }
      auto r = run(q);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(sorted(rows_of(q)), sorted(want)) << all << optional;
      // Pairs are counted whether or not a path is found, so the pair of k9 with itself is among
      // the 9.
      EXPECT_EQ(r->stats.shortest_path_pairs, f.nodes.size());
      // One less than the number of pairs must fail the run with both figures in the message.
      q.options.max_shortest_path_pairs = f.nodes.size() - 1;
      EXPECT_EQ(run(q).error().message(),
                fmt::format("graph pipeline shortest-path stage resolved {} distinct endpoint pair(s), exceeding "
                            "max_shortest_path_pairs {}", f.nodes.size(), f.nodes.size() - 1));
    }
  }
}

TEST_P(PipelineMatch, MatchStageNotes) {
  // MATCH (a) WITH a, a.age AS age MATCH (a)-[:K]->(b) RETURN a, b, age
  GraphPipelineQuery q =
      pipeline({match({node("a")}, {}),
                project(GraphProjectKind::With, {item(E::binding("a")), item(E::property("a", "age"), "age")}),
                match({node("a"), node("b")}, {edge("a", "b")}),
                project(GraphProjectKind::Return, {item(E::binding("a")), item(E::binding("b")), item(E::binding("age"))})});
  // The run attaches its plan only on request, and the figures checked below come from the
  // executed stages.
  q.options.include_plan = true;
  auto r = run(q);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(r->plan);
  const GraphPipelineExplain plan = render_pipeline_explain(*r->plan);
  const auto& stages = plan.stages;
  // Both projections count as stages, so the second Match is at index 2. The check also guards the
  // indexing that follows.
  ASSERT_EQ(stages.size(), 4u);
  EXPECT_EQ(stages[0].detail, fmt::format("graph-row-backed match stage; seeded_node_aliases=; carried_aliases=; "
                                          "rows={}; optional_candidate_filter=false; "
                                          "optional_candidate_exists_predicates=0",
                                          f.nodes.size()));
  EXPECT_EQ(stages[2].kind, "Match");
  // The node a is seeded into the pattern, while age is a plain value that is carried along beside
  // it. The row count is the 15 visible edges.
  EXPECT_EQ(stages[2].detail, fmt::format("graph-row-backed match stage; seeded_node_aliases=a; carried_aliases=age; "
                                          "rows={}; optional_candidate_filter=false; "
                                          "optional_candidate_exists_predicates=0",
                                          f.visible_edges().size()));
  EXPECT_EQ(stages[2].notes, (std::vector<std::string>{"match executed through the Phase 32 graph-row runtime"}));
  // Columns that came in, a and age, stand before b, which this stage adds.
  EXPECT_EQ(stages[2].columns, (std::vector<std::string>{"a", "age", "b"}));
}

TEST_P(PipelineMatch, ExplainOfBothRoutes) {
  GraphPipelineQuery delegated = pipeline({match({node("a"), node("b")}, {edge("a", "b")}),
                                           project(GraphProjectKind::Return, {item(E::binding("a"))})});
  // Both stages are reported even though the delegated route hands them on together.
  auto d = explain_graph_pipeline(*f.db, delegated);
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(d->stages.size(), 2u);
  EXPECT_EQ(d->stages[0].kind, "Match");
  EXPECT_TRUE(d->stages[0].graph_row);
  EXPECT_EQ(d->stages[1].kind, "Project(Return)");
  EXPECT_EQ(d->stages[1].detail, "terminal graph-row projection stage");
  EXPECT_TRUE(d->fingerprint.starts_with("pipeline:")) << d->fingerprint;
  // A delegated run with include_plan carries the same shape of record.
  delegated.options.include_plan = true;
  auto run_d = run(delegated);
  ASSERT_TRUE(run_d && run_d->plan);
  const GraphPipelineExplain run_plan = render_pipeline_explain(*run_d->plan);
  EXPECT_TRUE(run_plan.fingerprint.starts_with("pipeline:"));
  // The plan's own figures must agree with the rows that this run returned.
  EXPECT_EQ(run_plan.stats.rows_returned, run_d->rows.size());

  // An aggregate sends the same pipeline down the native route.
  GraphPipelineQuery native = pipeline({match({node("a"), node("b")}, {edge("a", "b")}),
                                        project(GraphProjectKind::Return,
                                                {item(E::binding("a")), item(E::aggregate(F::Count, false, std::nullopt), "c")})});
  auto e = explain_graph_pipeline(*f.db, native);
  ASSERT_TRUE(e) << e.error().message();
  ASSERT_EQ(e->stages.size(), 2u);
  EXPECT_TRUE(e->stages[0].graph_row);
  EXPECT_NE(e->stages[1].detail->find("aggregate=true"), std::string::npos);
  // Without a run there is no row count to show, so the text says n/a in its place.
  EXPECT_NE(e->stages[1].detail->find("input_rows=n/a"), std::string::npos);
  // The two routes give fingerprints of different form: a pipeline: prefix on the delegated one,
  // 32 characters on this one.
  EXPECT_EQ(e->fingerprint.size(), 32u);
  EXPECT_EQ(e->stats.rows_returned, 0u);
  // The row that enters the pipeline is counted even when nothing has been run.
  EXPECT_EQ(e->stats.rows_entered_pipeline, 1u);
  // With profile the explain runs a page and keeps its figures.
  native.options.profile = true;
  auto p = explain_graph_pipeline(*f.db, native);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_GT(p->stats.rows_returned, 0u);
  // The projection's input is now a real count, one row per visible edge, taken before the
  // grouping.
  EXPECT_NE(p->stages[1].detail->find("input_rows=" + std::to_string(f.visible_edges().size())), std::string::npos);

  // A Union of three branches explained without running.
  GraphPipelineQuery b = pipeline({match({node("a")}, {}), project(GraphProjectKind::Return, {item(E::binding("a"))})});
  GraphUnionStage u;
  // The branches are identical copies, and with all set the stage is reported as UnionAll rather
  // than as a deduplicating Union.
  u.all = true;
  u.branches = {b, b, b};
  GraphPipelineQuery q;
  q.stages.push_back(GraphPipelineStage{std::move(u)});
  q.page.limit = 10;
  q.options.allow_full_scan = true;
  auto ue = explain_graph_pipeline(*f.db, q);
  ASSERT_TRUE(ue) << ue.error().message();
  EXPECT_EQ(ue->stats.union_branches, 3u);
  // The branches appear as a count inside the one Union stage and not as stages of their own.
  ASSERT_EQ(ue->stages.size(), 1u);
  EXPECT_EQ(ue->stages[0].kind, "UnionAll");
  EXPECT_EQ(ue->stages[0].detail, "branches=3; all=true; columns=a; output_rows=n/a; dedupe_keys=n/a; dedupe_cap=65536");
}

// Each test runs twice: first with the last writes as the constructor left them, then after a
// close and a second open.
INSTANTIATE_TEST_SUITE_P(Reopen, PipelineMatch, ::testing::Bool());

}  // namespace pipeline_match_test
}  // namespace velstrand::query
