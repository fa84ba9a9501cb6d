// Lowering of graph-row pattern pieces over hand-built normalized queries:
// required segments and their barriers, optional groups (correlated,
// uncorrelated, nested) with their introduced and correlated slots, hidden
// occurrence numbers across groups, fixed path compositions and where they
// land, edge label resolution and its warnings, bound edge ids, the
// refusals of a query that disagrees with its schema, and optional groups
// past the nesting cap (100k levels in a child process on a small stack).
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/labels/label_registry.h"
#include "engine/view/label_catalog.h"
#include "query/plan/graph_fixed_path_slots.h"
#include "query/plan/graph_row_lowering.h"
#include "query/requests/graph_row_normalize.h"
#include "testing/small_stack_child.h"

namespace velstrand::query {
namespace graph_row_lowering_test {

using Kind = GraphBindingKind;
using Tag = GraphRowRuntimePieceTag;

// The ids are registered in the order KNOWS = 1, LIKES = 2, so a filter given as LIKES, KNOWS
// shows in its result whether ids come back sorted.
constexpr LabelId kKnows = 1;
constexpr LabelId kLikes = 2;

// Just these two names are registered, so a test can use any other non-empty name, such as NOPE,
// as an unknown edge label. The catalog is built from the finished token table and shared as
// const.
ReadView view_with_edge_labels() {
  LabelTokens tokens;
  EXPECT_TRUE(register_edge_label_token(tokens, "KNOWS", kKnows, std::nullopt).has_value());
  EXPECT_TRUE(register_edge_label_token(tokens, "LIKES", kLikes, std::nullopt).has_value());
  ReadView v;
  v.labels = std::make_shared<const LabelCatalog>(tokens);
  return v;
}

// Slot indexes count from zero within a kind: in a fixture with nodes a and b and an edge r, b is
// node(1) and r is edge(0). A reference therefore needs both parts to name a slot.
BindingSlotRef node(uint64_t i) { return {i, Kind::Node}; }
BindingSlotRef edge(uint64_t i) { return {i, Kind::Edge}; }
BindingSlotRef path(uint64_t i) { return {i, Kind::Path}; }
BindingSlotRef hidden(uint64_t i) { return {i, Kind::Hidden}; }

// An edge without an alias takes the next hidden occurrence slot, so leaving `alias` out also
// raises the hidden count the fixture needs. Empty `labels` means no label restriction, which is
// not the same as a filter that matches no label.
GraphEdgePattern E(std::string from, std::string to, std::optional<std::string> alias = std::nullopt,
                   std::vector<std::string> labels = {}) {
  GraphEdgePattern e;
  e.alias = std::move(alias);
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  e.label_filter = std::move(labels);
  return e;
}

// Either alias, path or edge, keeps the piece from taking a hidden slot; with neither it takes the
// next number, from the same sequence as anonymous fixed edges. The bounds are 1 to 3 hops unless
// a test overwrites them.
GraphVariableLengthPattern V(std::string from, std::string to, std::optional<std::string> path_alias = std::nullopt,
                             std::optional<std::string> edge_alias = std::nullopt) {
  GraphVariableLengthPattern v;
  v.from_alias = std::move(from);
  v.to_alias = std::move(to);
  v.path_alias = std::move(path_alias);
  v.edge_alias = std::move(edge_alias);
  v.min_hops = 1;
  v.max_hops = 3;
  return v;
}

// Takes the pieces by value, so groups nest by passing one O(...) inside the list of another.
GraphOptionalGroup O(std::vector<GraphPatternPiece> pieces, std::optional<GraphExpr> where = std::nullopt) {
  return GraphOptionalGroup{std::move(pieces), std::move(where)};
}

// A normalized query built by hand: node slots for `nodes` in order, then
// the named edge, path and scalar slots, then `hidden` hidden slots, as
// normalization numbers them.
struct Fixture {
  ReadView view = view_with_edge_labels();
  NormalizedGraphRowQuery q;
  std::vector<ResolvedNodePattern> nodes;
  GraphNodeIndex node_index;

  // A node's position in `nodes`, its entry in `node_index` and its slot index all follow the
  // order of `node_aliases`. Expected values such as node(2) for the third alias rest on that.
  Fixture(std::vector<std::string> node_aliases, std::vector<std::string> edges = {},
          std::vector<std::string> paths = {}, uint64_t hidden_count = 0) {
    for (std::string& a : node_aliases) {
      BindingSlotRef s = add_binding_slot(q.schema, a, Kind::Node, false).value();
      node_index[a] = nodes.size();
      nodes.push_back(ResolvedNodePattern{NormalizedNodeQuery{}, a, s});
    }
    for (std::string& a : edges) (void)add_binding_slot(q.schema, a, Kind::Edge, false).value();
    for (std::string& a : paths) (void)add_binding_slot(q.schema, a, Kind::Path, false).value();
    // The slots are labelled as edge occurrences even where a variable-length piece will take one.
    // Lowering finds them by number, so the count has to cover the anonymous pieces of a test,
    // those inside groups included; spare slots do no harm.
    for (uint64_t i = 0; i < hidden_count; ++i) {
      (void)add_hidden_occurrence_slot(q.schema, fmt::format("__hidden_edge_occurrence_{}", i), false).value();
    }
  }

  // Stores the pieces in `q` and lowers the whole query, so anything else a test sets on `q`
  // (scopes, id bindings, bound slots, the product flag) has to be set before this call.
  Result<ResolvedGraphRowQuery> lower(std::vector<GraphPatternPiece> pieces) {
    q.pieces = std::move(pieces);
    return lower_graph_row_query_pieces(view, q, nodes, node_index);
  }
  // For queries that must lower. ASSERT macros need a void function, so a failure is recorded with
  // EXPECT, along with the error text, and an empty query is returned.
  ResolvedGraphRowQuery ok(std::vector<GraphPatternPiece> pieces) {
    auto r = lower(std::move(pieces));
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.has_value() ? std::move(*r) : ResolvedGraphRowQuery{};
  }
};

// Lists one level of pieces and does not descend into optional groups; a group's own pieces need a
// second call on its `group`.
std::vector<Tag> tags(const ResolvedGraphRowQuery& r) {
  std::vector<Tag> out;
  for (const GraphRowRuntimePiece& p : r.pieces) out.push_back(p.tag());
  return out;
}

// Collects the segment index held by the barriers, in piece order, which lets a test check that
// barriers and `required_segments` line up.
std::vector<uint64_t> barrier_segments(const ResolvedGraphRowQuery& r) {
  std::vector<uint64_t> out;
  for (const GraphRowRuntimePiece& p : r.pieces) {
    if (p.barrier()) out.push_back(p.barrier()->segment);
  }
  return out;
}

using Preceding = std::vector<GraphPrecedingPiece>;
constexpr auto kOpt = GraphPrecedingPieceKind::Optional;
constexpr auto kVar = GraphPrecedingPieceKind::VariableLength;

// With no pieces there is nothing to bind or wait for, so no segment or barrier appears, while the
// nodes and their index must still reach the result unchanged.
TEST(GraphRowLowering, NoPiecesPassesTheNodesThrough) {
  Fixture f({"a", "b"});
  ResolvedGraphRowQuery r = f.ok({});
  EXPECT_TRUE(r.edges.empty());
  EXPECT_TRUE(r.required_segments.empty());
  EXPECT_TRUE(r.pieces.empty());
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.nodes.size(), 2u);
  EXPECT_EQ(r.nodes[1].alias, "b");
  EXPECT_EQ(r.nodes[1].slot, node(1));
  EXPECT_EQ(r.node_index, f.node_index);
}

TEST(GraphRowLowering, RunsOfFixedEdgesBecomeSegmentsWithBarriers) {
  struct Case {
    const char* name;
    std::vector<GraphPatternPiece> pieces;
    std::vector<Tag> tags;
    // Positions in the lowered edge list, not piece indexes. In edge, variable length, edge, the
    // last piece has index 2 but its edge is edge 1.
    std::vector<std::vector<uint64_t>> segment_edges;
    // One list per segment. An entry pairs the index of an earlier piece in the query with its
    // kind, so {1, kVar} means that piece 1, a variable-length path, comes before this segment.
    std::vector<Preceding> preceding;
  };
  std::vector<Case> cases;
  cases.push_back({"two edges", {E("a", "b"), E("b", "c")}, {Tag::RequiredSegmentBarrier}, {{0, 1}}, {{}}});
  // The variable-length piece at 1 ends the first run, so edges 0 and 1 land in separate segments.
  // The first has nothing before it, while the second records piece 1.
  cases.push_back({"edge, variable length, edge",
                   {E("a", "b"), V("b", "c"), E("c", "a")},
                   {Tag::RequiredSegmentBarrier, Tag::VariableLengthPath, Tag::RequiredSegmentBarrier},
                   {{0}, {1}},
                   {{}, {{1, kVar}}}});
  // Preceding entries are stored on the segment that follows them. No fixed edge follows here, so
  // there is no segment to hold them and the list of segments stays empty.
  cases.push_back({"two variable-length pieces drop their preceding entries",
                   {V("a", "b"), V("b", "c")},
                   {Tag::VariableLengthPath, Tag::VariableLengthPath},
                   {},
                   {}});
  // The group's edge a to c lives in the group's own edge list, so the later edge a to b is edge 0
  // at the top level although it is piece 1.
  cases.push_back({"optional, edge",
                   {O({E("a", "c")}), E("a", "b")},
                   {Tag::OptionalApply, Tag::RequiredSegmentBarrier},
                   {{0}},
                   {{{0, kOpt}}}});
  // Pieces of different kinds add up until a fixed run begins: the segment made of pieces 2 and 3
  // lists both piece 0 and piece 1, in query order.
  cases.push_back({"variable length, optional, edge, edge",
                   {V("a", "b"), O({E("b", "c")}), E("a", "b"), E("b", "c")},
                   {Tag::VariableLengthPath, Tag::OptionalApply, Tag::RequiredSegmentBarrier},
                   {{0, 1}},
                   {{{0, kVar}, {1, kOpt}}}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hidden slots cover every anonymous occurrence of the cases.
    Fixture f({"a", "b", "c"}, {}, {}, 4);
    ResolvedGraphRowQuery r = f.ok(std::move(c.pieces));
    EXPECT_EQ(tags(r), c.tags);
    // An assertion rather than an expectation, because the loop below indexes `required_segments`
    // by the expected count.
    ASSERT_EQ(r.required_segments.size(), c.segment_edges.size());
    for (size_t s = 0; s < c.segment_edges.size(); ++s) {
      EXPECT_EQ(r.required_segments[s].edges, c.segment_edges[s]);
      EXPECT_EQ(r.required_segments[s].preceding_pieces, c.preceding[s]);
    }
    // Segment s must be announced by the barrier at position s, with none missing or repeated, so
    // the expected list is simply 0, 1, 2 and so on.
    std::vector<uint64_t> expected_barriers;
    for (size_t s = 0; s < c.segment_edges.size(); ++s) expected_barriers.push_back(s);
    EXPECT_EQ(barrier_segments(r), expected_barriers);
  }
}

TEST(GraphRowLowering, AProductOfPartsTakesASegmentPerPartAtTheTopLevel) {
  // Parts in the order of their first edges, each part's edges in piece
  // order; an optional group keeps its run whole.
  const std::vector<GraphPatternPiece> pieces = {E("a", "b"), E("c", "d"), E("b", "e"),
                                                 O({E("a", "c"), E("d", "e")})};
  // The same pieces are lowered with the flag off and on. Edges 0 (a, b) and 2 (b, e) share b,
  // while edge 1 (c, d) touches neither, so the product form gives {0, 2} and {1} and the plain
  // form gives {0, 1, 2}.
  for (bool product : {false, true}) {
    SCOPED_TRACE(product);
    Fixture f({"a", "b", "c", "d", "e"}, {}, {}, 5);
    f.q.product_of_parts = product;
    ResolvedGraphRowQuery r = f.ok(pieces);
    const std::vector<std::vector<uint64_t>> top = product ? std::vector<std::vector<uint64_t>>{{0, 2}, {1}}
                                                           : std::vector<std::vector<uint64_t>>{{0, 1, 2}};
    ASSERT_EQ(r.required_segments.size(), top.size());
    for (size_t s = 0; s < top.size(); ++s) {
      EXPECT_EQ(r.required_segments[s].edges, top[s]);
      EXPECT_TRUE(r.required_segments[s].preceding_pieces.empty());
    }
    EXPECT_EQ(barrier_segments(r), product ? std::vector<uint64_t>({0, 1}) : std::vector<uint64_t>({0}));
    // The group's edges a to c and d to e share no alias, so splitting by parts would separate
    // them. They must stay together as {0, 1} in both runs, with edge numbers starting again at 0
    // inside the group.
    const OptionalApplyRuntime* group = r.pieces.back().optional();
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->group->required_segments.size(), 1u);
    EXPECT_EQ(group->group->required_segments[0].edges, (std::vector<uint64_t>{0, 1}));
  }
  // After a variable-length piece its ends are bound: the edges that touch
  // them are one part, whatever else they share.
  Fixture f({"a", "b", "c", "d", "e", "x"}, {}, {}, 5);
  f.q.product_of_parts = true;
  // Piece 0 binds a and b. Edge 0 (b, c) and edge 2 (a, x) have no alias in common, yet both touch
  // a bound end, so they form one part that records piece 0. Edge 1 (d, e) touches neither end and
  // stands alone with no preceding piece.
  ResolvedGraphRowQuery r = f.ok({V("a", "b"), E("b", "c"), E("d", "e"), E("a", "x")});
  ASSERT_EQ(r.required_segments.size(), 2u);
  EXPECT_EQ(r.required_segments[0].edges, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(r.required_segments[0].preceding_pieces, (Preceding{{0, kVar}}));
  EXPECT_EQ(r.required_segments[1].edges, (std::vector<uint64_t>{1}));
  EXPECT_TRUE(r.required_segments[1].preceding_pieces.empty());
}

TEST(GraphRowLowering, EdgeRecordsCarrySlotsIdsFilterAndDirection) {
  Fixture f({"a", "b"}, {"r"}, {}, 1);
  // The ids are out of order and 7 appears twice; the lowered edge must hold them sorted and
  // without repeats, as {3, 7}.
  f.q.edge_id_bindings["r"] = {7, 3, 7};
  GraphEdgePattern named = E("a", "b", "r");
  named.direction = EdgeDirection::Incoming;
  EdgeFilter leaf;
  leaf.kind = FilterKind::PropertyExists;
  leaf.key = "since";
  // An And with a single child is a form that filter normalization rewrites, so finding the child
  // itself in the result shows that the filter was not copied through as written.
  EdgeFilter one_child;
  one_child.kind = FilterKind::And;
  one_child.children = {leaf};
  named.filter = one_child;
  ResolvedGraphRowQuery r = f.ok({named, E("b", "a")});
  ASSERT_EQ(r.edges.size(), 2u);
  const ResolvedEdgePattern& e0 = r.edges[0];
  EXPECT_EQ(e0.from_slot, node(0));
  EXPECT_EQ(e0.to_slot, node(1));
  EXPECT_EQ(e0.edge_slot, edge(0));
  EXPECT_FALSE(e0.hidden_slot);
  EXPECT_EQ(e0.edge_ids, (std::vector<EdgeId>{3, 7}));
  EXPECT_EQ(e0.direction, EdgeDirection::Incoming);
  EXPECT_EQ(e0.alias, "r");
  // The filter is the normalized one: the single-child And folds away.
  EXPECT_EQ(e0.filter.kind, FilterKind::PropertyExists);
  const ResolvedEdgePattern& e1 = r.edges[1];
  EXPECT_FALSE(e1.edge_slot);
  // The named edge before it uses its own slot and takes no hidden number, so the numbering starts
  // at 0 with this second edge.
  EXPECT_EQ(e1.hidden_slot, hidden(0));
  EXPECT_TRUE(e1.edge_ids.empty());
  EXPECT_EQ(e1.filter.kind, FilterKind::True);
}

TEST(GraphRowLowering, EdgeLabelsResolveWithOneWarning) {
  struct Case {
    std::vector<std::string> labels;
    // No value means that any label will do. An empty list means that names were given but none is
    // known, so no label can match. Mixing up the two would turn an empty result into an
    // unrestricted one.
    std::optional<std::vector<LabelId>> ids;
    bool warned;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt, false},
      {{"KNOWS", "KNOWS"}, std::vector<LabelId>{kKnows}, false},
      {{"LIKES", "KNOWS"}, std::vector<LabelId>{kKnows, kLikes}, false},
      {{"KNOWS", "NOPE"}, std::vector<LabelId>{kKnows}, true},
      {{"NOPE", "NADA"}, std::vector<LabelId>{}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.labels, ",")));
    Fixture f({"a", "b"}, {}, {}, 2);
    // The variable-length piece carries the same names as the fixed edge, so both kinds of piece
    // have to resolve them alike. For KNOWS, NOPE both end up with {1}, and the unknown name is
    // dropped with a warning.
    GraphVariableLengthPattern v = V("b", "a");
    v.label_filter = c.labels;
    ResolvedGraphRowQuery r = f.ok({E("a", "b", std::nullopt, c.labels), v});
    ASSERT_EQ(r.edges.size(), 1u);
    EXPECT_EQ(r.edges[0].label_ids, c.ids);
    // Index 1 because the barrier of the fixed edge comes first in the lowered pieces.
    const VariableLengthPathRuntime* vl = r.pieces[1].variable_length();
    ASSERT_NE(vl, nullptr);
    EXPECT_EQ(vl->label_ids, c.ids);
    const std::vector<PlanWarning> warned = {PlanWarning::UnknownEdgeLabel};
    EXPECT_EQ(r.edges[0].warnings, c.warned ? warned : std::vector<PlanWarning>{});
    // Two pieces with unknown names leave one warning in the list.
    EXPECT_EQ(r.warnings, c.warned ? warned : std::vector<PlanWarning>{});
  }
  // A name that is no valid label name is the label check's error.
  Fixture f({"a", "b"}, {}, {}, 1);
  // An empty name fails the whole lowering, unlike an unknown name, which leaves just a warning.
  auto bad = f.lower({E("a", "b", std::nullopt, {""})});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "label token name must not be empty");
}

TEST(GraphRowLowering, EdgeFilterRefusalsPassThrough) {
  // A node-only kind in an edge filter: normalization's own error, for a
  // fixed edge and for a variable-length piece alike.
  EdgeFilter bad;
  bad.kind = FilterKind::KeyEquals;
  bad.key = "k";
  // The expected text is taken from the normalizer itself, so the test checks that lowering hands
  // the error on unchanged and does not depend on its wording.
  auto expected = normalize_edge_filter(bad);
  ASSERT_FALSE(expected.has_value());
  GraphEdgePattern e = E("a", "b", "r");
  e.filter = bad;
  GraphVariableLengthPattern v = V("a", "b", "p");
  v.filter = bad;
  for (GraphPatternPiece piece : {GraphPatternPiece(e), GraphPatternPiece(v)}) {
    // Both pieces carry an alias, r or p, so no hidden slot is needed and the filter is the one
    // thing left to refuse.
    Fixture f({"a", "b"}, {"r"}, {"p"});
    auto r = f.lower({std::move(piece)});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), expected.error().message());
  }
}

TEST(GraphRowLowering, VariableLengthPiecesTakeTheirSlots) {
  Fixture f({"a", "b"}, {"e"}, {"p"}, 1);
  // As for fixed edges, the bound ids must come out sorted and without repeats: {9, 9, 2} becomes
  // {2, 9}.
  f.q.edge_id_bindings["e"] = {9, 9, 2};
  GraphVariableLengthPattern single = V("b", "a", std::nullopt, "e");
  single.min_hops = single.max_hops = 1;
  single.direction = EdgeDirection::Both;
  // The three pieces cover the three ways to be named: a path alias, an edge alias and no alias.
  // The third also starts and ends at the same node, which is allowed.
  ResolvedGraphRowQuery r = f.ok({V("a", "b", "p"), single, V("a", "a")});
  ASSERT_EQ(r.pieces.size(), 3u);
  const VariableLengthPathRuntime& p0 = *r.pieces[0].variable_length();
  EXPECT_EQ(p0.path_slot, path(0));
  EXPECT_FALSE(p0.edge_slot);
  EXPECT_FALSE(p0.hidden_slot);  // a path alias takes no hidden number
  EXPECT_EQ(p0.piece_index, 0u);
  EXPECT_EQ(p0.max_hops, 3);
  EXPECT_EQ(p0.filter.kind, FilterKind::True);
  const VariableLengthPathRuntime& p1 = *r.pieces[1].variable_length();
  EXPECT_EQ(p1.edge_slot, edge(0));
  EXPECT_EQ(p1.from_slot, node(1));
  EXPECT_EQ(p1.edge_ids, (std::vector<EdgeId>{2, 9}));
  EXPECT_EQ(p1.direction, EdgeDirection::Both);
  EXPECT_EQ(p1.min_hops, 1);
  const VariableLengthPathRuntime& p2 = *r.pieces[2].variable_length();
  EXPECT_EQ(p2.hidden_slot, hidden(0));
  // `piece_index` is the position in the query. It equals the position among the lowered pieces
  // here because no fixed edge adds a barrier.
  EXPECT_EQ(p2.piece_index, 2u);
}

TEST(GraphRowLowering, HiddenOccurrencesAreNumberedDepthFirstThroughGroups) {
  // Anonymous edges at 0 and 2 around a group with one anonymous edge, then
  // a path with an alias (no number) and an anonymous one (number 3).
  Fixture f({"a", "b", "c"}, {}, {"p"}, 4);
  // Numbers are handed out in the order the query is read, entering a group where it stands: the
  // first edge takes 0, the group's edge 1, the next edge 2, the path p none and the last path 3.
  ResolvedGraphRowQuery r = f.ok({E("a", "b"), O({E("b", "c")}), E("c", "a"), V("a", "b", "p"), V("b", "c")});
  ASSERT_EQ(r.edges.size(), 2u);
  EXPECT_EQ(r.edges[0].hidden_slot, hidden(0));
  // This would be hidden(1) if the top level were numbered before the groups.
  EXPECT_EQ(r.edges[1].hidden_slot, hidden(2));
  const OptionalApplyRuntime* g = r.pieces[1].optional();
  ASSERT_NE(g, nullptr);
  ASSERT_EQ(g->group->edges.size(), 1u);
  EXPECT_EQ(g->group->edges[0].hidden_slot, hidden(1));
  EXPECT_EQ(r.pieces.back().variable_length()->hidden_slot, hidden(3));
}

TEST(GraphRowLowering, OptionalGroupsIntroduceAndCorrelateSlots) {
  // a and b bound by the first edge; the first group joins b to c through
  // r, the second joins c (introduced by the first) to d through s, the
  // third is uncorrelated (d to e, all introduced by it).
  Fixture f({"a", "b", "c", "d", "e"}, {"r", "s", "t"}, {}, 1);
  // The predicate reads a.age and the size of c. One is bound before the group and the other by
  // the group itself, so the test can tell which reads count as correlation.
  GraphExpr where = GraphExpr::binary(GraphExpr::property("a", "age"), GraphBinaryOp::Gt,
                                      GraphExpr::function(FunctionId::Size, {GraphExpr::binding("c")}));
  ResolvedGraphRowQuery r = f.ok({E("a", "b"), O({E("b", "c", "r")}, where), O({E("c", "d", "s")}),
                                  O({E("e", "e", "t")})});
  EXPECT_EQ(tags(r), (std::vector<Tag>{Tag::RequiredSegmentBarrier, Tag::OptionalApply, Tag::OptionalApply,
                                       Tag::OptionalApply}));
  const OptionalApplyRuntime& g1 = *r.pieces[1].optional();
  // Slots are listed by kind and then by index, the hidden ones last. Hidden(0) is the anonymous
  // edge from a to b, which also counts as bound.
  EXPECT_EQ(g1.outer_bound_slots, (std::vector<BindingSlotRef>{node(0), node(1), hidden(0)}));
  // The predicate reads a (bound before) and c (bound inside): only a and
  // the edge's b correlate.
  EXPECT_EQ(g1.correlated_slots, (std::vector<BindingSlotRef>{node(0), node(1)}));
  EXPECT_EQ(g1.introduced_slots, (std::vector<BindingSlotRef>{node(2), edge(0)}));
  EXPECT_TRUE(g1.has_predicate);
  EXPECT_TRUE(g1.predicate.has_value());
  EXPECT_EQ(g1.piece_index, 1u);
  EXPECT_EQ(g1.group_piece_count, 1u);
  ASSERT_TRUE(g1.group);
  // The group carries the full node list of the query, not just b and c, so a node position means
  // the same at each level.
  EXPECT_EQ(g1.group->nodes.size(), 5u);
  EXPECT_EQ(g1.group->pieces.size(), 1u);  // the group's own barrier
  const OptionalApplyRuntime& g2 = *r.pieces[2].optional();
  // c is bound by the optional group before this one, and what an earlier group introduces counts
  // as bound for later ones. So c correlates here and is not introduced a second time.
  EXPECT_EQ(g2.correlated_slots, (std::vector<BindingSlotRef>{node(2)}));
  EXPECT_EQ(g2.introduced_slots, (std::vector<BindingSlotRef>{node(3), edge(1)}));
  EXPECT_FALSE(g2.has_predicate);
  EXPECT_FALSE(g2.predicate.has_value());
  const OptionalApplyRuntime& g3 = *r.pieces[3].optional();
  // The group uses e alone, which nothing has bound before, so it shares no slot with the outer
  // rows.
  EXPECT_TRUE(g3.correlated_slots.empty());
  EXPECT_EQ(g3.introduced_slots, (std::vector<BindingSlotRef>{node(4), edge(2)}));
  EXPECT_EQ(g3.outer_bound_slots,
            (std::vector<BindingSlotRef>{node(0), node(1), node(2), node(3), edge(0), edge(1), hidden(0)}));
}

TEST(GraphRowLowering, NestedGroupsCorrelateWithEveryLevel) {
  // Incoming rows bind a; the outer group binds b, the inner one c and
  // reads a in its predicate.
  Fixture f({"a", "b", "c"}, {}, {}, 2);
  // Slots that arrive already bound are treated like those bound by earlier pieces. Without this
  // line a would be introduced by the outer group instead of correlating with it.
  f.q.initially_bound_slots = {node(0)};
  GraphExpr inner_where = GraphExpr::is_not_null(GraphExpr::node_field("a", GraphNodeField::Key));
  ResolvedGraphRowQuery r = f.ok({O({E("a", "b"), O({E("b", "c")}, inner_where)})});
  const OptionalApplyRuntime& outer = *r.pieces[0].optional();
  EXPECT_EQ(outer.outer_bound_slots, (std::vector<BindingSlotRef>{node(0)}));
  // The nested group's endpoints and predicate count for the outer group.
  EXPECT_EQ(outer.correlated_slots, (std::vector<BindingSlotRef>{node(0)}));
  // What the nested group introduces, c and its hidden edge, also belongs to the group around it,
  // since both come into being while the outer group is applied.
  EXPECT_EQ(outer.introduced_slots, (std::vector<BindingSlotRef>{node(1), node(2), hidden(0), hidden(1)}));
  // Counts the direct pieces, the edge and the nested group. The edge inside the nested group is
  // not added, or this would be 3.
  EXPECT_EQ(outer.group_piece_count, 2u);
  const ResolvedGraphRowQuery& g = *outer.group;
  EXPECT_EQ(tags(g), (std::vector<Tag>{Tag::RequiredSegmentBarrier, Tag::OptionalApply}));
  const OptionalApplyRuntime& inner = *g.pieces[1].optional();
  EXPECT_EQ(inner.outer_bound_slots, (std::vector<BindingSlotRef>{node(0), node(1), hidden(0)}));
  // b correlates as an endpoint of the inner edge, and a through the predicate alone.
  EXPECT_EQ(inner.correlated_slots, (std::vector<BindingSlotRef>{node(0), node(1)}));
  EXPECT_EQ(inner.introduced_slots, (std::vector<BindingSlotRef>{node(2), hidden(1)}));
  EXPECT_EQ(inner.group->edges[0].hidden_slot, hidden(1));
}

TEST(GraphRowLowering, GroupWarningsMergeOnce) {
  Fixture f({"a", "b"}, {}, {}, 3);
  // One unknown name sits inside the group and another at the top level. The outer list must hold
  // the warning once, while the group's own query keeps its copy.
  ResolvedGraphRowQuery r = f.ok({E("a", "b"), O({E("b", "a", std::nullopt, {"NOPE"})}), E("b", "a", std::nullopt, {"GONE"})});
  EXPECT_EQ(r.warnings, std::vector<PlanWarning>{PlanWarning::UnknownEdgeLabel});
  EXPECT_EQ(r.pieces[1].optional()->group->warnings, std::vector<PlanWarning>{PlanWarning::UnknownEdgeLabel});
}

// `edges` and `after` are piece indexes within the list the scope belongs to. `in` leads to that
// list through the indexes of the enclosing groups: empty is the top level, and {1} is the
// optional group at piece 1.
GraphFixedPathScope scope(std::string alias, std::vector<std::string> nodes, std::vector<uint64_t> edges,
                          uint64_t after, std::vector<uint64_t> in = {}) {
  return GraphFixedPathScope{std::move(in), std::move(alias), std::move(nodes), std::move(edges), after};
}

TEST(GraphRowLowering, FixedPathsComposeAfterTheBarrierOfTheirEdges) {
  {
    // Edge, Edge, VariableLength with the path after piece 1: between the
    // barrier and the variable-length piece.
    Fixture f({"a", "b", "c"}, {"r"}, {"p"}, 2);
    // The path reads the edges of pieces 0 and 1, which are bound once their barrier has been
    // passed, so composing has to come after that barrier.
    f.q.fixed_path_scopes = {scope("p", {"a", "b", "c"}, {0, 1}, 1)};
    ResolvedGraphRowQuery r = f.ok({E("a", "b", "r"), E("b", "c"), V("c", "a")});
    EXPECT_EQ(tags(r), (std::vector<Tag>{Tag::RequiredSegmentBarrier, Tag::FixedPathCompose, Tag::VariableLengthPath}));
    const FixedPathComposeRuntime& c = *r.pieces[1].fixed_path();
    EXPECT_EQ(c.path_alias, "p");
    EXPECT_EQ(c.path_slot, path(0));
    EXPECT_EQ(c.node_slots, (std::vector<BindingSlotRef>{node(0), node(1), node(2)}));
    // The flag tells which kind of slot stands for the edge: false for the named r, true for the
    // anonymous edge with hidden(0).
    EXPECT_EQ(c.edge_slots, (std::vector<FixedPathEdgeSlot>{{false, edge(0)}, {true, hidden(0)}}));
  }
  {
    // Three edges, the path after piece 1: after the only barrier, at the
    // end.
    Fixture f({"a", "b", "c", "d"}, {}, {"p"}, 3);
    // The path is complete after piece 1, but piece 2 belongs to the same run of fixed edges. The
    // run is not cut for the path, so composing waits until the whole segment is done.
    f.q.fixed_path_scopes = {scope("p", {"a", "b", "c"}, {0, 1}, 1)};
    ResolvedGraphRowQuery r = f.ok({E("a", "b"), E("b", "c"), E("c", "d")});
    EXPECT_EQ(tags(r), (std::vector<Tag>{Tag::RequiredSegmentBarrier, Tag::FixedPathCompose}));
  }
  {
    // Same composition point: bytewise alias order, a prefix first; a
    // scope inside the group lands in the group's pieces; the path slot
    // counts as bound for the group that follows.
    Fixture f({"a", "b", "c"}, {}, {"pb1", "pa", "pab", "q"}, 3);
    // The scopes arrive as pb1, pab, pa and must come out as pa, pab, pb1. Path slots follow the
    // fixture's order instead, so pab is path(2) and q is path(3).
    f.q.fixed_path_scopes = {scope("pb1", {"a", "b"}, {0}, 0), scope("pab", {"a", "b"}, {0}, 0),
                             scope("pa", {"a", "b"}, {0}, 0), scope("q", {"b", "c"}, {0}, 0, {1})};
    GraphExpr reads_path = GraphExpr::path_field("pab", GraphPathField::Length);
    ResolvedGraphRowQuery r = f.ok({E("a", "b"), O({E("b", "c")}), O({E("c", "a")}, reads_path)});
    ASSERT_EQ(tags(r), (std::vector<Tag>{Tag::RequiredSegmentBarrier, Tag::FixedPathCompose, Tag::FixedPathCompose,
                                         Tag::FixedPathCompose, Tag::OptionalApply, Tag::OptionalApply}));
    EXPECT_EQ(r.pieces[1].fixed_path()->path_alias, "pa");
    EXPECT_EQ(r.pieces[2].fixed_path()->path_alias, "pab");
    EXPECT_EQ(r.pieces[3].fixed_path()->path_alias, "pb1");
    const OptionalApplyRuntime& g = *r.pieces[4].optional();
    EXPECT_EQ(tags(*g.group), (std::vector<Tag>{Tag::RequiredSegmentBarrier, Tag::FixedPathCompose}));
    EXPECT_EQ(g.group->pieces[1].fixed_path()->edge_slots, (std::vector<FixedPathEdgeSlot>{{true, hidden(1)}}));
    EXPECT_EQ(g.introduced_slots, (std::vector<BindingSlotRef>{node(2), path(3), hidden(1)}));
    // c and a correlate as endpoints, and path(2) because the predicate reads the length of pab.
    // The path must already be bound by its compose step when this group is reached.
    EXPECT_EQ(r.pieces[5].optional()->correlated_slots, (std::vector<BindingSlotRef>{node(0), node(2), path(2)}));
  }
}

TEST(GraphRowLowering, DisagreementsWithTheSchemaAreRefused) {
  struct Case {
    const char* name;
    std::vector<GraphPatternPiece> pieces;
    std::vector<GraphFixedPathScope> scopes;
    const char* message;
  };
  GraphExpr unknown_in_where = GraphExpr::property("zz", "k");
  std::vector<Case> cases;
  cases.push_back({"edge from", {E("x", "b")}, {}, "graph row edge references unknown from alias 'x'"});
  cases.push_back({"edge to", {E("a", "x")}, {}, "graph row edge references unknown to alias 'x'"});
  cases.push_back({"edge alias", {E("a", "b", "x")}, {}, "graph row edge alias 'x' is missing from binding schema"});
  // The fixture has one hidden slot. The first anonymous edge takes number 0, so the second asks
  // for number 1 and is refused by that number.
  cases.push_back({"hidden edge", {E("a", "b"), E("b", "a")}, {}, "graph row hidden edge occurrence slot 1 is missing"});
  cases.push_back({"path from", {V("x", "b")}, {}, "graph row variable-length pattern references unknown from alias 'x'"});
  cases.push_back({"path to", {V("a", "x")}, {}, "graph row variable-length pattern references unknown to alias 'x'"});
  cases.push_back({"path alias", {V("a", "b", "x")}, {}, "graph row path alias 'x' is missing from binding schema"});
  cases.push_back({"path edge alias",
                   {V("a", "b", std::nullopt, "x")},
                   {},
                   "graph row variable-length edge alias 'x' is missing from binding schema"});
  cases.push_back({"hidden path", {E("a", "b"), V("b", "a")}, {}, "graph row hidden path occurrence slot 1 is missing"});
  // The message is the general one for unknown bindings, not the edge message of the first cases:
  // the names a group refers to are resolved before its own edges are lowered.
  cases.push_back({"group endpoint", {O({E("a", "y")})}, {}, "graph row references unknown binding 'y'"});
  cases.push_back({"group predicate", {O({E("a", "b")}, unknown_in_where)}, {}, "graph row references unknown binding 'zz'"});
  // The unknown name sits two groups deep, so collecting the references of the outer group has to
  // look through nested groups as well.
  cases.push_back({"nested group endpoint", {O({O({V("w", "b")})})}, {}, "graph row references unknown binding 'w'"});
  cases.push_back({"fixed path alias", {E("a", "b")}, {scope("x", {"a", "b"}, {0}, 0)},
                   "graph row fixed path alias 'x' is missing from binding schema"});
  cases.push_back({"fixed path node", {E("a", "b")}, {scope("p", {"a", "x"}, {0}, 0)},
                   "graph row fixed path 'p' references missing node alias 'x'"});
  // Piece 1 is no fixed edge of this list.
  cases.push_back({"fixed path edge piece", {E("a", "b"), V("b", "a", "p")}, {scope("p", {"a", "b"}, {1}, 1)},
                   "graph row fixed path 'p' references missing fixed edge piece 1"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The schema knows a, b, the path p and one hidden slot. The names x, y, w and zz used by the
    // cases are absent from it, and each case goes wrong in one place.
    Fixture f({"a", "b"}, {}, {"p"}, 1);
    f.q.fixed_path_scopes = c.scopes;
    auto r = f.lower(std::move(c.pieces));
    ASSERT_FALSE(r.has_value());
    // These refusals share one error kind, so the message is what tells them apart.
    EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidOperation);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(GraphRowLowering, FixedPathSlotResolversRefuseWhatTheyCannotName) {
  std::vector<ResolvedNodePattern> nodes(1);
  nodes[0].alias = "a";
  // Slot 4 differs from the record's position 0, so the test fails if the resolver returns the
  // position instead of the stored slot.
  nodes[0].slot = node(4);
  // The entry for `stale` points at position 5 of a one-element list. It must be refused with the
  // same message as a name that is not in the index at all.
  const GraphNodeIndex node_index = {{"a", 0}, {"stale", 5}};
  EXPECT_EQ(resolve_fixed_path_node_slots("p", "a", node_index, nodes).value(), node(4));
  for (const char* missing : {"b", "stale"}) {
    auto r = resolve_fixed_path_node_slots("p", missing, node_index, nodes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), fmt::format("graph row fixed path 'p' references missing node alias '{}'", missing));
  }

  std::vector<ResolvedEdgePattern> edges(3);
  edges[0].edge_slot = edge(2);
  edges[1].hidden_slot = hidden(5);  // only the secondary slot
  // A slot that is present but of kind NoSlot has to be refused just like an edge with no slot, as
  // the case for piece 3 checks.
  edges[2].edge_slot = BindingSlotRef{0, Kind::NoSlot};
  // Maps a piece index to a position in `edges`. Piece 1 is left out, and piece 4 points at
  // position 9 of three edges, which gives two different refusals.
  const GraphPieceEdgeIndex piece_edges = {{0, 0}, {2, 1}, {3, 2}, {4, 9}};
  EXPECT_EQ(resolve_fixed_path_edge_slots("p", 0, piece_edges, edges).value(), (FixedPathEdgeSlot{false, edge(2)}));
  EXPECT_EQ(resolve_fixed_path_edge_slots("p", 2, piece_edges, edges).value(), (FixedPathEdgeSlot{true, hidden(5)}));
  struct Refusal {
    uint64_t piece;
    const char* message;
  };
  for (const Refusal& c : {Refusal{1, "graph row fixed path 'p' references missing fixed edge piece 1"},
                           Refusal{4, "graph row fixed path 'p' references missing runtime edge 9"},
                           Refusal{3, "graph row fixed path 'p' edge piece 3 has no edge occurrence slot"}}) {
    auto r = resolve_fixed_path_edge_slots("p", c.piece, piece_edges, edges);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// Every hidden slot a lowered query takes, with what took it ("edge" or
// "path"), groups at their place.
void hidden_slots_taken(const ResolvedGraphRowQuery& r, std::vector<std::pair<uint64_t, std::string>>& out) {
  // Lowered edges and pieces are kept in separate lists, so query order has to be rebuilt from
  // both. This cursor moves forward only, so no edge is reported twice.
  size_t next_edge = 0;
  auto edges_up_to = [&](size_t end) {
    for (; next_edge < end; ++next_edge) {
      if (r.edges[next_edge].hidden_slot) out.emplace_back(r.edges[next_edge].hidden_slot->index, "edge");
    }
  };
  for (const GraphRowRuntimePiece& p : r.pieces) {
    if (const RequiredSegmentBarrier* b = p.barrier()) {
      // A barrier stands for a whole run of fixed edges, so the edges up to the last one of its
      // segment are reported here. This relies on the segment having at least one edge.
      edges_up_to(r.required_segments[b->segment].edges.back() + 1);
    } else if (const VariableLengthPathRuntime* v = p.variable_length()) {
      if (v->hidden_slot) out.emplace_back(v->hidden_slot->index, "path");
    } else if (const OptionalApplyRuntime* o = p.optional()) {
      // Recursing at the group's position puts its numbers between those of the pieces before and
      // after it, which matches depth-first numbering.
      hidden_slots_taken(*o->group, out);
    }
  }
  // Edges that no barrier has covered are still reported, so they show up in the comparison
  // instead of going unnoticed.
  edges_up_to(r.edges.size());
}

TEST(GraphRowLowering, NormalizedQueriesLowerOntoTheirOwnHiddenSlots) {
  // (a:L)-->(b), (b)-[*1..2]->(c), OPTIONAL { (c)-->(d), (d)-[p*1..2]->(a),
  // OPTIONAL { (d)-[*1..3]->(e) } }, (a)-[r]->(c), (c)-->(a); the fixed
  // path q over piece 0.
  GraphRowQuery q;
  for (const char* a : {"a", "b", "c", "d", "e"}) {
    GraphNodePattern n;
    n.alias = a;
    if (std::string_view(a) == "a") n.label_filter = NodeLabelFilter{{"L"}, NodeLabelFilterMode::Any};
    q.nodes.push_back(std::move(n));
  }
  q.pieces = {E("a", "b"), V("b", "c"),
              O({E("c", "d"), V("d", "a", "p"), O({V("d", "e")})}),
              E("a", "c", "r"), E("c", "a")};
  std::vector<GraphFixedPathScope> scopes = {scope("q", {"a", "b"}, {0}, 0)};
  // Normalization creates the hidden slots and lowering counts them again on its own. The two
  // walks have to agree, so this test uses the real normalizer in place of the hand-built fixture.
  auto nq = normalize_graph_row_query(q, {}, std::nullopt, scopes, {});
  ASSERT_TRUE(nq.has_value()) << nq.error().message();
  std::vector<ResolvedNodePattern> nodes;
  GraphNodeIndex node_index;
  for (const GraphNodePattern& n : nq->nodes) {
    node_index[n.alias] = nodes.size();
    // Slots are looked up in the schema by alias, so the test does not depend on how normalization
    // numbers the nodes.
    nodes.push_back(ResolvedNodePattern{NormalizedNodeQuery{}, n.alias, lookup_binding_alias(nq->schema, n.alias)});
  }
  auto r = lower_graph_row_query_pieces(view_with_edge_labels(), *nq, nodes, node_index);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  std::vector<std::pair<uint64_t, std::string>> taken;
  hidden_slots_taken(*r, taken);
  // Five slots are expected by this query: 0 for a to b, 1 for the path b to c, 2 for c to d, 3
  // for the path d to e and 4 for c to a. The pieces named p and r take none.
  ASSERT_EQ(taken.size(), nq->schema.hidden_slots.size());
  for (size_t k = 0; k < taken.size(); ++k) {
    EXPECT_EQ(taken[k].first, k);
    const GraphBindingSlot* s = nq->schema.slot(hidden(k));
    ASSERT_NE(s, nullptr);
    // Normalization writes the kind of piece into the label, so a slot taken by an edge but
    // created for a path is caught even when the numbers agree.
    EXPECT_EQ(s->label, fmt::format("__hidden_{}_occurrence_{}", taken[k].second, k));
  }
  // The path over piece 0 is composed before the variable-length piece 1.
  EXPECT_EQ(tags(*r), (std::vector<Tag>{Tag::RequiredSegmentBarrier, Tag::FixedPathCompose, Tag::VariableLengthPath,
                                        Tag::OptionalApply, Tag::RequiredSegmentBarrier}));
}

// `levels` optional groups nested in each other, each holding an edge from
// a to b and the next group.
std::vector<GraphPatternPiece> nested_groups(size_t levels) {
  // Built from the innermost group outwards in a loop, so making 100,000 levels needs no deep call
  // stack. The alias r is reused at each level, which means no hidden slots are needed.
  GraphOptionalGroup g = O({E("a", "b", "r")});
  for (size_t i = 1; i < levels; ++i) {
    GraphOptionalGroup outer = O({E("a", "b", "r")});
    // The nested group is added after construction because an initializer list would copy it,
    // while this hands over the levels already built.
    outer.pieces.push_back(GraphPatternPiece(std::move(g)));
    g = std::move(outer);
  }
  std::vector<GraphPatternPiece> pieces;
  pieces.push_back(GraphPatternPiece(std::move(g)));
  return pieces;
}

TEST(GraphRowLowering, OptionalGroupsPastTheCapAreRefused) {
  constexpr const char* kTooDeep = "graph row optional groups nest deeper than 64 levels";
  {
    Fixture f({"a", "b"}, {"r"});
    auto at_cap = f.lower(nested_groups(64));
    ASSERT_TRUE(at_cap.has_value()) << at_cap.error().message();
    const ResolvedGraphRowQuery* g = &*at_cap;
    // The nested group is the last piece at each level, after the barrier of the edge. After 64
    // steps the innermost group is reached, which holds its edge's barrier and nothing more.
    for (int level = 0; level < 64; ++level) g = g->pieces.back().optional()->group.get();
    EXPECT_EQ(tags(*g), (std::vector<Tag>{Tag::RequiredSegmentBarrier}));
  }
  {
    Fixture f({"a", "b"}, {"r"});
    // One level more than the accepted 64, which pins the limit from both sides.
    auto past = f.lower(nested_groups(65));
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message(), kTooDeep);
  }
  // The depth has to be refused without using stack in proportion to it, and the input must also
  // be built and released within the child's small stack. The callback returns 0 for the expected
  // refusal and 3 for any other answer.
  const int code = velstrand::testing::run_in_small_stack_child([&] {
    Fixture f({"a", "b"}, {"r"});
    auto r = f.lower(nested_groups(100000));
    return !r.has_value() && r.error().message() == kTooDeep ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace graph_row_lowering_test
}  // namespace velstrand::query
