// Graph-row anchor planning over a small database (a flushed segment with
// its planner statistics, more rows in the memtable): the driver and join
// order for id, key, label-only, index-backed and unconstrained patterns,
// the alternatives with their kinds, details and decisions in the order
// considered, the deterministic fallback, segments split by an optional
// group, the same plan for the same view, and the edge's own candidate
// source for empty and several label lists; and the planner notes of such
// plans (segments and barriers, alternatives, node and edge source notes,
// residual predicate kinds) and the explain record built from them.
#include "query/plan/graph_row_anchor.h"

#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/indexes/index_statements.h"
#include "query/exec/rows/graph_row_plan_pass.h"
#include "query/explain/graph_row_explain.h"
#include "query/explain/graph_row_plan_notes.h"
#include "query/plan/graph_fingerprint.h"
#include "query/node_query_test_util.h"
#include "query/plan/graph_row_resolve.h"
#include "query/requests/graph_row_normalize.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace graph_row_anchor_test {

using testing::TempDir;
using Tag = GraphRowInitialDriver::Tag;

// Two batches give 200 nodes: i = 0, 40, 80, 120 and 160 become the 5 cities, the other 195 become
// people. `people` and `cities` hold their ids in insertion order, so people[0] is k1, because k0
// is a city.
struct Db {
  // Declared before `db`: members are destroyed in reverse order, so the engine handle goes away
  // while its directory still exists.
  TempDir dir;
  EngineHandle db;
  std::vector<NodeId> people;
  std::vector<NodeId> cities;

  // Without `flushed` every row stays in the memtable: no planner
  // statistics.
  explicit Db(bool flushed = true) {
    db = node_query_test_util::open_unattended_engine(dir.path());
    // Declared before any row is written. with_age relies on this index: the table's index-backed
    // case expects a node with an age filter to drive the plan.
    EXPECT_TRUE(ensure_node_property_index(
        *db, "Person", PropertyIndexSpec{{SecondaryIndexFieldManifest::property("age")}, SecondaryIndexKind::Equality}));
    // Rows k0 to k149, of which four are cities; with `flushed` they are the ones moved into a
    // segment.
    add(0, 150);
    if (flushed) {
      EXPECT_TRUE(flush_database(*db));
    }
    // Written after the flush, so these rows stay in the memtable in both modes. That is why tests
    // over the flushed database still expect the note about memtables lacking adjacency rollups.
    add(150, 50);
    node_query_test_util::settle(*db);
  }
  // Must be called with consecutive ranges starting at 0, because the sorting of ids into people
  // and cities counts on `from` being equal to the number of nodes already recorded.
  void add(int from, int count) {
    std::vector<NodeInput> batch;
    for (int i = from; i < from + count; ++i) {
      NodeInput n;
      n.labels.push_back(i % 40 == 0 ? "City" : "Person");
      n.key = "k" + std::to_string(i);
      // Ages repeat every 50 rows, so age 7 belongs to k7, k57, k107 and k157: four people, three
      // from the first batch and one from the second.
      n.props.emplace("age", PropValue::int64(i % 50));
      batch.push_back(std::move(n));
    }
    // Held here: a range-for over value() of the temporary would outlive it.
    const std::vector<NodeId> ids = batch_upsert_nodes(*db, std::move(batch)).value();
    // The running total of both lists is the row number i of the id being handled, so this repeats
    // the `i % 40` test used for the labels. It needs the ids back in input order. At i = 40 the
    // lists hold 39 people and 1 city, and 40 % 40 sends the id to `cities`.
    for (NodeId id : ids) {
      (people.size() + cities.size()) % 40 == 0 ? cities.push_back(id) : people.push_back(id);
    }
    std::vector<EdgeInput> edges;
    // Loops over all people recorded so far and not just the new batch, so the second call writes
    // edges for the first 146 people again: 584 edges in the first call, 780 in the second.
    for (size_t i = 0; i < people.size(); ++i) {
      // Each person knows the next three in the list, wrapping at its end. With 146 people, person
      // 145 knows 0, 1 and 2. After the second batch the list is longer, so the same person then
      // knows 146, 147 and 148.
      for (size_t j = 1; j <= 3; ++j) edges.push_back(EdgeInput{people[i], people[(i + j) % people.size()], "KNOWS", {}});
      edges.push_back(EdgeInput{people[i], cities[i % cities.size()], "LIVES_IN", {}});
    }
    EXPECT_TRUE(batch_upsert_edges(*db, std::move(edges)));
  }
};

// Without a label the filter stays unset, which is a pattern for any node. The planner tests
// expect such a node to be rejected as an anchor, even when full scans are allowed, unless a key
// or another source narrows it.
GraphNodePattern N(std::string alias, std::optional<std::string> label = std::nullopt) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  if (label) n.label_filter = NodeLabelFilter{{*label}, NodeLabelFilterMode::Any};
  return n;
}
// The key is looked up under Person whatever label the pattern has, so it must be one of the
// person rows: k1, k5 and the like, not k40 or another multiple of 40, which are cities.
GraphNodePattern with_key(GraphNodePattern n, std::string key) {
  n.keys.push_back(NodeKeyQuery{"Person", std::move(key)});
  return n;
}
// Replaces any filter the pattern had. The property name has to match the one the fixture indexes,
// or the pattern would no longer be index-backed.
GraphNodePattern with_age(GraphNodePattern n, int64_t age) {
  NodeFilter f;
  f.kind = FilterKind::PropertyEquals;
  f.key = "age";
  f.value = PropValue::int64(age);
  n.filter = std::move(f);
  return n;
}
// Outgoing by default; a test that wants another direction changes the returned value. An empty
// `labels` puts no label on the edge, and an edge without an alias appears as `hidden-edge` in
// planner texts.
GraphEdgePattern E(std::string from, std::string to, std::vector<std::string> labels,
                   std::optional<std::string> alias = std::nullopt) {
  return GraphEdgePattern{std::move(alias), std::move(from), std::move(to), EdgeDirection::Outgoing, std::move(labels),
                          std::nullopt};
}

// The three stages of one query kept together, because recording planner notes later needs the
// normalized query and the resolved patterns as well as the plan made from them.
struct Planned {
  NormalizedGraphRowQuery query;
  ResolvedGraphRowQuery resolved;
  GraphRowPhysicalPlan plan;
};

// An unanchored pattern normalizes only with allow_full_scan; `scan`
// false plans it without (as a pipeline stage may), which leaves its edges
// no source of their own.
Planned plan(const ReadView& view, std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces,
             bool explain = true, bool scan = true) {
  GraphRowQuery q;
  q.nodes = std::move(nodes);
  q.pieces = std::move(pieces);
  // Set for normalization whatever `scan` is. The caller's choice takes effect further down, once
  // the pattern has been accepted.
  q.options.allow_full_scan = true;
  auto n = normalize_graph_row_query(q);
  EXPECT_TRUE(n) << n.error().to_string();
  auto r = resolve_graph_row_query(view, *n);
  EXPECT_TRUE(r) << r.error().to_string();
  // A copy, so that the planner sees `scan` while the normalized query is still the one the
  // resolver was given.
  GraphRowOptions options = n->options;
  options.allow_full_scan = scan;
  auto p = plan_graph_row_anchor(view, options, n->at_epoch, *r, explain);
  EXPECT_TRUE(p) << p.error().to_string();
  // The stored query gets the same flag the planner saw. The note passes read these options
  // afterwards and would otherwise describe an unanchored edge as allowed to scan when it was
  // planned without that permission.
  n->options.allow_full_scan = scan;
  return {std::move(*n), std::move(*r), std::move(*p)};
}

// Keeps the planner's own order, so comparing the whole list also checks the order in which
// alternatives were considered: nodes, then edges, then the fallback if there is one.
std::vector<std::string> kinds(const GraphRowPhysicalPlan& p) {
  std::vector<std::string> out;
  for (const GraphRowPlanAlternative& a : p.alternatives) {
    out.emplace_back(graph_row_alternative_kind_name(a.kind));
  }
  return out;
}

// Returns a reference into `p`, which must outlive it. Needs a plan made with explain on, since
// without it the list of alternatives is empty and there is no front element to return after the
// failure.
const GraphRowPlanAlternative& chosen(const GraphRowPhysicalPlan& p) {
  for (const GraphRowPlanAlternative& a : p.alternatives) {
    if (a.chosen) return a;
  }
  ADD_FAILURE() << "no chosen alternative";
  return p.alternatives.front();
}

TEST(GraphRowAnchor, PatternsTable) {
  Db d;
  // The view is borrowed from the guard, so the guard stays in scope for the whole test. Being
  // declared after the database, it is also released before it.
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();
  // `pieces` holds only edges in this table, which lets its size serve as the expected number of
  // edge sources. `order` gives edge indexes in the order they are run, and `scan` is off unless a
  // case asks for it.
  struct Case {
    const char* name;
    std::vector<GraphNodePattern> nodes;
    std::vector<GraphPatternPiece> pieces;
    std::string driver;
    std::vector<uint64_t> order;
    std::vector<std::string> kinds;
    bool scan = false;
  };
  // The expected orders follow from the driver. In the index-backed case c is bound first, so edge
  // 1 (b to c) is expanded backwards to reach b, and only then can edge 0 (a to b) start from a
  // bound end: {1, 0}. The two unlabelled cases share one pattern and differ only in the scan
  // flag, which turns both rejected edge anchors into legal ones and removes the fallback.
  const std::vector<Case> cases = {
      {"a key anchors its side",
       {with_key(N("a", "Person"), "k1"), N("b", "Person")},
       {E("a", "b", {"KNOWS"}, "e")},
       "NodeAnchor(alias=a, index=0)",
       {0},
       {"NodeAnchor", "NodeAnchor", "EdgeAnchor"}},
      {"a key on the far side anchors there",
       {N("a", "Person"), with_key(N("b", "Person"), "k5")},
       {E("a", "b", {"KNOWS"}, "e")},
       "NodeAnchor(alias=b, index=1)",
       {0},
       {"NodeAnchor", "NodeAnchor", "EdgeAnchor"}},
      {"an index-backed predicate anchors",
       {N("a", "Person"), N("b", "Person"), with_age(N("c", "Person"), 7)},
       {E("a", "b", {"KNOWS"}), E("b", "c", {"KNOWS"})},
       "NodeAnchor(alias=c, index=2)",
       {1, 0},
       {"NodeAnchor", "NodeAnchor", "NodeAnchor", "EdgeAnchor", "EdgeAnchor"}},
      {"nothing anchors: the query-order fallback",
       {N("a"), N("b"), N("c")},
       {E("a", "b", {}), E("b", "c", {})},
       "EmptyBindingRow(deterministic query-order fallback)",
       {0, 1},
       {"RejectedNodeAnchor", "RejectedNodeAnchor", "RejectedNodeAnchor", "RejectedEdgeAnchor", "RejectedEdgeAnchor",
        "DeterministicFallback"}},
      {"full-scan opt-in: edge sources of their own",
       {N("a"), N("b"), N("c")},
       {E("a", "b", {}), E("b", "c", {})},
       "EdgeAnchor(edge=hidden-edge, index=0)",
       {0, 1},
       {"RejectedNodeAnchor", "RejectedNodeAnchor", "RejectedNodeAnchor", "EdgeAnchor", "EdgeAnchor"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Planned p = plan(view, c.nodes, c.pieces, true, c.scan);
    EXPECT_EQ(p.plan.initial_driver.text(), c.driver);
    EXPECT_EQ(p.plan.physical_edge_order, c.order);
    EXPECT_EQ(kinds(p.plan), c.kinds);
    // With no optional group between the edges everything falls into one segment, whose driver has
    // to be the plan's initial driver. This is an ASSERT because the next line indexes the vector.
    ASSERT_EQ(p.plan.required_segments.size(), 1u);
    EXPECT_EQ(p.plan.required_segments[0].driver, p.plan.initial_driver);
    EXPECT_EQ(p.plan.edge_sources.size(), c.pieces.size());
    // Counted over the whole list, since `chosen` stops at the first match and would not notice a
    // second alternative marked as chosen.
    int chosen_count = 0;
    for (const GraphRowPlanAlternative& a : p.plan.alternatives) {
      chosen_count += a.chosen;
      // Three groups of records: rejected ones were never costed and so carry neither cost nor
      // decision, the chosen one carries one of two fixed texts, and a costed loser names what it
      // lost by.
      if (graph_row_alternative_kind_name(a.kind).starts_with("Rejected")) {
        EXPECT_FALSE(a.cost.has_value());
        EXPECT_FALSE(a.decision.has_value());
      } else if (a.chosen) {
        EXPECT_TRUE(a.decision == "decision=chosen_lowest_cost_or_deterministic_tie_breaker" ||
                    a.decision == "decision=chosen_deterministic_fallback");
      } else {
        ASSERT_TRUE(a.decision.has_value());
        EXPECT_TRUE(a.decision->starts_with("decision=rejected_by=")) << *a.decision;
      }
    }
    EXPECT_EQ(chosen_count, 1);
    // The same view plans the same way, record for record.
    const Planned again = plan(view, c.nodes, c.pieces, true, c.scan);
    // Sizes first, as the loop indexes both lists with one counter and a shorter second list would
    // be read past its end.
    ASSERT_EQ(again.plan.alternatives.size(), p.plan.alternatives.size());
    for (size_t i = 0; i < p.plan.alternatives.size(); ++i) {
      // The detail is compared through the rendering function, while the decision and the cost,
      // including an absent one, are compared as stored values.
      EXPECT_EQ(plan_alternative_detail(again.plan.alternatives[i]), plan_alternative_detail(p.plan.alternatives[i]));
      EXPECT_EQ(again.plan.alternatives[i].decision, p.plan.alternatives[i].decision);
      EXPECT_EQ(again.plan.alternatives[i].cost, p.plan.alternatives[i].cost);
    }
    EXPECT_EQ(again.plan.edge_sources, p.plan.edge_sources);
  }
}

TEST(GraphRowAnchor, RecordTextsForKeysHiddenEdgesAndTheFallback) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();

  // Alternatives are recorded as nodes in pattern order followed by edges, so index 0 is a, 1 is b
  // and 2 is the edge. The assertions below rely on these positions.
  const Planned keyed = plan(view, {with_key(N("a", "Person"), "k1"), N("b")}, {E("a", "b", {"KNOWS"})});
  const GraphRowPlanAlternative& c = chosen(keyed.plan);
  // Canonical keys read kind, name and index: node a at index 0 gives `node:a:0`, and the edge
  // without an alias gives `edge:hidden-edge:0`.
  EXPECT_EQ(c.cost->canonical_key, "node:a:0");
  const std::string c_detail = plan_alternative_detail(c);
  EXPECT_TRUE(c_detail.starts_with("segment=0; alias=a; source=")) << c_detail;
  // A key under one label can match one node at most, hence the estimate of a single candidate.
  EXPECT_NE(c_detail.find("; estimated_candidates=Some(1); warnings=[]"), std::string::npos) << c_detail;
  // plan() allows full scans here, and b is still rejected: the opt-in gives sources to edges, not
  // to nodes without a label or key.
  EXPECT_EQ(keyed.plan.alternatives[1].detail, "segment=0; alias=b; reason=no legal initial candidate source");
  const GraphRowPlanAlternative& edge = keyed.plan.alternatives[2];
  EXPECT_EQ(edge.cost->canonical_key, "edge:hidden-edge:0");
  const std::string edge_detail = plan_alternative_detail(edge);
  EXPECT_TRUE(edge_detail.starts_with("segment=0; edge=hidden-edge; source=EdgeCandidateSource; label_id=Some("))
      << edge_detail;
  // The edge does have a source of its own through its label, yet a is already bound when it runs,
  // so the adjacency of that endpoint is read instead.
  EXPECT_EQ(keyed.plan.edge_sources, std::vector<uint8_t>{static_cast<uint8_t>(EdgeCandidateSourceKind::EndpointAdjacency)});

  // Neither node has a label and the edge has none either, so all three are rejected and a fourth
  // record, the fallback, closes the list.
  const Planned none = plan(view, {N("a"), N("b")}, {E("a", "b", {}, "e")}, true, false);
  EXPECT_EQ(none.plan.alternatives[2].detail,
            "segment=0; edge=e; reason=no legal unbound edge candidate source without full scan opt-in");
  EXPECT_EQ(none.plan.alternatives.back().detail,
            "segment=0; no legal early node or edge anchor; execution keeps query-order required edges and will "
            "enforce normal full-scan/cap rules");
  EXPECT_EQ(none.plan.edge_sources, std::vector<uint8_t>{static_cast<uint8_t>(EdgeCandidateSourceKind::EndpointAdjacency)});
  // The memtable holds edges: the first note says so.
  ASSERT_FALSE(none.plan.planner_notes.empty());
  EXPECT_EQ(none.plan.planner_notes[0],
            "fanout confidence downgraded because active/immutable memtables are not represented by immutable "
            "adjacency rollups");

  // Without explain: no records, no notes, the same choice.
  const Planned plain = plan(view, {with_key(N("a", "Person"), "k1"), N("b")}, {E("a", "b", {"KNOWS"})}, false);
  // Only the records are dropped. Driver and edge order must match the explained plan, otherwise
  // an explain would describe a plan other than the one that is run.
  EXPECT_TRUE(plain.plan.alternatives.empty());
  EXPECT_TRUE(plain.plan.planner_notes.empty());
  EXPECT_EQ(plain.plan.initial_driver, keyed.plan.initial_driver);
  EXPECT_EQ(plain.plan.physical_edge_order, keyed.plan.physical_edge_order);
}

TEST(GraphRowAnchor, WithoutFanoutStatisticsAdjacencyHopsAreUnknownAndIncomplete) {
  // Nothing is flushed, so besides the memtable note that flushed databases also give, the planner
  // reports missing fan-out statistics. The whole list is compared, which fixes both the order of
  // the notes and their number.
  Db d(false);
  ReadGuard guard = begin_read(*d.db).value();
  const Planned p = plan(guard.view(), {N("a", "Person"), N("b", "Person")}, {E("a", "b", {"KNOWS"})});
  const std::vector<std::string> notes = {
      "fanout confidence downgraded because active/immutable memtables are not represented by immutable adjacency "
      "rollups",
      "missing fanout stats; deterministic legal-source tie-breakers preserve query correctness and logical order"};
  EXPECT_EQ(p.plan.planner_notes, notes);
  const GraphRowPlanAlternative* a = nullptr;
  for (const GraphRowPlanAlternative& alt : p.plan.alternatives) {
    // Tests `alt.cost` first because rejected alternatives have none. The record is found by its
    // canonical key and not by `chosen`, since this test is about the cost of node a whether or
    // not it wins.
    if (alt.cost && alt.cost->canonical_key == "node:a:0") a = &alt;
  }
  ASSERT_NE(a, nullptr);
  // The adjacency hop's fan-out is 0 (nothing to read it from): it wins
  // the hop with confidence 4 and hub risk 3, and leaves the fan-out
  // incomplete.
  EXPECT_EQ(a->cost->confidence_rank, 4);
  EXPECT_EQ(a->cost->hub_risk_rank, 3);
  EXPECT_FALSE(a->cost->fanout_complete);
}

TEST(GraphRowAnchor, APinnedNodeHopCountsItsOwnAdjacency) {
  // Without statistics (memtable only) and over a segment's: the hop from a
  // key reads the node's stored adjacency, so its fan-out is known and
  // carries no hub risk either way.
  for (bool flushed : {false, true}) {
    Db d(flushed);
    ReadGuard guard = begin_read(*d.db).value();
    const Planned p =
        plan(guard.view(), {with_key(N("a", "Person"), "k1"), N("b", "Person")}, {E("a", "b", {"KNOWS"})});
    // Refers into `p`, which lives until the end of this loop pass, as do the database and the
    // guard.
    const GraphRowPlanAlternative& c = chosen(p.plan);
    EXPECT_EQ(c.cost->canonical_key, "node:a:0") << flushed;
    EXPECT_EQ(c.cost->hub_risk_rank, 0) << flushed;
    EXPECT_TRUE(c.cost->fanout_complete) << flushed;
    // k1 knows three people; the stored adjacency also counts their older
    // versions (the fixture writes every edge twice).
    EXPECT_GE(c.cost->simulated_frontier, 3u) << flushed;
    // k1's three KNOWS edges go to k2, k3 and k4 in both batches, which makes 6 stored entries
    // when every version is counted. The bound of 8 leaves a little room above that.
    EXPECT_LE(c.cost->simulated_frontier, 8u) << flushed;
    EXPECT_EQ(p.plan.edge_sources,
              std::vector<uint8_t>{static_cast<uint8_t>(EdgeCandidateSourceKind::EndpointAdjacency)});
  }
}

TEST(GraphRowAnchor, NodeOnlyQueriesAndSegmentsSplitByAnOptionalGroup) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();

  // No edges means no segments and no edge sources, but an initial driver is still picked, because
  // the rows have to start from some node.
  const Planned one = plan(view, {N("a", "Person")}, {}, false);
  EXPECT_EQ(one.plan.initial_driver.text(), "NodeAnchor(alias=a, index=0)");
  EXPECT_FALSE(one.plan.planner_notes.empty());  // computed even without explain
  EXPECT_TRUE(one.plan.required_segments.empty());
  EXPECT_TRUE(one.plan.edge_sources.empty());

  GraphOptionalGroup group;
  group.pieces.push_back(E("b", "x", {"LIVES_IN"}));
  // Pieces and edges are numbered separately. Here piece 0 is edge 0, piece 1 is the optional
  // group and piece 2 is edge 1. The node x is listed with the others although only the group uses
  // it.
  const Planned split = plan(view, {N("a", "Person"), with_key(N("b", "Person"), "k3"), N("c"), N("x")},
                             {E("a", "b", {"KNOWS"}), group, E("b", "c", {"KNOWS"})});
  ASSERT_EQ(split.plan.required_segments.size(), 2u);
  EXPECT_EQ(split.plan.initial_driver.text(), "NodeAnchor(alias=b, index=1)");
  EXPECT_TRUE(split.plan.required_segments[0].barriers_before.empty());
  // The barrier names the piece index of the group, 1, together with its kind.
  EXPECT_EQ(split.plan.required_segments[1].barriers_before,
            (std::vector<GraphPrecedingPiece>{{1, GraphPrecedingPieceKind::Optional}}));
  EXPECT_EQ(split.plan.required_segments[1].segment_id, 1u);
  // These are edge indexes, so the edge after the group is 1 although it is piece 2. Edge 0 comes
  // first because a segment's edges cannot move across the group.
  EXPECT_EQ(split.plan.physical_edge_order, (std::vector<uint64_t>{0, 1}));
  // The second segment's alternatives say segment=1.
  bool second = false;
  for (const GraphRowPlanAlternative& a : split.plan.alternatives) second = second || a.detail.starts_with("segment=1;");
  EXPECT_TRUE(second);
}

TEST(GraphRowEdgeSource, EmptyLabelListsAndSeveralLabels) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();
  ResolvedEdgePattern e;
  e.from_alias = "a";
  e.to_alias = "b";
  // An empty list that is present means no label can match, so the planner can answer with an
  // empty source at an estimate of 0. An absent list, tested at the end, means no label constraint
  // at all.
  e.label_ids = std::vector<LabelId>{};
  auto empty = plan_graph_row_edge_source(view, 100, false, e, {}, {}, true).value();
  ASSERT_TRUE(empty);
  ASSERT_TRUE(empty->explain);
  EXPECT_EQ(edge_source_text(*empty->explain), "source=EmptyResult; reason=always_false_or_empty_label_filter");
  EXPECT_TRUE(empty->warnings.empty());
  EXPECT_EQ(empty->score.estimated_candidates, 0u);

  // Given in descending order on purpose of the check: the text must list 7 before 3, which shows
  // that the caller's order is kept and that each label gets its own part, joined by ` | `.
  e.label_ids = std::vector<LabelId>{7, 3};
  auto two = plan_graph_row_edge_source(view, std::numeric_limits<uint64_t>::max(), false, e, {}, {}, true).value();
  ASSERT_TRUE(two);
  ASSERT_TRUE(two->explain);
  const std::string text = edge_source_text(*two->explain);
  EXPECT_TRUE(text.starts_with("source=EdgeCandidateSource; label_id=Some(7); from_bound=false; to_bound=false; "))
      << text;
  EXPECT_NE(text.find(" | label_id=Some(3); "), std::string::npos) << text;

  // No label, no ids, no opt-in: no legal source.
  e.label_ids.reset();
  // `.value()` unwraps the result, and what is tested is the optional inside it: finding no legal
  // source is a normal answer and not an error. The next line changes only the opt-in flag.
  EXPECT_FALSE(plan_graph_row_edge_source(view, 100, false, e, {}, {}, false).value());
  EXPECT_TRUE(plan_graph_row_edge_source(view, 100, true, e, {}, {}, false).value());
  // A bound list and no legal source of its own: the adjacency.
  const NodeId bound[] = {d.people[0]};
  // `e` still has no label here. With only the first of the three id lists filled, the edge can be
  // read from that bound end, so no full-scan permission is needed.
  EXPECT_EQ(plan_bound_endpoint_edge_source(view, 100, false, e, {bound, {}, {}}).value(),
            EdgeCandidateSourceKind::EndpointAdjacency);
}

// Records the finished plan as steps; nothing is planned again. Tests that need the steps
// themselves, or want to add to them, keep the returned pass, while the others go through
// notes_of.
GraphRowPlanPass pass_of(const ReadView& view, const Planned& p) {
  GraphRowPlanPass pass;
  auto r = record_graph_row_plan(view, p.query, {}, p.resolved, p.plan, pass);
  EXPECT_TRUE(r) << r.error().to_string();
  return pass;
}

// Turns recorded steps into text entries. It takes the options from the planned query, so the scan
// flag set in plan() also governs the wording of the edge notes.
GraphRowPlanNotes rendered(const Planned& p, const GraphRowPlanPass& pass) {
  GraphRowPlanNotes notes;
  append_plan_steps(notes, pass.steps, p.query.options);
  return notes;
}

GraphRowPlanNotes notes_of(const ReadView& view, const Planned& p) { return rendered(p, pass_of(view, p)); }

// Keeps entry order and duplicates, so a test can check both the sequence of entries of one kind
// and how often something was described.
std::vector<std::string> details(const GraphRowPlanNotes& n, std::string_view kind) {
  std::vector<std::string> out;
  for (const PlanDetailNode& e : n.entries) {
    if (e.kind == kind) out.push_back(e.detail);
  }
  return out;
}

TEST(GraphRowPlanNotes, SegmentsBarriersAndEachAliasDescribedOnce) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();
  GraphOptionalGroup g1, g2;
  g1.pieces.push_back(E("b", "x", {"LIVES_IN"}));
  g2.pieces.push_back(E("c", "y", {"LIVES_IN"}));
  // The pieces are edge, group, edge, group, edge, at indexes 0 to 4. The groups at 1 and 3 cut
  // the edges into three segments of one edge each, which gives the counts fixed_edges=3 and
  // optional_apply_groups=2.
  const Planned p = plan(view, {with_key(N("a", "Person"), "k1"), with_key(N("b", "Person"), "k2"), N("c"), N("x"), N("y"),
                                N("z")},
                         {E("a", "b", {"KNOWS"}), g1, E("b", "c", {"KNOWS"}), g2, E("c", "z", {"KNOWS"}, "last")});
  const GraphRowPlanPass pass = pass_of(view, p);
  const GraphRowPlanNotes n = rendered(p, pass);
  ASSERT_EQ(n.entries.front().kind, "GraphRowPhysicalPlan");
  EXPECT_NE(n.entries.front().detail.find("nodes=6, fixed_edges=3, fixed_path_compositions=0, optional_apply_groups=2, "
                                          "variable_length_paths=0; initial_driver="),
            std::string::npos);
  const auto segments = details(n, "GraphRowRequiredSegment");
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_TRUE(segments[0].starts_with("segment=0; barriers_before=none; ")) << segments[0];
  EXPECT_TRUE(segments[1].starts_with("segment=1; barriers_before=Optional@piece1; ")) << segments[1];
  // Only the group directly before the segment is listed, piece 3, and not the earlier one at
  // piece 1.
  EXPECT_TRUE(segments[2].starts_with("segment=2; barriers_before=Optional@piece3; ")) << segments[2];
  EXPECT_NE(segments[2].find("physical_edge_order=[\"alias:last\"]"), std::string::npos) << segments[2];
  const auto barriers = details(n, "RequiredSegmentBarrier");
  // One fewer than the segments, because the first has nothing before it.
  ASSERT_EQ(barriers.size(), 2u);
  EXPECT_EQ(barriers[0],
            "segment=1; barriers_before=Optional@piece1; required fixed pieces on either side are planned "
            "independently and never reordered across this boundary");
  // Each segment's node driver is described once, however many segments
  // reach its alias; aliases only weighed get the alternative's note.
  std::vector<std::string> driven;
  for (const std::string& s : details(n, "NodeCandidateSource")) {
    if (s.find("; context=physical initial node driver for required segment ") != std::string::npos) {
      // Cuts at the first semicolon and keeps the leading field of the note, leaving out the
      // segment number in the context. Two notes for the same node would then be equal strings and
      // show up as a duplicate.
      driven.push_back(s.substr(0, s.find(';')));
    }
  }
  std::vector<std::string> unique = driven;
  std::sort(unique.begin(), unique.end());
  // `std::unique` drops only neighbouring duplicates, hence the sort on a copy first. If a driver
  // had been described twice, this copy would end up shorter than `driven`.
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  EXPECT_FALSE(driven.empty());
  EXPECT_EQ(unique.size(), driven.size());
  // The pass keeps the candidate ids of a under its alias, and they must be the ids that
  // resolution found for its key.
  EXPECT_EQ(pass.alias_candidate_ids.at("a"), p.resolved.nodes[0].query.ids);
  // Rejected records print their missing cost and decision.
  bool uncosted = false;
  for (const std::string& s : details(n, "GraphRowPlanAlternative")) {
    uncosted = uncosted || (s.starts_with("rejected; kind=RejectedNodeAnchor; ") &&
                            s.ends_with("; decision=not_costed; cost=unavailable"));
  }
  EXPECT_TRUE(uncosted);
  EXPECT_EQ(n.notes.back(),
            "graph-row physical planner considers node anchors, edge anchors, endpoint adjacency, edge "
            "candidate/index sources, reverse expansion, target selectivity, fanout rollups, hub-risk, "
            "stale/missing stats, and deterministic tie-breakers");
}

TEST(GraphRowPlanNotes, EdgeSourceNotes) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();

  // Unanchored, no opt-in: the rejected shape and its warning.
  const Planned bare = plan(view, {N("a"), N("b")}, {E("a", "b", {})}, true, false);
  GraphRowPlanNotes n = notes_of(view, bare);
  EXPECT_EQ(details(n, "EdgeCandidateSource"),
            std::vector<std::string>{"edge=hidden-edge; source=RejectedUnanchoredEdge; current execution rejects this "
                                     "shape without allow_full_scan=true"});
  EXPECT_EQ(n.warnings, std::vector<std::string>{"UnanchoredRequiredEdgeWouldNeedFullScanOptIn"});
  EXPECT_EQ(details(n, "InitialRows").size(), 1u);

  // An edge label no edge has.
  const Planned unknown = plan(view, {N("a"), N("b")}, {E("a", "b", {"NOPE"}, "e")});
  // Full scans are allowed here, so the empty source comes from the label alone. The endpoints
  // still get their verification entry.
  n = notes_of(view, unknown);
  EXPECT_EQ(details(n, "EdgeCandidateSource"),
            std::vector<std::string>{"edge=alias:e; source=EmptyResult; reason=unknown edge label"});
  EXPECT_EQ(details(n, "EndpointNodeVerification").size(), 1u);

  // Both ends bound when the undirected edge is described: one expansion.
  GraphEdgePattern both = E("a", "b", {"KNOWS"}, "u");
  // E() builds outgoing edges only, so the direction is changed afterwards. The first edge links
  // the same two nodes, so both are bound by the time `u` is described.
  both.direction = EdgeDirection::Both;
  const Planned twice = plan(view, {N("a", "Person"), N("b", "Person")}, {E("a", "b", {"KNOWS"}), both});
  n = notes_of(view, twice);
  int both_entries = 0;
  for (const std::string& s : details(n, "AdjacencyExpansion")) both_entries += s.starts_with("edge=alias:u;");
  const auto sources = details(n, "EdgeCandidateSource");
  const bool u_delegated = std::any_of(sources.begin(), sources.end(),
                                       [](const std::string& s) { return s.starts_with("edge=alias:u;"); });
  // `u` may be described as an adjacency expansion or as a candidate source, depending on what the
  // planner picked, but just once in total. An expansion entry for each direction would make the
  // sum 2.
  EXPECT_EQ(both_entries + (u_delegated ? 1 : 0), 1);
}

TEST(GraphRowPlanNotes, ResidualPredicateKinds) {
  const auto leaf = [](FilterKind k) {
    EdgeFilter f;
    f.kind = k;
    return f;
  };
  // Builds NOT (property equals OR weight range). The result has one name for each leaf and one
  // for the negation; the OR adds none.
  EdgeFilter any = leaf(FilterKind::Or);
  any.children = {leaf(FilterKind::PropertyEquals), leaf(FilterKind::WeightRange)};
  EdgeFilter negated = leaf(FilterKind::Not);
  negated.children = {any};
  EXPECT_EQ(fmt::format("{}", fmt::join(residual_predicate_kinds(negated), ",")),
            "edge_property_projection,metadata_only,negated_filter");
  // A filter that accepts everything leaves nothing to check on the rows, while one that rejects
  // everything is still reported by name.
  EXPECT_TRUE(residual_predicate_kinds(leaf(FilterKind::AlwaysTrue)).empty());
  EXPECT_EQ(residual_predicate_kinds(leaf(FilterKind::AlwaysFalse)), std::vector<std::string>{"always_false"});
}

// Returns a visible marker when the kind is absent, so a failed comparison prints `<missing>`
// where an empty string could be mistaken for an empty detail.
std::string row_op(const GraphRowExplain& x, std::string_view kind) {
  for (const GraphRowRowOp& op : x.row_ops) {
    if (op.kind == kind) return op.detail;
  }
  return "<missing>";
}

TEST(GraphRowExplainRecord, StandaloneAndCursorPagesOverNestedGroups) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();
  GraphOptionalGroup inner, outer;
  inner.pieces.push_back(E("x", "y", {"KNOWS"}));
  outer.pieces.push_back(E("b", "x", {"KNOWS"}));
  outer.pieces.push_back(inner);
  const Planned p = plan(view, {with_key(N("a", "Person"), "k1"), N("b"), N("x"), N("y")},
                         {E("a", "b", {"KNOWS"}, "e"), outer});
  GraphRowPlanPass pass = pass_of(view, p);
  // Adds the query's pieces to the pass that already holds the physical plan. It has to happen
  // before rendering, since the OptionalApply entries are looked up in the rendered notes.
  ASSERT_TRUE(record_graph_row_pieces(view, p.query, p.resolved, pass));
  const GraphRowPlanNotes notes = rendered(p, pass);
  const auto applies = details(notes, "OptionalApply");
  ASSERT_EQ(applies.size(), 2u);  // the group and the group inside it
  // The outer group is piece 1 of the query and has two pieces of its own, the edge from b to x
  // and the inner group. It comes ahead of the group nested in it.
  EXPECT_TRUE(applies[0].starts_with("piece_index=1; pieces=2; introduced_slots=")) << applies[0];
  EXPECT_NE(applies[0].find("; where_present=false; "), std::string::npos);

  const GraphRowExplain first = render_graph_row_explain(
      graph_row_plan_record(p.query, pass.steps, std::string(32, '0'), 1700000000000, {}, std::nullopt));
  EXPECT_FALSE(first.cursor.supplied);
  EXPECT_EQ(first.cursor.message,
            "no cursor supplied; first page uses final logical row ordering and emitted cursors store order atoms "
            "plus logical row key");
  EXPECT_EQ(row_op(first, "ResidualFilter"), "none");
  EXPECT_TRUE(row_op(first, "OptionalApply").starts_with("groups=2; ")) << row_op(first, "OptionalApply");
  EXPECT_EQ(row_op(first, "CursorSeek"),
            "cursor_supplied=false; seek compares final (order_atoms, logical_row_key), not physical frontier state");
  const auto has_note = [](const GraphRowExplain& x, const std::string& n) {
    return std::find(x.notes.begin(), x.notes.end(), n) != x.notes.end();
  };
  EXPECT_TRUE(has_note(first, "effective_at_epoch source: resolved once at operation start for page 1"));
  EXPECT_TRUE(has_note(first, "cap pressure: standalone explain reports configured caps and planned operations "
                              "without materializing rows"));
  // Four node patterns plus two top-level pieces. The nested group and the edges inside the groups
  // are not counted.
  EXPECT_EQ(first.summaries.rows_planned, 6u);
  EXPECT_TRUE(std::is_sorted(first.warnings.begin(), first.warnings.end()));
  EXPECT_EQ(first.plan.size(), notes.entries.size() + 5);  // four need groups and the final projection
  // Notes written twice appear once.
  std::vector<std::string> sorted = first.notes;
  std::sort(sorted.begin(), sorted.end());
  // Sorting a copy brings equal notes together, so finding no equal neighbours proves that the
  // original list has no repeats.
  EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());

  const GraphRowPlanPage later{true, GraphRowPlanCursor{3, 5, 40, 1700000000000}, 40};
  // The six counters are all different, so a swapped field would show in the note: returned 1,
  // after filter 2, seen for page 3, bindings peak 4, frontier peak 5, paths 6. The steps are the
  // same as for the first page; only the page state and the execution summary change.
  const GraphRowExplain next = render_graph_row_explain(graph_row_plan_record(
      p.query, pass.steps, std::string(32, '0'), 1700000000000, later, GraphRowExecutionSummary{{1, 2, 3, 4, 5, 6}, true}));
  EXPECT_EQ(next.cursor.message,
            "final-row cursor supplied; page_sequence=3, original_skip=5, rows_emitted_after_skip=40, "
            "effective_at_epoch=1700000000000 came from cursor and fingerprints were validated");
  EXPECT_TRUE(has_note(next, "effective_at_epoch source: cursor payload"));
  EXPECT_TRUE(has_note(next, "cap pressure: frontier_peak=5, intermediate_bindings_peak=4, paths_enumerated=6, "
                             "rows_after_filter=2, rows_seen_for_page=3, rows_returned=1, next_cursor=true"));
  // Prints skip=0 although the cursor carries an original skip of 5, so that value appears in the
  // cursor message and not here.
  EXPECT_TRUE(row_op(next, "SkipLimit").starts_with("skip=0, logical_limit=None, rows_emitted_before_page=40, "))
      << row_op(next, "SkipLimit");
}

// The standalone explain plans the query as written: the fingerprint of the
// request, the resolution warnings, the piece entries ahead of the physical
// plan's, and a page's cursor checked against the query before anything is
// planned.
TEST(GraphRowExplainRecord, BuiltFromTheRequestAndItsPage) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();
  GraphOptionalGroup group;
  group.pieces.push_back(E("a", "c", {"LIVES_IN"}));
  GraphRowQuery q;
  // `Nope` is a label no node has. It does not make the explain fail; it comes back as the one
  // warning expected below.
  q.nodes = {with_key(N("a", "Person"), "k1"), N("b", "Nope"), N("c")};
  q.pieces = {E("a", "b", {"KNOWS"}), group};
  q.options.allow_full_scan = true;
  GraphRowPageState page;
  page.effective_at_epoch = 1700000000000;

  auto x = build_graph_row_explain(view, q, page);
  ASSERT_TRUE(x) << x.error().to_string();
  const NormalizedGraphRowQuery n = normalize_graph_row_query(q).value();
  // Computed independently from the same request, output columns and epoch. A difference in any of
  // these inputs could give another fingerprint, so they have to match what the explain uses.
  const GraphRowFingerprints f =
      fingerprint_graph_row_query(q, {std::nullopt, {}, nullptr, n.output_columns}, page.effective_at_epoch, 0).value();
  EXPECT_EQ(x->fingerprint, graph_fingerprint_hex(f.query));
  EXPECT_EQ(x->effective_at_epoch, page.effective_at_epoch);
  EXPECT_EQ(x->warnings, std::vector<std::string>{"UnknownNodeLabel"});
  EXPECT_EQ(x->summaries.warnings, x->warnings);
  std::vector<std::string> kinds;
  for (const PlanDetailNode& e : x->plan) kinds.push_back(e.kind);
  // Gives the position of the first entry of a kind, or the list's size when there is none. A
  // missing GraphRowPhysicalPlan therefore fails the second order check, and missing
  // ProjectionNeeds entries fail the count of 4.
  const auto at = [&](std::string_view k) { return std::find(kinds.begin(), kinds.end(), k) - kinds.begin(); };
  ASSERT_LT(at("OptionalApply"), static_cast<long>(kinds.size()));
  EXPECT_LT(at("OptionalApply"), at("GraphRowPhysicalPlan"));
  EXPECT_LT(at("GraphRowPhysicalPlan"), at("ProjectionNeeds"));
  EXPECT_EQ(kinds.back(), "FinalHydrationProjection");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "ProjectionNeeds"), 4);
  EXPECT_FALSE(x->cursor.supplied);
  EXPECT_EQ(x->summaries.rows_planned, 5u);  // two pieces, three node patterns
  EXPECT_EQ(row_op(*x, "OptionalApply").substr(0, 9), "groups=1;");

  // A cursor page: the fingerprints must match and the row key must fit.
  GraphRowQuery one;
  one.nodes = {with_key(N("a", "Person"), "k1")};
  GraphRowPageState resumed;
  resumed.effective_at_epoch = 1700000000000;
  resumed.original_skip = 0;
  resumed.rows_emitted_after_skip = 1;
  // Builds a cursor as an earlier page of `written` would have left it. Query and row key are
  // parameters so that each failing case below can spoil one of them and leave the other valid.
  const auto cursor_for = [&](const GraphRowQuery& written, SortAtomList key) {
    const NormalizedGraphRowQuery nn = normalize_graph_row_query(written).value();
    GraphRowCursor c;
    c.fingerprints = fingerprint_graph_row_query(written, {std::nullopt, {}, nullptr, nn.output_columns},
                                                 resumed.effective_at_epoch, 0)
                         .value();
    c.effective_at_epoch = resumed.effective_at_epoch;
    c.page_sequence = 2;
    c.rows_emitted_after_skip = 1;
    c.logical_row_key = std::move(key);
    return c;
  };
  one.page.cursor = encode_graph_row_cursor(cursor_for(one, {CursorSortAtom::node_id(d.people[0])}), 1 << 20).value();
  // The page state carries the decoded cursor beside the encoded one in the request. The key has a
  // single atom because the query has one node, and people[0] is the node with key k1.
  resumed.cursor = cursor_for(one, {CursorSortAtom::node_id(d.people[0])});
  auto y = build_graph_row_explain(view, one, resumed);
  ASSERT_TRUE(y) << y.error().to_string();
  EXPECT_TRUE(y->cursor.supplied);
  EXPECT_EQ(y->cursor.message,
            "final-row cursor supplied; page_sequence=2, original_skip=0, rows_emitted_after_skip=1, "
            "effective_at_epoch=1700000000000 came from cursor and fingerprints were validated");

  struct Bad {
    const char* name;
    GraphRowCursor cursor;
    std::string message;
  };
  GraphRowQuery other = one;
  // Renaming the alias leaves the matched node unchanged but changes the query's fingerprint,
  // which is enough for the cursor to be refused.
  other.nodes[0].alias = "z";
  const Bad bad[] = {
      {"another query", cursor_for(other, {CursorSortAtom::node_id(d.people[0])}), "query fingerprint mismatch"},
      {"row key too long", cursor_for(one, {CursorSortAtom::node_id(1), CursorSortAtom::node_id(2)}),
       "cursor logical row key has 2 atom(s), expected 1"},
  };
  for (const Bad& b : bad) {
    // Only the decoded cursor is replaced; the request keeps its valid encoded one. The expected
    // errors therefore show that the check reads the cursor in the page state.
    resumed.cursor = b.cursor;
    auto r = build_graph_row_explain(view, one, resumed);
    ASSERT_FALSE(r) << b.name;
    EXPECT_TRUE(r.error().is(EngineErrorKind::InvalidCursor)) << b.name;
    EXPECT_NE(r.error().to_string().find(b.message), std::string::npos) << b.name << ": " << r.error().to_string();
  }
}

// The caps explain reaches without running a pattern: the page limit, and
// the window of a node-only page (skip + limit + one lookahead row), each
// passes at its cap and fails one past it.
TEST(GraphRowExplainRecord, PageCapsAtAndOnePast) {
  Db d;
  ReadGuard guard = begin_read(*d.db).value();
  const ReadView& view = guard.view();
  struct Case {
    const char* name;
    uint64_t skip, limit;
    std::optional<std::string> error;
  };
  // The first pair varies the page limit with no skip: limit 9 needs a window of 0 + 9 + 1 = 10,
  // below 11, so only the page limit can fail. The second pair stays at limit 8 and varies the
  // skip: 2 + 8 + 1 = 11 fits, 3 + 8 + 1 = 12 does not.
  const Case cases[] = {
      {"page limit at its cap", 0, 8, std::nullopt},
      {"page limit one past", 0, 9, "graph row page limit 9 exceeds max_page_limit 8"},
      {"window at its cap", 2, 8, std::nullopt},
      {"window one past", 3, 8, "graph row max_order_materialization exceeded configured cap 11"},
  };
  for (const Case& c : cases) {
    GraphRowQuery q;
    // A label is enough for this query to be accepted, so full scans are not switched on, and
    // having no edges makes it the node-only page whose window is checked.
    q.nodes = {N("a", "Person")};
    q.options.max_page_limit = 8;
    q.options.max_order_materialization = 11;
    q.page.skip = c.skip;
    q.page.limit = c.limit;
    GraphRowPageState page;
    // Set to the request's skip, as on a first page, so both places that carry the skip agree.
    page.original_skip = c.skip;
    auto x = build_graph_row_explain(view, q, page);
    if (!c.error) {
      EXPECT_TRUE(x) << c.name << ": " << x.error().to_string();
      continue;
    }
    ASSERT_FALSE(x) << c.name;
    EXPECT_TRUE(x.error().is(EngineErrorKind::InvalidOperation)) << c.name;
    // Compares the whole message, unlike the cursor cases, because it contains the limit and the
    // cap that were applied.
    EXPECT_EQ(x.error().message(), *c.error) << c.name;
  }
}

}  // namespace graph_row_anchor_test
}  // namespace velstrand::query
