// Property needs: selection normalization and merge rules, the need merges
// and the insert-or-merge family (a failure leaves the set as it was), the
// expression collector's table, path hydration needs, and the four groups
// of a query as collect_graph_row_property_needs builds them from node
// filters, piece filters (hidden occurrences), WHERE, optional where_,
// ORDER BY and RETURN projections; walks past the nesting cap are refused
// without deep recursion.
#include <gtest/gtest.h>
#include <fmt/format.h>

#include "query/node_query_test_util.h"
#include "query/requests/graph_bind.h"
#include "query/requests/graph_pattern_needs.h"
#include "testing/small_stack_child.h"

namespace velstrand::query {

// Failures print the sets as text.
inline void PrintTo(const GraphPropertyNeeds& n, std::ostream* os) { *os << graph_debug_text(n); }

namespace graph_property_needs_test {

using E = GraphExpr;
using K = GraphBindingKind;
using G = GraphNeedGroup;
using PS = PropertySelection;
using node_query_test_util::op;

// Nodes a, b; edge r; path p; scalar s; hidden occurrences 0 and 1.
GraphBindingSchema schema(size_t hidden = 2) {
  // Named slots go in first and hidden ones after them, so hidden occurrence i exists exactly when
  // i < hidden. Tests lean on that count: schema(4) covers occurrences 0 to 3, schema(3) lacks
  // occurrence 3, and schema(0) has no hidden slot.
  GraphBindingSchema s;
  // EXPECT is used instead of ASSERT because a fatal gtest assertion returns void, which would not
  // compile in a function that returns a schema.
  EXPECT_TRUE(add_binding_slot(s, "a", K::Node, false).has_value());
  EXPECT_TRUE(add_binding_slot(s, "b", K::Node, false).has_value());
  EXPECT_TRUE(add_binding_slot(s, "r", K::Edge, false).has_value());
  EXPECT_TRUE(add_binding_slot(s, "p", K::Path, false).has_value());
  EXPECT_TRUE(add_binding_slot(s, "s", K::Scalar, true).has_value());
  for (size_t i = 0; i < hidden; ++i) {
    // The index is part of the name, so an expression can spell a hidden slot out as an alias; the
    // collector table does this with __hidden_edge_occurrence_0.
    EXPECT_TRUE(add_hidden_occurrence_slot(s, "__hidden_edge_occurrence_" + std::to_string(i), false).has_value());
  }
  return s;
}

// Returns a reference into g, so the groups must outlive the result. The enum value is the array
// index, and the finalization test uses the raw indexes directly.
const GraphPropertyNeeds& group(const GraphPropertyNeedGroups& g, G which) { return g[static_cast<size_t>(which)]; }

// Sets just the kind and the key and leaves the rest of the filter at its defaults, which is
// enough because the tests check which fields a filter reads, not what it matches.
FilterExpr leaf(FilterKind k, std::string key = {}) {
  FilterExpr f;
  f.kind = k;
  f.key = std::move(key);
  return f;
}

// Both endpoints are fixed to a and b. Passing nullopt as alias makes the edge a hidden
// occurrence, so its filter needs are filed under a number instead of a name.
GraphEdgePattern edge(std::optional<std::string> alias, std::optional<EdgeFilter> filter) {
  GraphEdgePattern e;
  e.alias = std::move(alias);
  e.from_alias = "a";
  e.to_alias = "b";
  e.filter = std::move(filter);
  return e;
}

// The two aliases decide where the filter's need is filed: under edges when edge_alias is set,
// else under paths when path_alias is set, else under a hidden path occurrence when both are
// empty.
GraphVariableLengthPattern path_piece(std::optional<std::string> path_alias, std::optional<std::string> edge_alias,
                                      std::optional<EdgeFilter> filter) {
  GraphVariableLengthPattern v;
  v.path_alias = std::move(path_alias);
  v.edge_alias = std::move(edge_alias);
  v.from_alias = "a";
  v.to_alias = "b";
  v.filter = std::move(filter);
  v.max_hops = 3;
  return v;
}

// An omitted projection is value-initialized, and the RETURN cases treat that as Auto: what it
// asks for then depends on the output mode.
GraphProjectItem item(E e, GraphItemProjection p = {}) { return GraphProjectItem{std::move(e), std::nullopt, std::move(p)}; }

// Holds the inputs of one collect call. Everything starts empty, so a test fills in just the
// clauses it examines. The default mode is Ids, in which a bare binding in RETURN asks for
// nothing.
struct Request {
  GraphNodePatternFilters node_filters;
  std::vector<GraphPatternPiece> pieces;
  std::optional<E> where;
  std::vector<GraphOrderItem> order_by;
  std::vector<GraphProjectItem> return_items;
  bool include_vectors = false;
  GraphOutputMode mode = GraphOutputMode::Ids;
};

// The default schema has two hidden occurrences. A request with a filter on a third unnamed piece
// has to pass a larger schema, or the collection fails.
Result<GraphPropertyNeedGroups> collect(const Request& r, const GraphBindingSchema& s = schema()) {
  return collect_graph_row_property_needs(s, r.node_filters, r.pieces, r.where, r.order_by, r.return_items,
                                          r.include_vectors, r.mode);
}

// The need of a node that is materialized in full: every property, key and created_at. Vectors are
// asked for separately, as Both or None, because they follow the request's include_vectors flag.
GraphNodeNeed full_node(bool vectors = false) {
  return {PS::all(), true, true, vectors ? GraphVectorSelection::Both : GraphVectorSelection::None};
}

TEST(GraphPropertyNeeds, SelectionsNormalizeAndMergeByTheirRules) {
  auto n = normalize_property_selection(PS::of_keys({"a", "a", "b"}), G::Verifier);
  ASSERT_TRUE(n.has_value());
  // Duplicates are dropped and the first occurrence keeps its place: a, a, b becomes a, b.
  EXPECT_EQ(*n, PS::of_keys({"a", "b"}));
  // An empty key list is a value of its own. It must survive normalization and must not collapse
  // into none, which the inequality below checks.
  auto empty = normalize_property_selection(PS::of_keys({}), G::Order);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, PS::of_keys({}));
  EXPECT_NE(*empty, PS::none());
  // Forty entries cycle through twenty names, so entry 20 is k0 again. The result has to equal the
  // first twenty in order, which also catches a deduplication that sorts, since k10 would then
  // come before k2.
  std::vector<std::string> many;
  for (int i = 0; i < 40; ++i) many.push_back(fmt::format("k{}", i % 20));
  auto big = normalize_property_selection(PS::of_keys(many), G::Output);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->keys, std::vector<std::string>(many.begin(), many.begin() + 20));

  // Exactly one of want and error matters in each row: error is compared just when want is empty,
  // so successful rows carry nullptr there.
  struct Case {
    PS existing, incoming;
    G group;
    std::optional<PS> want;  // nullopt: fails with `error`
    const char* error;
  };
  const char* kAllOrder = "PropertySelection::All is only valid for final output needs, not order needs";
  // All absorbs keys from either side in the output group and is refused in the others, even when
  // it is the existing side and nothing comes in. Otherwise the result is the existing keys
  // followed by the unseen incoming ones: b, a merged with c, a, d gives b, a, c, d. The last row
  // shows that the existing side is checked too, not just the incoming one.
  const Case cases[] = {
      {PS::of_keys({"x"}), PS::all(), G::Output, PS::all(), nullptr},
      {PS::all(), PS::of_keys({"x"}), G::Output, PS::all(), nullptr},
      {PS::of_keys({"x"}), PS::all(), G::Order, std::nullopt, kAllOrder},
      {PS::all(), PS::none(), G::Verifier, std::nullopt,
       "PropertySelection::All is only valid for final output needs, not verifier needs"},
      {PS::none(), PS::of_keys({}), G::Residual, PS::of_keys({}), nullptr},
      {PS::of_keys({"b", "a"}), PS::none(), G::Residual, PS::of_keys({"b", "a"}), nullptr},
      {PS::of_keys({"b", "a"}), PS::of_keys({"c", "a", "d"}), G::Residual, PS::of_keys({"b", "a", "c", "d"}), nullptr},
      {PS::of_keys({"b"}), PS::of_keys({"c", ""}), G::Output, std::nullopt, "projection property key must not be empty"},
      {PS::of_keys({""}), PS::none(), G::Output, std::nullopt, "projection property key must not be empty"},
  };
  for (const Case& c : cases) {
    // The merge works on a copy so that the row's own existing value stays available for the
    // comparison after a failure.
    PS target = c.existing;
    auto r = merge_property_selection(target, c.incoming, c.group);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(target, *c.want);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      // A merge that appended keys as it checked them would fail here: for b merged with c and the
      // empty key, c is valid and comes before the bad key, yet must not be left behind in target.
      EXPECT_EQ(target, c.existing);
    }
  }
}

TEST(GraphPropertyNeeds, NeedsMergeFieldByFieldAndFailedInsertsChangeNothing) {
  GraphPropertyNeeds needs;
  // Two inserts for one alias combine each field by itself: flags that are set stay set, and Dense
  // plus Sparse becomes Both. Neither insert names properties, so the selection stays none.
  ASSERT_TRUE(insert_node_property_need(needs, "a", {.key = true, .vectors = GraphVectorSelection::Dense}, G::Order));
  ASSERT_TRUE(insert_node_property_need(needs, "a", {.created_at = true, .vectors = GraphVectorSelection::Sparse},
                                        G::Order));
  EXPECT_EQ(needs.nodes.at("a"), (GraphNodeNeed{PS::none(), true, true, GraphVectorSelection::Both}));

  ASSERT_TRUE(insert_node_property_need(needs, "a", {.props = PS::of_keys({"x"})}, G::Order));
  // A full copy, because the next two failures must leave every map untouched and not just the
  // entry of alias a.
  const GraphPropertyNeeds before = needs;
  auto bad = insert_node_property_need(needs, "a", {.props = PS::all()}, G::Order);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "PropertySelection::All is only valid for final output needs, not order needs");
  EXPECT_EQ(needs, before);
  // The alias is new here. An insert that created the map entry before checking the keys would
  // leave an empty "fresh" edge behind, and the comparison with before would then fail.
  EXPECT_FALSE(insert_edge_property_need(needs, "fresh", {.props = PS::of_keys({""})}, G::Order).has_value());
  EXPECT_EQ(needs, before);

  // Path parts: absent incoming parts leave the existing ones.
  GraphPathNeed end_only{.end = GraphNodeNeed{.props = PS::of_keys({"e"})}};
  // The second path need shares no part with the first, so after both inserts p must hold the end
  // from one and the start and edge_ids from the other, while nodes and node_ids stay unset.
  GraphPathNeed start_only{.start = GraphNodeNeed{.key = true}, .edge_ids = true};
  ASSERT_TRUE(insert_path_property_need(needs, "p", end_only, G::Residual));
  ASSERT_TRUE(insert_path_property_need(needs, "p", start_only, G::Residual));
  const GraphPathNeed& p = needs.paths.at("p");
  EXPECT_EQ(p.end, end_only.end);
  EXPECT_EQ(p.start, start_only.start);
  EXPECT_TRUE(p.edge_ids);
  EXPECT_FALSE(p.node_ids);
  EXPECT_FALSE(p.nodes.has_value());

  // A merge of sets that fails leaves both sets as they were.
  GraphPropertyNeeds added;
  // The edge need is valid in any group and the hidden path need is not valid in the residual
  // group. With one good and one bad entry, a merge that applied entries as it went would leave r
  // in needs and be caught.
  added.edges["r"] = GraphEdgeNeed{.created_at = true};
  added.hidden_paths[0] = GraphPathNeed{.edges = GraphEdgeNeed{.props = PS::all()}};
  // Both sides are copied because the merge could also disturb its source, for example by moving
  // entries out of it before the failure is found.
  const GraphPropertyNeeds target_before = needs, added_before = added;
  auto merged = merge_property_needs_sets(needs, added, G::Residual);
  ASSERT_FALSE(merged.has_value());
  EXPECT_EQ(needs, target_before);
  EXPECT_EQ(added, added_before);
  // The same two sets now merge, since All is legal for output. This shows that the earlier
  // refusal came from the group and that both sets were still usable afterwards.
  ASSERT_TRUE(merge_property_needs_sets(needs, added, G::Output));
  EXPECT_TRUE(needs.edges.at("r").created_at);
  EXPECT_EQ(needs.hidden_paths.at(0).edges->props, PS::all());
}

// The builder must end where inserting each need in turn ends, failures
// included (a failing need changes nothing, a first failing one adds no
// entry), past the linear key scan too.
TEST(GraphPropertyNeeds, TheBuilderEndsWhereInsertsInTurnEnd) {
  // Thirty entries cycle through 25 names, so m0 to m4 appear twice within one need. This gives
  // alias a a long key list that contains duplicates.
  std::vector<std::string> many;
  for (int i = 0; i < 30; ++i) many.push_back(fmt::format("m{}", i % 25));
  // One step to replay through both routes. Edge steps reuse the node need as a carrier, so its
  // key and vectors fields mean nothing for them.
  struct Op {
    const char* alias;
    bool edge;
    GraphNodeNeed need;  // an edge op uses props and created_at
  };
  // The steps build on each other. For a, the third step adds just z, because y and m3 are already
  // there. For c in the output group, All absorbs after_all. In the residual group the All step
  // fails, so c keeps created_at and Sparse and then gains after_all. The All step on r fails
  // there too, and its created_at must not stick.
  const Op ops[] = {
      {"a", false, {.props = PS::of_keys({"x", "y"}), .vectors = GraphVectorSelection::Dense}},
      {"a", false, {.props = PS::of_keys(many)}},
      {"a", false, {.props = PS::of_keys({"y", "m3", "z"}), .key = true}},
      {"b", false, {.props = PS::of_keys({"q", ""})}},  // fails: no entry for b
      {"a", false, {.props = PS::of_keys({""}), .created_at = true}},  // fails: a unchanged
      {"c", false, {.created_at = true, .vectors = GraphVectorSelection::Sparse}},
      {"c", false, {.props = PS::all()}},
      {"c", false, {.props = PS::of_keys({"after_all"})}},
      {"d", false, {.props = PS::of_keys({})}},
      {"r", true, {.props = PS::of_keys({"w"})}},
      {"r", true, {.props = PS::all(), .created_at = true}},
      {"e", true, {.props = PS::of_keys({""})}},
  };
  // The two groups take different paths through the same steps: All succeeds in Output and fails
  // in Residual, so both absorption and rollback are covered.
  for (G g : {G::Output, G::Residual}) {
    SCOPED_TRACE(graph_need_group_name(g));
    GraphPropertyNeeds in_turn;
    // The group is fixed when the builder is made, while the insert functions take it on each
    // call. Both have to be given the same g for the comparison to mean anything.
    GraphNeedsBuilder builder(g);
    for (const Op& op : ops) {
      const GraphEdgeNeed edge_need{op.need.props, op.need.created_at};
      auto a = op.edge ? insert_edge_property_need(in_turn, op.alias, edge_need, g)
                       : insert_node_property_need(in_turn, op.alias, op.need, g);
      auto b = op.edge ? builder.edge(op.alias, edge_need) : builder.node(op.alias, op.need);
      // This assertion is fatal because the message check below calls error() on both results,
      // which needs both of them to have failed.
      ASSERT_EQ(a.has_value(), b.has_value()) << op.alias;
      if (!a) {
        EXPECT_EQ(a.error().message(), b.error().message());
      }
    }
    GraphPropertyNeeds built;
    // merge_into is called on an rvalue, so the builder is used up here and must not be given
    // further needs. The target starts empty, which makes the result comparable to in_turn.
    ASSERT_TRUE(std::move(builder).merge_into(built).has_value());
    EXPECT_EQ(built, in_turn);
    // The one step for b fails, so b must have no entry at all. An empty entry would count as a
    // registered need.
    EXPECT_EQ(built.nodes.count("b"), 0u);
  }
}

TEST(GraphPropertyNeeds, ValidationNormalizesEverySelectionAndFinalizationChecksEachGroup) {
  GraphPropertyNeeds needs;
  needs.nodes["a"].props = PS::of_keys({"x", "x"});
  needs.hidden_paths[1].nodes = GraphNodeNeed{.props = PS::of_keys({"y", "y"})};
  // The normalized selections are read from the returned set v, not from needs. Here x, x becomes
  // x for a node, and y, y becomes y inside the nodes part of a hidden path.
  auto v = validate_property_needs(needs, G::Verifier);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->nodes.at("a").props, PS::of_keys({"x"}));
  EXPECT_EQ(v->hidden_paths.at(1).nodes->props, PS::of_keys({"y"}));

  // Within a path the parts go nodes, edges, start, end: the nodes part
  // fails first.
  GraphPropertyNeeds two_bad;
  // The two parts fail with different messages, so the message reveals which was visited first.
  // Start comes first in this setup, yet the error is the one for the empty key in nodes.
  two_bad.paths["p"].start = GraphNodeNeed{.props = PS::all()};
  two_bad.paths["p"].nodes = GraphNodeNeed{.props = PS::of_keys({""})};
  auto first = validate_property_needs(two_bad, G::Residual);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "projection property key must not be empty");

  GraphPropertyNeedGroups groups;
  // Index 3 is the output group, where All is accepted, so this set of groups finalizes without an
  // error.
  groups[3].nodes["a"].props = PS::all();
  EXPECT_TRUE(finalize_property_needs(groups).has_value());
  // Indexes 2 and 1 are both made invalid, the higher one first. The error names the residual
  // group, index 1, so groups are checked in index order and not in the order they were filled.
  groups[2].edges["r"].props = PS::all();
  groups[1].edges["r"].props = PS::all();
  auto fin = finalize_property_needs(groups);
  ASSERT_FALSE(fin.has_value());
  EXPECT_EQ(fin.error().message(), "PropertySelection::All is only valid for final output needs, not residual needs");
}

TEST(GraphPropertyNeeds, PathHydrationNeedsAndSortedKeySets) {
  // The start and nodes parts both describe nodes, so one hydration need covers them: the keys a
  // and then b, a unite to a, b, and created_at carries over from nodes. The order a, b is what a
  // merge that begins with start yields.
  GraphPathNeed p{.start = GraphNodeNeed{.props = PS::of_keys({"a"})},
                  .nodes = GraphNodeNeed{.props = PS::of_keys({"b", "a"}), .created_at = true}};
  auto nodes = merge_hydration_needs(p);
  // There are two layers to unwrap: the result may be an error, and its value may be empty when
  // the path needs no node data. Both are asserted before the double dereference.
  ASSERT_TRUE(nodes.has_value());
  ASSERT_TRUE(nodes->has_value());
  EXPECT_EQ(**nodes, (GraphNodeNeed{.props = PS::of_keys({"a", "b"}), .created_at = true}));
  // Neither an edge part nor node_ids asks for node fields, so the call succeeds with an empty
  // optional instead of returning a default node need.
  auto none = merge_hydration_needs(GraphPathNeed{.edges = GraphEdgeNeed{}, .node_ids = true});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  GraphPropertyNeeds set;
  set.nodes["a"] = **nodes;
  set.hidden_paths[2] = GraphPathNeed{.end = GraphNodeNeed{.vectors = GraphVectorSelection::Both}, .edge_ids = true};
  // The text is compared exactly because gtest failures print it. Aliases are quoted keys while
  // hidden occurrences are bare numbers, and an absent path part prints as None, just as an empty
  // property selection does. The adjacent raw strings join into one, so the spaces at their ends
  // count.
  EXPECT_EQ(graph_debug_text(set),
            R"(GraphPropertyNeeds { nodes: {"a": GraphNodeNeed { props: Keys(["a", "b"]), key: false, created_at: true, )"
            R"(vectors: None }}, edges: {}, paths: {}, hidden_edges: {}, hidden_paths: {2: GraphPathNeed { start: None, )"
            R"(end: Some(GraphNodeNeed { props: None, key: false, created_at: false, vectors: Both }), nodes: None, )"
            R"(edges: None, node_ids: false, edge_ids: true }} })");

  // The edge counterpart normalizes as well: w, w becomes w, and created_at is kept.
  auto edges = hydration_need_from(GraphPathNeed{.edges = GraphEdgeNeed{PS::of_keys({"w", "w"}), true}});
  ASSERT_TRUE(edges.has_value());
  EXPECT_EQ(**edges, (GraphEdgeNeed{PS::of_keys({"w"}), true}));
  // The arrow looks through the result into the optional, so this checks that a path with no parts
  // has no edge need.
  EXPECT_FALSE(hydration_need_from(GraphPathNeed{})->has_value());

  // Unlike a property selection, this set sorts its keys and accepts the empty one, so it cannot
  // stand in for normalize_property_selection.
  EXPECT_EQ(build_sorted_key_set({"b", "a", "b", ""}), (std::set<std::string, std::less<>>{"", "a", "b"}));
}

TEST(GraphPropertyNeeds, ExpressionReadsFollowTheCollectorTable) {
  const GraphBindingSchema s = schema();
  using F = FunctionId;
  auto fn = [](F f, E arg) { return E::function(f, {std::move(arg)}); };
  // All reads of a row go into the same needs set, so a row can check the order of keys and the
  // combining of flags across several expressions.
  struct Case {
    const char* name;
    std::vector<E> reads;  // collected in order into one set
    GraphPropertyNeeds want;
  };
  std::vector<Case> cases;
  // This row and the next read the same two properties in opposite order and expect different key
  // lists, so the collector must keep the order of first reads and must not sort.
  cases.push_back({"keys in first-read order",
                   {E::property("a", "name"), E::property("a", "name"), E::property("a", "age")},
                   {.nodes = {{"a", {.props = PS::of_keys({"name", "age"})}}}}});
  cases.push_back({"age first", {E::property("a", "age"), E::property("a", "name")},
                   {.nodes = {{"a", {.props = PS::of_keys({"age", "name"})}}}}});
  cases.push_back({"edge property", {E::property("r", "w")}, {.edges = {{"r", {.props = PS::of_keys({"w"})}}}}});
  // Reading an id leaves the set empty, while reading labels in the next row adds an entry with
  // nothing set. The presence of an alias in the map is therefore a need in itself, and dropping
  // empty entries would lose it.
  cases.push_back({"ids need no entry", {E::node_field("a", GraphNodeField::Id), E::edge_field("r", GraphEdgeField::Id)}, {}});
  cases.push_back({"labels register", {E::node_field("a", GraphNodeField::Labels)}, {.nodes = {{"a", {}}}}});
  cases.push_back({"key then created_at",
                   {E::node_field("b", GraphNodeField::Key), E::node_field("b", GraphNodeField::CreatedAt)},
                   {.nodes = {{"b", {.key = true, .created_at = true}}}}});
  // The alias q is not in the schema and still gets an entry, so field reads are not checked
  // against the schema. From merely registers r, and created_at sets its flag on q.
  cases.push_back({"edge fields", {E::edge_field("r", GraphEdgeField::From), E::edge_field("q", GraphEdgeField::CreatedAt)},
                   {.edges = {{"q", {.created_at = true}}, {"r", {}}}}});
  // The slot r is an edge, yet a node field read files it under nodes. The kind of the expression
  // picks the map here, not the kind of the slot.
  cases.push_back({"fields go under the alias as written", {E::node_field("r", GraphNodeField::Weight)},
                   {.nodes = {{"r", {}}}}});
  // Property reads, in contrast to field reads, do consult the schema. A scalar, a hidden slot and
  // an unknown alias all pass without an error and without an entry.
  cases.push_back({"scalar, hidden, unknown property reads add nothing",
                   {E::property("s", "x"), E::property("__hidden_edge_occurrence_0", "x"), E::property("zz", "x")},
                   {}});
  cases.push_back({"path fields",
                   {E::path_field("p", GraphPathField::Length), E::path_field("p", GraphPathField::EdgeIds)},
                   {.paths = {{"p", {.edge_ids = true}}}}});
  cases.push_back({"length of a path adds nothing", {fn(F::Length, E::binding("p"))}, {}});
  cases.push_back({"nodes of a path", {fn(F::Nodes, E::binding("p"))}, {.paths = {{"p", {.node_ids = true}}}}});
  // The inner nodes(p) sets node_ids, and the labels call around it registers an empty nodes part.
  // Both are expected, since the part alone does not say that the ids are read.
  cases.push_back({"labels over nodes", {fn(F::Labels, fn(F::Nodes, E::binding("p")))},
                   {.paths = {{"p", {.nodes = GraphNodeNeed{}, .node_ids = true}}}}});
  // Start and end each get their own part, and either one also sets node_ids for the path.
  cases.push_back({"labels over start and end",
                   {fn(F::Labels, fn(F::StartNode, E::binding("p"))), fn(F::Labels, fn(F::EndNode, E::binding("p")))},
                   {.paths = {{"p", {.start = GraphNodeNeed{}, .end = GraphNodeNeed{}, .node_ids = true}}}}});
  cases.push_back({"type over relationships", {fn(F::Type, fn(F::Relationships, E::binding("p")))},
                   {.paths = {{"p", {.edges = GraphEdgeNeed{}, .edge_ids = true}}}}});
  cases.push_back({"labels and type of bindings", {fn(F::Labels, E::binding("a")), fn(F::Type, E::binding("r"))},
                   {.nodes = {{"a", {}}}, .edges = {{"r", {}}}}});
  // The expected key order o, w, t, e spells out the walk through a CASE: operand, branch
  // condition, branch result, else. Along the way it has to pass through a list, a map entry and
  // an aggregate. The binary expression is read left before right, giving l and then r.
  cases.push_back({"nested everywhere",
                   {E::case_of(E::property("a", "o"),
                               {GraphCaseBranch{E::property("a", "w"), E::list({E::property("a", "t")})}},
                               E::map_entry(E::aggregate(GraphAggregateFunction::Max, false, E::property("a", "e")), "k")),
                    E::binary(E::is_null(E::property("b", "l")), GraphBinaryOp::Or, E::property("b", "r"))},
                   {.nodes = {{"a", {.props = PS::of_keys({"o", "w", "t", "e"})}}, {"b", {.props = PS::of_keys({"l", "r"})}}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphPropertyNeeds needs;
    for (const E& e : c.reads) ASSERT_TRUE(collect_expr_property_needs(e, s, needs, G::Residual).has_value());
    EXPECT_EQ(needs, c.want);
  }

  // Property reads on a path are refused, while those on a scalar or unknown alias are ignored in
  // the table above. An empty key on a valid node fails too.
  const std::pair<E, const char*> failures[] = {
      {E::property("p", "x"), "graph row property expression cannot reference path alias 'p'"},
      {E::property("a", ""), "projection property key must not be empty"},
  };
  for (const auto& [e, message] : failures) {
    GraphPropertyNeeds needs;
    // The good read stands first in the list, so it is collected before the failing one. The
    // collector does not roll back as the inserts do, so a caller must not take a failed
    // collection as having changed nothing.
    auto r = collect_expr_property_needs(E::list({E::property("b", "kept"), e}), s, needs, G::Order);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
    EXPECT_EQ(needs.nodes.at("b").props, PS::of_keys({"kept"}));  // what came before stays
  }
}

TEST(GraphPropertyNeeds, PatternFiltersGiveVerifierNeedsAtTheirOccurrences) {
  Request r;
  FilterExpr created = leaf(FilterKind::CreatedAtRange);
  // The filter of a sits under a Not, and its key k still counts. WeightRange reads no property
  // but registers b with an empty need. The absent filter of c and the empty And of d leave no
  // entry, so the expected nodes are just a and b.
  r.node_filters = {{"a", op(FilterKind::Not, {leaf(FilterKind::PropertyEquals, "k")})},
                    {"b", leaf(FilterKind::WeightRange)},
                    {"c", std::nullopt},
                    {"d", op(FilterKind::And, {})}};
  GraphOptionalGroup g;
  // ValidAt adds nothing to the edge's need, so the Or comes down to the key w. The path piece has
  // a path alias and no edge alias, so its need is filed as the edges part of q.
  g.pieces = {edge(std::nullopt, op(FilterKind::Or, {leaf(FilterKind::PropertyIn, "w"), leaf(FilterKind::ValidAt)})),
              path_piece("q", std::nullopt, leaf(FilterKind::PropertyExists, "z"))};
  // The occurrence number goes up for unnamed pieces, filtered or not, and skips named ones. It
  // therefore runs 0, 1, past r, 2, past p with e, and on to 3 within the optional group, without
  // restarting there.
  r.pieces = {edge(std::nullopt, std::nullopt),                                   // occurrence 0, no filter
              edge(std::nullopt, created),                                        // occurrence 1
              edge("r", leaf(FilterKind::PropertyRange, "x")),                    // named
              path_piece(std::nullopt, std::nullopt, leaf(FilterKind::IdRange)),  // occurrence 2
              path_piece("p", "e", leaf(FilterKind::PropertyMissing, "m")),       // edge alias wins
              g};                                                                 // occurrence 3 inside
  // The highest occurrence reached is 3, so the schema needs four hidden slots.
  auto got = collect(r, schema(4));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const GraphPropertyNeeds& v = group(*got, G::Verifier);
  EXPECT_EQ(v.nodes, (std::map<std::string, GraphNodeNeed, std::less<>>{{"a", {.props = PS::of_keys({"k"})}}, {"b", {}}}));
  EXPECT_EQ(v.edges, (std::map<std::string, GraphEdgeNeed, std::less<>>{{"e", {.props = PS::of_keys({"m"})}},
                                                                        {"r", {.props = PS::of_keys({"x"})}}}));
  // Occurrence 0 used up a number but has no filter, so it is absent here. Occurrence 2 is a path
  // and goes to hidden_paths, which leaves 1 and 3.
  EXPECT_EQ(v.hidden_edges, (std::map<uint64_t, GraphEdgeNeed>{{1, {.created_at = true}}, {3, {.props = PS::of_keys({"w"})}}}));
  // A filtered hidden path also asks for edge_ids, whereas the named path q below gets an edges
  // part without it. The range on ids registers an empty edge need.
  EXPECT_EQ(v.hidden_paths, (std::map<uint64_t, GraphPathNeed>{{2, {.edges = GraphEdgeNeed{}, .edge_ids = true}}}));
  EXPECT_EQ(v.paths, (std::map<std::string, GraphPathNeed, std::less<>>{
                         {"q", {.edges = GraphEdgeNeed{.props = PS::of_keys({"z"})}}}}));
  for (G other : {G::Residual, G::Order, G::Output}) EXPECT_TRUE(group(*got, other).empty());

  // The walk and the schema disagree: occurrence 3 has no hidden slot.
  auto missing = collect(r, schema(3));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "graph row hidden occurrence slot 3 is missing from binding schema");
  // An unfiltered occurrence is never looked up.
  Request plain;
  // Two unnamed pieces pass through a schema with no hidden slots at all. This works because
  // neither has a filter.
  plain.pieces = {edge(std::nullopt, std::nullopt), path_piece(std::nullopt, std::nullopt, std::nullopt)};
  EXPECT_TRUE(collect(plain, schema(0)).has_value());
}

TEST(GraphPropertyNeeds, WhereOrderAndReturnFillTheirOwnGroups) {
  Request r;
  GraphOptionalGroup inner;
  // The condition of an optional group is filed under Residual, the same group as the main WHERE.
  inner.where_ = E::property("b", "inner");
  GraphOptionalGroup outer;
  outer.pieces = {inner};
  outer.where_ = E::property("b", "outer");
  r.pieces = {outer};
  r.where = E::binary(E::property("a", "x"), GraphBinaryOp::Eq, E::property("r", "w"));
  // Ordering by the bare binding b adds no need, so the expected order group holds just a with y.
  r.order_by = {{E::property("a", "y"), GraphOrderDirection::Desc}, {E::binding("b"), GraphOrderDirection::Asc}};
  // The output side mirrors this: z is read through an expression, while b is returned by id and
  // asks for nothing.
  r.return_items = {item(E::property("a", "z")), item(E::binding("b"), GraphItemProjection::id_only())};
  auto got = collect(r);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const GraphPropertyNeeds& residual = group(*got, G::Residual);
  EXPECT_EQ(residual.nodes.at("a").props, PS::of_keys({"x"}));
  EXPECT_EQ(residual.edges.at("r").props, PS::of_keys({"w"}));
  // The outer group holds the inner one as a piece. The keys come out as inner, outer, so the walk
  // handles a group's pieces before its own condition.
  EXPECT_EQ(residual.nodes.at("b").props, PS::of_keys({"inner", "outer"}));  // nested groups first
  const GraphPropertyNeeds& order = group(*got, G::Order);
  EXPECT_EQ(order.nodes, (std::map<std::string, GraphNodeNeed, std::less<>>{{"a", {.props = PS::of_keys({"y"})}}}));
  const GraphPropertyNeeds& output = group(*got, G::Output);
  EXPECT_EQ(output.nodes, (std::map<std::string, GraphNodeNeed, std::less<>>{{"a", {.props = PS::of_keys({"z"})}}}));
  EXPECT_TRUE(group(*got, G::Verifier).empty());

  // A selection of every property is legal in the output group only.
  Request all_out;
  GraphSelectedNodeProjection sel;
  sel.props = PS::all();
  // The first item selects every property of a and the second reads k. The two merge within the
  // output group, where All absorbs k, so the expected selection is still All.
  all_out.return_items = {item(E::binding("a"), GraphItemProjection::selected(sel)), item(E::property("a", "k"))};
  all_out.mode = GraphOutputMode::Projected;
  auto ok = collect(all_out);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(group(*ok, G::Output).nodes.at("a").props, PS::all());
}

TEST(GraphPropertyNeeds, ReturnProjectionsAskForWhatTheyMaterialize) {
  using F = FunctionId;
  const GraphNodeNeed compact_node{.key = true};
  const GraphEdgeNeed full_edge{PS::all(), true};
  // These selections separate three outcomes: an id alone adds no entry, labels add an entry with
  // nothing set, and properties or vectors add an entry that names them.
  GraphSelectedNodeProjection id_only_sel;
  id_only_sel.id = true;
  GraphSelectedNodeProjection labels_sel;
  labels_sel.labels = true;
  GraphSelectedNodeProjection props_sel;
  props_sel.props = PS::of_keys({"n"});
  props_sel.vectors = GraphVectorSelection::Dense;
  GraphSelectedEdgeProjection edge_sel;
  edge_sel.from = true;
  edge_sel.created_at = true;
  GraphSelectedEdgeProjection edge_id_sel;
  edge_id_sel.id = true;
  GraphSelectedPathProjection path_sel;
  // The node half has real content and the edge half does not, so the selected path case can show
  // that each half decides its own part and its own ids flag.
  path_sel.nodes = props_sel;
  path_sel.edges = edge_id_sel;  // selects nothing beyond the id
  const auto element = GraphItemProjection::element;
  const auto selected = GraphItemProjection::selected;

  // Mode and include_vectors vary together with the projection because Auto depends on the mode,
  // while an explicit projection must give the same needs whatever the mode is.
  struct Case {
    const char* name;
    std::vector<GraphProjectItem> items;
    GraphOutputMode mode;
    bool include_vectors;
    GraphPropertyNeeds want;
  };
  std::vector<Case> cases;
  // RETURN * expands to every alias with Auto projections.
  cases.push_back({"RETURN * in Elements mode",
                   {item(E::binding("a")), item(E::binding("b")), item(E::binding("r")), item(E::binding("p")),
                    item(E::binding("s"))},
                   GraphOutputMode::Elements, true,
                   {.nodes = {{"a", full_node(true)}, {"b", full_node(true)}},
                    .edges = {{"r", full_edge}},
                    .paths = {{"p", {.nodes = full_node(true), .edges = full_edge, .node_ids = true, .edge_ids = true}}}}});
  // The mode is the same as above but the vectors flag is off, so the full node need carries None
  // for vectors and is otherwise unchanged.
  cases.push_back({"Auto without vectors", {item(E::binding("a"))}, GraphOutputMode::Elements, false,
                   {.nodes = {{"a", full_node()}}}});
  // The vectors flag is on here and in the next row, yet neither asks for anything: Auto loads no
  // elements outside Elements mode, so the flag has nothing to act on.
  cases.push_back({"Auto in Ids mode", {item(E::binding("a")), item(E::binding("p"))}, GraphOutputMode::Ids, true, {}});
  cases.push_back({"Auto in Projected mode", {item(E::binding("a"))}, GraphOutputMode::Projected, true, {}});
  // Elements mode would make Auto load full elements. An explicit id-only detail overrides it, so
  // no entry is expected.
  cases.push_back({"IdOnly and Element IdOnly",
                   {item(E::binding("a"), GraphItemProjection::id_only()),
                    item(E::binding("r"), element(GraphElementDetail::IdOnly))},
                   GraphOutputMode::Elements, false, {}});
  // The reverse case: Ids mode would ask for nothing, but the explicit Compact detail wins. A
  // compact node needs its key, a compact edge is merely registered, and a compact path asks for
  // both of these plus both kinds of ids.
  cases.push_back({"compact elements",
                   {item(E::binding("a"), element(GraphElementDetail::Compact)),
                    item(E::binding("r"), element(GraphElementDetail::Compact)),
                    item(E::binding("p"), element(GraphElementDetail::Compact))},
                   GraphOutputMode::Ids, false,
                   {.nodes = {{"a", compact_node}},
                    .edges = {{"r", {}}},
                    .paths = {{"p", {.nodes = compact_node, .edges = GraphEdgeNeed{}, .node_ids = true, .edge_ids = true}}}}});
  cases.push_back({"a scalar element needs nothing", {item(E::binding("s"), element(GraphElementDetail::Full))},
                   GraphOutputMode::Elements, false, {}});
  cases.push_back({"selected id only", {item(E::binding("a"), selected(id_only_sel))}, GraphOutputMode::Projected,
                   false, {}});
  cases.push_back({"selected labels register", {item(E::binding("a"), selected(labels_sel))},
                   GraphOutputMode::Projected, false, {.nodes = {{"a", {}}}}});
  // The edge r is returned twice with different selections. Their needs unite: created_at comes
  // from the first, and the id-only second adds nothing and takes nothing away.
  cases.push_back({"selected node and edge",
                   {item(E::binding("a"), selected(props_sel)), item(E::binding("r"), selected(edge_sel)),
                    item(E::binding("r"), selected(edge_id_sel))},
                   GraphOutputMode::Projected, false,
                   {.nodes = {{"a", {.props = PS::of_keys({"n"}), .vectors = GraphVectorSelection::Dense}}},
                    .edges = {{"r", {.created_at = true}}}}});
  // The nodes half brings its need and node_ids. The edges half selects just an id, so edges stays
  // empty and edge_ids stays false.
  cases.push_back({"selected path", {item(E::binding("p"), selected(path_sel))}, GraphOutputMode::Projected, false,
                   {.paths = {{"p", {.nodes = GraphNodeNeed{.props = PS::of_keys({"n"}),
                                                            .vectors = GraphVectorSelection::Dense},
                                     .node_ids = true}}}}});
  cases.push_back({"nodes(p) compact",
                   {item(E::function(F::Nodes, {E::binding("p")}), element(GraphElementDetail::Compact))},
                   GraphOutputMode::Ids, false, {.paths = {{"p", {.nodes = compact_node, .node_ids = true}}}}});
  // The first item has an explicit labels selection, so start is merely registered. The second has
  // no projection and follows Elements mode, so end is a full node without vectors, as
  // include_vectors is off.
  cases.push_back({"start and end nodes",
                   {item(E::function(F::StartNode, {E::binding("p")}), selected(labels_sel)),
                    item(E::function(F::EndNode, {E::binding("p")}))},
                   GraphOutputMode::Elements, false,
                   {.paths = {{"p", {.start = GraphNodeNeed{}, .end = full_node(), .node_ids = true}}}}});
  // Two items return the same relationships. The compact one registers an empty edges part and the
  // selected one adds created_at, and the two merge into a single part.
  cases.push_back({"relationships",
                   {item(E::function(F::Relationships, {E::binding("p")}), element(GraphElementDetail::Compact)),
                    item(E::function(F::Relationships, {E::binding("p")}), selected(edge_sel))},
                   GraphOutputMode::Ids, false,
                   {.paths = {{"p", {.edges = GraphEdgeNeed{.created_at = true}, .edge_ids = true}}}}});
  // The projection adds nothing for them; the expression's own reads go
  // under the alias as written.
  cases.push_back({"path functions of non-path arguments",
                   {item(E::function(F::Nodes, {E::binding("a")}), element(GraphElementDetail::Full)),
                    item(E::function(F::Nodes, {E::binding("zz")}), element(GraphElementDetail::Full)),
                    item(E::function(F::Length, {E::binding("p")}), element(GraphElementDetail::Full))},
                   GraphOutputMode::Ids, false,
                   {.paths = {{"a", {.node_ids = true}}, {"zz", {.node_ids = true}}}}});
  // The projection reaches through containers to the bindings inside: a from the list, r from the
  // map, p from the branch result. In the CASE, b is just the operand and the condition, which are
  // not returned, so its compact need comes from the aggregate argument.
  cases.push_back({"containers: list, map, case results, aggregate argument",
                   {item(E::list({E::binding("a"), E::map({{"k", E::binding("r")}})}), element(GraphElementDetail::Compact)),
                    item(E::case_of(E::binding("b"), {GraphCaseBranch{E::binding("b"), E::binding("p")}}, std::nullopt),
                         element(GraphElementDetail::Compact)),
                    item(E::aggregate(GraphAggregateFunction::Collect, false, E::binding("b")),
                         element(GraphElementDetail::Compact))},
                   GraphOutputMode::Ids, false,
                   {.nodes = {{"a", compact_node}, {"b", compact_node}},
                    .edges = {{"r", {}}},
                    .paths = {{"p", {.nodes = compact_node, .edges = GraphEdgeNeed{}, .node_ids = true, .edge_ids = true}}}}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.return_items = c.items;
    r.mode = c.mode;
    r.include_vectors = c.include_vectors;
    auto got = collect(r);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(group(*got, G::Output), c.want);
  }

  const E unknown = E::binding("ghost");
  // The unknown alias is placed in each returned position: bare, in a list after a valid alias, in
  // a map value, in a branch result and in the else. A walk that skips one of them would let the
  // request through.
  const E shapes[] = {unknown, E::list({E::binding("a"), unknown}), E::map({{"k", unknown}}),
                      E::case_of(std::nullopt, {GraphCaseBranch{E::boolean(true), unknown}}, std::nullopt),
                      E::case_of(std::nullopt, {}, unknown)};
  for (const E& e : shapes) {
    Request r;
    // The projection is id-only, which asks for nothing, so the failure shows that aliases are
    // checked even when there is no need to collect.
    r.return_items = {item(e, GraphItemProjection::id_only())};
    auto got = collect(r);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "graph row return references unknown alias 'ghost'");
  }
  // The CASE conditions are not returned: an unknown alias there is no
  // RETURN failure.
  Request cond;
  // The unknown alias is both the operand and the branch condition here, while the returned values
  // are null and an absent else.
  cond.return_items = {item(E::case_of(unknown, {GraphCaseBranch{unknown, E::null()}}, std::nullopt))};
  EXPECT_TRUE(collect(cond).has_value());
}

TEST(GraphPropertyNeeds, WalksPastTheNestingCapAreRefusedWithoutDeepRecursion) {
  const GraphBindingSchema s = schema();
  // The property leaf is level 1, so the loop starts at 1 and nots(64) wraps it in 63 Not
  // operators. Moving e into each new parent avoids copying the growing tree at every step.
  auto nots = [](size_t levels) {
    E e = E::property("a", "x");
    for (size_t i = 1; i < levels; ++i) e = E::unary(GraphUnaryOp::Not, std::move(e));
    return e;
  };
  auto filter = [](size_t levels) {
    FilterExpr f = leaf(FilterKind::PropertyExists, "k");
    // Levels are counted as in nots: the leaf is the first, and each pass adds one Not above it.
    for (size_t i = 1; i < levels; ++i) {
      FilterExpr up = leaf(FilterKind::Not);
      up.children.push_back(std::move(f));  // moved: an initializer list would copy, and copies recurse
      f = std::move(up);
    }
    return f;
  };
  auto groups = [](size_t levels) {
    std::vector<GraphPatternPiece> pieces{edge(std::nullopt, std::nullopt)};
    // This loop starts at 0 because the levels counted are the optional groups themselves. The
    // edge at the bottom is not one, so groups(65) has 65 groups around it.
    for (size_t i = 0; i < levels; ++i) {
      GraphOptionalGroup g;
      g.pieces = std::move(pieces);
      // A moved-from vector has an unspecified content, so it is replaced before use. The group is
      // then moved in with emplace_back, for the same reason as the children in filter.
      pieces = std::vector<GraphPatternPiece>{};
      pieces.emplace_back(std::move(g));
    }
    return pieces;
  };
  const char* kExpr = "graph row expression nests deeper than 64 levels";
  // Returns 0 when every walk refuses the tree of `levels` with its text.
  auto all_refused = [&](size_t levels) {
    GraphPropertyNeeds needs;
    // The trees are locals, so building and destroying them also happens on the small stack when
    // this runs in the child. Their destructors must therefore not recurse once per level either.
    E deep = nots(levels);
    auto e1 = collect_expr_property_needs(deep, s, needs, G::Residual);
    auto e2 = collect_return_projection_needs(needs, s, deep, {}, false, GraphOutputMode::Ids);
    FilterExpr f = filter(levels);
    auto e3 = collect_node_filter_needs(needs, "a", f);
    auto e4 = edge_filter_need(f);
    std::vector<GraphPatternPiece> pieces = groups(levels);
    uint64_t n = 0;
    auto e5 = collect_edge_filter_needs(needs, s, pieces, n);
    auto e6 = collect_optional_where_needs(needs, s, pieces);
    // The outcome is a number instead of a gtest assertion, so the same lambda serves the direct
    // call and the child, where the number is handed back. A nonzero value tells which walk
    // accepted the tree or gave the wrong text.
    if (e1 || e1.error().message() != kExpr || e2 || e2.error().message() != kExpr) return 1;
    if (e3 || e3.error().message() != "node filter nests deeper than 64 levels") return 2;
    if (e4 || e4.error().message() != "edge filter nests deeper than 64 levels") return 3;
    const char* kGroups = "graph row optional groups nest deeper than 64 levels";
    if (e5 || e5.error().message() != kGroups || e6 || e6.error().message() != kGroups) return 4;
    return 0;
  };
  // 65 is one level past the cap, so this and the 64-level checks below fix the limit from both
  // sides.
  EXPECT_EQ(all_refused(65), 0);
  {
    GraphPropertyNeeds needs;
    // A tree of exactly 64 levels must pass. This guards against a check that counts the leaf
    // twice or compares with the wrong operator.
    EXPECT_TRUE(collect_expr_property_needs(nots(64), s, needs, G::Residual).has_value());
    EXPECT_TRUE(collect_node_filter_needs(needs, "a", filter(64)).has_value());
  }
  // A walk that measured the depth by recursing to the bottom could still give the right message
  // at 65 levels. At 100000 levels it would exhaust the small stack, so the refusal has to come on
  // reaching the cap.
  EXPECT_EQ(velstrand::testing::run_in_small_stack_child([&] { return all_refused(100000); }), 0);
}

}  // namespace graph_property_needs_test
}  // namespace velstrand::query
