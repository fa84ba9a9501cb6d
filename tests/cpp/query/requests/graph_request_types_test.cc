// The graph request types: their discriminants, their one-line debug text,
// deep copies that share nothing, the binding schema's add and lookup
// operations, and trees far deeper than the nesting cap, which are printed,
// refused (by the nesting checks and by normalization) and destroyed
// without deep recursion (in a child process, whose
// normal exit shows that nothing overflowed the stack).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>

#include "query/expr/graph_binding_schema.h"
#include "query/requests/graph_debug_text.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_request_depth.h"
#include "query/requests/graph_row_normalize.h"
#include "query/requests/graph_row_query.h"
#include "query/requests/graph_validate_expr.h"
#include "testing/small_stack_child.h"

namespace velstrand::query {
namespace graph_request_types_test {

using E = GraphExpr;

// Adjacent tags are pinned in pairs (18 and 19, 22 and 23), so an alternative inserted ahead of
// them shifts the numbers and fails here. Adding one before the unary expression, for example,
// turns its 18 into 19.
TEST(GraphRequestTypes, DiscriminantsFollowTheDeclaredOrder) {
  EXPECT_EQ(static_cast<int>(E::null().tag()), 0);
  EXPECT_EQ(static_cast<int>(E::unary(GraphUnaryOp::Not, E::null()).tag()), 18);
  EXPECT_EQ(static_cast<int>(E::binary(E::null(), GraphBinaryOp::Eq, E::null()).tag()), 19);
  EXPECT_EQ(static_cast<int>(E::is_not_null(E::null()).tag()), 22);
  EXPECT_EQ(static_cast<int>(E::map_entry(E::binding("m"), "a").tag()), 23);
  EXPECT_EQ(static_cast<int>(GraphPatternPiece(GraphEdgePattern{}).tag()), 0);
  EXPECT_EQ(static_cast<int>(GraphPatternPiece(GraphOptionalGroup{}).tag()), 1);
  EXPECT_EQ(static_cast<int>(GraphPatternPiece(GraphVariableLengthPattern{}).tag()), 2);
  GraphPipelineStage call{GraphSubqueryStage(GraphPipelineQuery{})};
  EXPECT_EQ(static_cast<int>(call.tag()), 3);
  EXPECT_EQ(static_cast<int>(PropValue::map({}).tag()), 8);
  EXPECT_EQ(static_cast<int>(PropertySelection::all().kind), 2);
  EXPECT_EQ(static_cast<int>(GraphItemProjection::selected(GraphSelectedPathProjection{}).kind()), 3);
}

TEST(GraphRequestTypes, ExpressionDebugText) {
  std::map<std::string, E, std::less<>> entries;
  // Inserted as b, then a, while the expected text lists a first: entries print in key order, not
  // insertion order.
  entries.emplace("b", E::int64(2));
  entries.emplace("a", E::int64(1));
  // The float rows fix when the text changes form. Whole values keep a ".0", which sets Float(1.0)
  // apart from an Int; 0.0001 is still written out, while 2.5e-7 and 1e16 take an exponent. The
  // exists row spells out every default of the pipeline options, so changing a default means
  // changing that text too.
  const std::pair<E, std::string> cases[] = {
      {E::binary(E::property("n", "age"), GraphBinaryOp::Gt, E::param("min")),
       R"(Binary { left: Property { alias: "n", key: "age" }, op: Gt, right: Param("min") })"},
      {E::float64(1.0), "Float(1.0)"},
      {E::float64(1e16), "Float(1e16)"},
      {E::float64(0.0001), "Float(0.0001)"},
      {E::float64(2.5e-7), "Float(2.5e-7)"},
      {E::float64(0.25), "Float(0.25)"},
      {E::float64(-1234.5), "Float(-1234.5)"},
      {E::float64(std::nan("")), "Float(NaN)"},
      {E::float64(-std::numeric_limits<double>::infinity()), "Float(-inf)"},
      {E::int64(-5), "Int(-5)"},
      {E::uint64(std::numeric_limits<uint64_t>::max()), "UInt(18446744073709551615)"},
      {E::string("say \"hi\"\\\n\t\x01 é"), R"(String("say \"hi\"\\\n\t\u{1} é"))"},
      {E::bytes({1, 2}), "Bytes([1, 2])"},
      {E::list({}), "List([])"},
      {E::map(entries), R"(Map({"a": Int(1), "b": Int(2)}))"},
      {E::map({}), "Map({})"},
      {E::aggregate(GraphAggregateFunction::Count, false, std::nullopt),
       "AggregateCall { function: Count, distinct: false, arg: None }"},
      {E::aggregate(GraphAggregateFunction::Collect, true, E::binding("x")),
       R"(AggregateCall { function: Collect, distinct: true, arg: Some(Binding("x")) })"},
      {E::function(FunctionId::StartNode, {E::binding("p")}),
       R"(Function { name: StartNode, args: [Binding("p")] })"},
      {E::node_field("n", GraphNodeField::CreatedAt), R"(NodeField { alias: "n", field: CreatedAt })"},
      {E::case_of(std::nullopt, {GraphCaseBranch{E::boolean(true), E::null()}}, E::int64(1)),
       "Case { operand: None, branches: [GraphCaseBranch { when: Bool(true), then: Null }], else_expr: "
       "Some(Int(1)) }"},
      {E::unary(GraphUnaryOp::Neg, E::is_null(E::binding("x"))), R"(Unary { op: Neg, expr: IsNull(Binding("x")) })"},
      {E::map_entry(E::binding("m"), "a"), R"(MapEntry { expr: Binding("m"), key: "a" })"},
      {E::exists(GraphSubqueryStage(GraphPipelineQuery{}, {"n"})),
       "ExistsSubquery(GraphSubqueryStage { query: GraphPipelineQuery { stages: [], params: {}, at_epoch: None, "
       "page: GraphPageRequest { skip: 0, limit: 1000, cursor: None }, output: GraphOutputOptions { mode: Ids, "
       "compact_rows: false, include_vectors: false }, options: GraphPipelineOptions { allow_full_scan: false, "
       "max_rows: 10000, max_pipeline_rows: 65536, max_groups: 65536, max_collect_items: 65536, "
       "max_union_branches: 16, max_subquery_invocations: 4096, max_subquery_depth: 2, "
       "max_shortest_path_pairs: 4096, max_intermediate_bindings: 65536, max_frontier: 65536, "
       "max_path_hops: 16, max_paths_per_start: 4096, max_order_materialization: 65536, max_skip: 100000, "
       "max_cursor_bytes: 16384, max_query_bytes: 1048576, max_param_bytes: 1048576, max_ast_depth: 256, "
       "max_literal_items: 10000, include_plan: false, profile: false } }, import_aliases: [\"n\"] })"},
  };
  for (const auto& [e, text] : cases) EXPECT_EQ(graph_debug_text(e), text);
  // These two take single-precision values. Widened to double, 0.1f is 0.10000000149011612 and
  // 1e16f is 10000000272564224, so the short texts hold only if the digits are chosen for the
  // float itself.
  EXPECT_EQ(graph_debug_float(1e16f), "1e16");
  EXPECT_EQ(graph_debug_float(0.1f), "0.1");
  // The byte 0xff cannot occur in UTF-8, so it gets a byte escape. The control character 0x01 in
  // the table above prints as a code point escape instead, and é is left as it is.
  EXPECT_EQ(graph_debug_quoted("\xff"), R"("\x{ff}")");
}

TEST(GraphRequestTypes, PatternProjectionAndParamDebugText) {
  GraphNodePattern n;
  n.alias = "a";
  n.label_filter = NodeLabelFilter{{"Person"}, NodeLabelFilterMode::Any};
  n.ids = {3};
  n.keys = {{"Person", "k"}};
  // The same weight filter goes on the node and on the edge, but the texts differ: the node form
  // prints both inclusive flags, the edge form only the two bounds.
  NodeFilter w;
  w.kind = FilterKind::WeightRange;
  w.weight_lower = 0.5f;
  n.filter = w;
  EXPECT_EQ(graph_debug_text(n),
            R"(GraphNodePattern { alias: "a", label_filter: Some(NodeLabelFilter { labels: ["Person"], mode: Any }), )"
            R"(ids: [3], keys: [NodeKeyQuery { label: "Person", key: "k" }], filter: Some(WeightRange { lower: )"
            R"(Some(0.5), upper: None, lower_inclusive: true, upper_inclusive: true }) })");
  GraphEdgePattern e;
  e.from_alias = "a";
  e.to_alias = "b";
  e.direction = EdgeDirection::Both;
  e.filter = w;
  EXPECT_EQ(graph_debug_text(GraphPatternPiece(e)),
            R"(Edge(GraphEdgePattern { alias: None, from_alias: "a", to_alias: "b", direction: Both, )"
            R"(label_filter: [], filter: Some(WeightRange { lower: Some(0.5), upper: None }) }))");

  NodeFilter range;
  range.kind = FilterKind::PropertyRange;
  range.key = "x";
  // The true flag marks the bound as exclusive and prints as Excluded. Inside a filter the array
  // value prints as Array([...]), whereas the parameter map further down prints the same kind of
  // value as List([...]).
  range.lower = ValueBound{PropValue::array({PropValue::int64(1)}), true};
  NodeFilter both;
  both.kind = FilterKind::And;
  // The braces copy range, and the second child starts out as a default filter that the next lines
  // fill in place.
  both.children = {range, NodeFilter{}};
  both.children[1].kind = FilterKind::KeyEquals;
  both.children[1].key = "k";
  EXPECT_EQ(graph_node_filter_debug_text(both),
            R"(And([PropertyRange { key: "x", lower: Some(Excluded(Array([Int(1)]))), upper: None }, KeyEquals("k")]))");

  GraphSelectedPathProjection path;
  path.node_ids = true;
  // The optional has to be engaged before its props are set through the arrow below. The edges
  // part is never engaged, so it prints as None.
  path.nodes = GraphSelectedNodeProjection{};
  path.nodes->props = PropertySelection::of_keys({"a"});
  GraphProjectItem item{E::binding("p"), "p", GraphItemProjection::selected(path)};
  EXPECT_EQ(graph_debug_text(item),
            R"(GraphProjectItem { expr: Binding("p"), alias: Some("p"), projection: Selected(Path()"
            R"(GraphSelectedPathProjection { node_ids: true, edge_ids: false, nodes: Some(GraphSelectedNodeProjection )"
            R"({ id: false, labels: false, key: false, props: Keys(["a"]), weight: false, created_at: false, )"
            R"(updated_at: false, vectors: None }), edges: None })) })");
  EXPECT_EQ(graph_debug_text(GraphReturn::star()), "Star");

  // A parameter map keeps its keys in ascending byte order, whatever the
  // insertion order; list elements keep theirs.
  PropMap params;
  params.emplace("z", PropValue::array({PropValue::int64(2), PropValue::null()}));
  // Upper-case B is byte 0x42, below a (0x61) and z (0x7a), so it comes first in the text. A
  // case-blind order would put a first.
  params.emplace("B", PropValue::float64(1.5));
  params.emplace("a", PropValue::bytes({7}));
  GraphRowQuery q;
  q.params = params;
  // The full text also carries the page, output and option defaults, so this test looks only for
  // the params fragment and the opening fields. A changed option default does not break it.
  const std::string text = graph_debug_text(q);
  EXPECT_NE(text.find(R"(params: {"B": Float(1.5), "a": Bytes([7]), "z": List([Int(2), Null])})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.starts_with("GraphRowQuery { nodes: [], pieces: [], where_: None, return_items: Star"));
}

TEST(GraphRequestTypes, StageAndGraphRowRecordDebugText) {
  GraphShortestPathStage sp;
  sp.output_path_alias = "p";
  sp.mode = GraphShortestPathMode::All;
  // Each endpoint holds one of several alternatives, and the stored type picks the printed form: a
  // string prints as Alias, a NodeKey as a label and key pair.
  sp.from.v = std::string("a");
  sp.to.v = GraphShortestPathEndpoint::NodeKey{"City", "Oslo"};
  sp.direction = EdgeDirection::Incoming;
  sp.edge_label_filter = {"ROAD"};
  // max_hops prints as a bare 4, but max_cost as Some(2.0), because only the latter may be absent.
  // min_hops is left alone and shows its default of 1.
  sp.max_hops = 4;
  sp.max_cost = 2.0;
  EXPECT_EQ(graph_debug_text(GraphPipelineStage{sp}),
            R"(ShortestPath(GraphShortestPathStage { optional: false, output_path_alias: "p", mode: All, )"
            R"(from: Alias("a"), to: NodeKey { label: "City", key: "Oslo" }, direction: Incoming, )"
            R"(edge_label_filter: ["ROAD"], min_hops: 1, max_hops: 4, weight_field: None, max_cost: Some(2.0), )"
            R"(max_paths: None }))");
  // items is not set, and the expected text shows that a projection stage then returns Star.
  GraphProjectStage p;
  p.kind = GraphProjectKind::With;
  p.distinct = true;
  p.order_by = {GraphOrderItem{E::binding("n"), GraphOrderDirection::Desc}};
  p.limit = E::param("l");
  EXPECT_EQ(graph_debug_text(GraphPipelineStage{p}),
            R"(Project(GraphProjectStage { kind: With, items: Star, distinct: true, where_: None, order_by: )"
            R"([GraphOrderItem { expr: Binding("n"), direction: Desc }], skip: None, limit: Some(Param("l")) }))");
  EXPECT_EQ(graph_debug_text(GraphRowOptions{}),
            "GraphRowOptions { allow_full_scan: false, max_intermediate_bindings: 65536, max_frontier: 65536, "
            "max_path_hops: 16, max_paths_per_start: 4096, max_page_limit: 10000, max_order_materialization: 65536, "
            "max_cursor_bytes: 16384, max_query_bytes: 1048576, include_plan: false, profile: false }");
  EXPECT_EQ(graph_debug_text(GraphFixedPathScope{{1, 0}, "fp", {"a", "b"}, {2}, 3}),
            R"(GraphFixedPathScope { scope: [1, 0], alias: "fp", node_aliases: ["a", "b"], edge_pieces: [2], )"
            R"(after_piece_index: 3 })");
  EdgeFilter valid;
  valid.kind = FilterKind::ValidFromRange;
  // The time bounds are signed, so a negative one is kept and printed. The unset upper bound
  // prints as None.
  valid.ms_lower = -5;
  EXPECT_EQ(graph_edge_filter_debug_text(valid), "ValidFromRange { lower_ms: Some(-5), upper_ms: None }");
}

// Builds a query that nests in each way a copy must follow: an optional group with its own
// condition, an exists body inside a match condition, union branches that are whole pipelines, and
// a map parameter.
GraphPipelineQuery sample_pipeline() {
  GraphPipelineMatchStage m;
  m.nodes.push_back(GraphNodePattern{"n", std::nullopt, {1}, {}, std::nullopt});
  GraphOptionalGroup g;
  g.pieces.push_back(GraphEdgePattern{"r", "n", "m", EdgeDirection::Outgoing, {"R"}, std::nullopt});
  g.where_ = E::binary(E::property("r", "w"), GraphBinaryOp::Gt, E::int64(1));
  m.pieces.push_back(std::move(g));
  GraphProjectStage p;
  p.items = GraphReturn::of_items({GraphProjectItem{E::binding("n"), std::nullopt, {}}});
  GraphPipelineQuery inner;
  // Copies the match stage, because m is used again below. The copy is taken before m gets its
  // exists condition, so the inner match has no condition and the nesting ends there.
  inner.stages.push_back(GraphPipelineStage{m});
  GraphPipelineQuery q;
  m.where_ = E::exists(GraphSubqueryStage(inner, {"n"}));
  q.stages.push_back(GraphPipelineStage{std::move(m)});
  // The braced list copies inner twice, so the two branches start equal but are separate queries.
  // The copy test clears only the second one.
  q.stages.push_back(GraphPipelineStage{GraphUnionStage{{inner, inner}, true}});
  q.stages.push_back(GraphPipelineStage{std::move(p)});
  q.params.emplace("x", PropValue::map({{"k", PropValue::string("v")}}));
  return q;
}

TEST(GraphRequestTypes, CopiesAreDeepAndIndependent) {
  GraphPipelineQuery original = sample_pipeline();
  // The debug text serves as a snapshot of the whole tree. If the copy shared any of the nodes
  // changed below, the write would show up when the original is printed again.
  const std::string before = graph_debug_text(original);
  GraphPipelineQuery copy = original;
  EXPECT_EQ(graph_debug_text(copy), before);

  // Change every nested level of the copy: the original stays as it was.
  auto& match = std::get<GraphPipelineMatchStage>(copy.stages[0].v);
  auto& exists = *match.where_->as<E::ExistsSubquery>();
  auto& inner_match = std::get<GraphPipelineMatchStage>(exists.subquery.query->stages[0].v);
  inner_match.pieces[0].optional()->where_ = E::null();
  inner_match.nodes[0].ids.push_back(9);
  std::get<GraphUnionStage>(copy.stages[1].v).branches[1].stages.clear();
  copy.params.at("x") = PropValue::null();
  EXPECT_EQ(graph_debug_text(original), before);
  EXPECT_NE(graph_debug_text(copy), before);

  E a = E::case_of(E::binding("x"), {GraphCaseBranch{E::int64(1), E::list({E::string("s")})}}, std::nullopt);
  E b = a;
  EXPECT_EQ(a, b);
  // Changes a leaf below a case, a branch and a list. The original must still print "s", and the
  // comparison must go deep enough to see the difference.
  b.as<E::Case>()->branches[0].then.as<E::List>()->items[0] = E::string("t");
  EXPECT_NE(a, b);
  EXPECT_EQ(graph_debug_text(a), R"(Case { operand: Some(Binding("x")), branches: [GraphCaseBranch { when: Int(1), )"
                                 R"(then: List([String("s")]) }], else_expr: None })");
}

TEST(GraphRequestTypes, BindingSchemaAddAndLookup) {
  GraphBindingSchema s;
  EXPECT_EQ(lookup_binding_alias(s, "a").kind, GraphBindingKind::NoSlot);
  // A slot reference counts within its own kind, not over the whole schema: a is node 0, r is edge
  // 0 and b is node 1, although b is the third slot added.
  EXPECT_EQ(*add_binding_slot(s, "a", GraphBindingKind::Node, false), (SlotRef{0, GraphBindingKind::Node}));
  EXPECT_EQ(*add_binding_slot(s, "r", GraphBindingKind::Edge, true), (SlotRef{0, GraphBindingKind::Edge}));
  EXPECT_EQ(*add_binding_slot(s, "b", GraphBindingKind::Node, false), (SlotRef{1, GraphBindingKind::Node}));
  EXPECT_EQ(*add_internal_scalar_slot(s, "__k", false), (SlotRef{0, GraphBindingKind::Scalar}));
  // An internal label may repeat: the second "__k" gets a slot of its own, scalar 1. Only aliases
  // have to be unique.
  EXPECT_EQ(*add_internal_scalar_slot(s, "__k", true), (SlotRef{1, GraphBindingKind::Scalar}));
  EXPECT_EQ(*add_hidden_occurrence_slot(s, "__hidden_edge_occurrence_0", false),
            (SlotRef{0, GraphBindingKind::Hidden}));
  EXPECT_EQ(s.slots.size(), 6u);
  // These lists map an index within a kind to a position in slots. The order of adding was a, r,
  // b, two scalars, one hidden, so nodes sit at 0 and 2 and scalars at 3 and 4. Node 1 therefore
  // resolves to position 2, labelled b, and node 2 is past the end and gives null.
  EXPECT_EQ(s.node_slots, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(s.scalar_slots, (std::vector<uint64_t>{3, 4}));
  EXPECT_EQ(s.slot({1, GraphBindingKind::Node})->label, "b");
  EXPECT_EQ(s.slot({2, GraphBindingKind::Node}), nullptr);
  EXPECT_EQ(lookup_binding_alias(s, "r"), (SlotRef{0, GraphBindingKind::Edge}));
  // Internal and hidden labels take slots but are not entered as aliases, so looking them up by
  // name finds nothing.
  EXPECT_EQ(lookup_binding_alias(s, "__k").kind, GraphBindingKind::NoSlot);
  EXPECT_EQ(lookup_binding_alias(s, "__hidden_edge_occurrence_0").kind, GraphBindingKind::NoSlot);

  // Taken before the refused calls, which run while the array below is being built. The later
  // comparison shows that a failed add leaves no partial slot or alias behind. The first refusal
  // also shows that an alias is taken whatever kind is asked for: a is a node, and a path of that
  // name is refused.
  const GraphBindingSchema before = s;
  const std::pair<Result<SlotRef>, std::string> refusals[] = {
      {add_binding_slot(s, "a", GraphBindingKind::Path, false),
       "graph row binding alias 'a' is already assigned a slot"},
      {add_binding_slot(s, "", GraphBindingKind::Node, false), "graph row binding alias must be non-empty"},
      {add_internal_scalar_slot(s, "", false), "graph row internal scalar slot label must be non-empty"},
      {add_hidden_occurrence_slot(s, "", false), "graph row hidden occurrence slot label must be non-empty"},
  };
  for (const auto& [r, message] : refusals) {
    // Must be an ASSERT, since reading the error of a result that holds a value is not valid.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), message);
  }
  EXPECT_EQ(s, before);
  GraphBindingSchema copy = s;
  ASSERT_TRUE(add_binding_slot(copy, "c", GraphBindingKind::Node, false).has_value());
  EXPECT_EQ(lookup_binding_alias(s, "c").kind, GraphBindingKind::NoSlot);
}

// ---- depth ----

constexpr size_t kDeep = 100000;

// One way of nesting: build(n) returns a query whose nested part is exactly n levels deep, and
// message is the refusal expected from both the depth check and normalization.
struct DeepShape {
  const char* name;
  std::function<GraphRowQuery(size_t)> build;
  const char* message;
};

// Returns n levels counting the leaf, so the loop wraps n - 1 times: n = 3 with Not gives
// Not(Not(a)). The tree is moved at each step, because a deep copy per level would make the work
// quadratic in n.
E deep_expr(size_t n, const std::function<E(E)>& wrap) {
  E e = E::binding("a");
  for (size_t i = 1; i < n; ++i) e = wrap(std::move(e));
  return e;
}

// The node is named a to match the leaf of deep_expr. The node filter shape also relies on
// nodes[0] being present.
GraphRowQuery with_where(E e) {
  GraphRowQuery q;
  q.nodes.push_back(GraphNodePattern{"a", NodeLabelFilter{{"L"}, NodeLabelFilterMode::Any}, {}, {}, std::nullopt});
  q.where_ = std::move(e);
  return q;
}

const DeepShape kDeepShapes[] = {
    {"not", [](size_t n) { return with_where(deep_expr(n, [](E e) { return E::unary(GraphUnaryOp::Not, std::move(e)); })); },
     "graph row expression nests deeper than 64 levels"},
    {"lists", [](size_t n) { 
       // Vectors built by moving: an initializer list would copy.
       return with_where(deep_expr(n, [](E e) {
         std::vector<E> items;
         items.push_back(std::move(e));
         // Gives every level a sibling next to the deep child, so the code that walks or destroys
         // the tree meets more than a single chain.
         items.push_back(E::null());
         return E::list(std::move(items));
       }));
     },
     "graph row expression nests deeper than 64 levels"},
    {"case", [](size_t n) {
       return with_where(deep_expr(n, [](E e) {
         std::vector<GraphCaseBranch> branches;
         branches.push_back(GraphCaseBranch{E::null(), std::move(e)});
         return E::case_of(std::nullopt, std::move(branches), std::nullopt);
       }));
     },
     "graph row expression nests deeper than 64 levels"},
    {"map entries", [](size_t n) { return with_where(deep_expr(n, [](E e) { return E::map_entry(std::move(e), "k"); })); },
     "graph row expression nests deeper than 64 levels"},
    {"parameter", [](size_t n) {
       // Here the depth lies in the parameter's value, while the condition is a lone Param. The
       // refusal can come only from walking the params, and the value's levels are counted on
       // their own: a null inside 63 arrays makes 64 and passes.
       PropValue v = PropValue::null();
       for (size_t i = 1; i < n; ++i) {
         PropArray l;
         l.push_back(std::move(v));
         v = PropValue::array(std::move(l));
       }
       GraphRowQuery q = with_where(E::param("p"));
       q.params.emplace("p", std::move(v));
       return q;
     },
     "graph row expression nests deeper than 64 levels"},
    {"optional groups", [](size_t n) {
       GraphPatternPiece p = GraphEdgePattern{std::nullopt, "a", "b", EdgeDirection::Outgoing, {}, std::nullopt};
       // Runs n times, not n - 1, because only the groups count as levels and the edge in the
       // middle does not.
       for (size_t i = 0; i < n; ++i) {
         GraphOptionalGroup g;
         g.pieces.push_back(std::move(p));
         p = std::move(g);
       }
       GraphRowQuery q = with_where(E::null());
       q.pieces.push_back(std::move(p));
       return q;
     },
     "graph row optional groups nest deeper than 64 levels"},
    {"node filter", [](size_t n) {
       NodeFilter f;
       f.kind = FilterKind::PropertyExists;
       f.key = "k";
       // Not over Not ...: built by moving, never copied.
       for (size_t i = 1; i < n; ++i) {
         NodeFilter up;
         up.kind = FilterKind::Not;
         up.children.push_back(std::move(f));
         f = std::move(up);
       }
       GraphRowQuery q = with_where(E::null());
       q.nodes[0].filter = std::move(f);
       return q;
     },
     "node filter nests deeper than 64 levels"},
    {"exists bodies", [](size_t n) {
       // The innermost body is an empty pipeline. The loop adds n - 1 exists conditions and the
       // return adds the last, making n. Each level passes through a subquery, a stage and its
       // condition, so the count has to carry on through all of these.
       GraphPipelineQuery body;
       for (size_t i = 1; i < n; ++i) {
         GraphPipelineMatchStage m;
         m.where_ = E::exists(GraphSubqueryStage(std::move(body)));
         GraphPipelineQuery up;
         up.stages.push_back(GraphPipelineStage{std::move(m)});
         body = std::move(up);
       }
       return with_where(E::exists(GraphSubqueryStage(std::move(body))));
     },
     "graph row expression nests deeper than 64 levels"},
};

// The exit code of `fn` in a child process on a small stack.
int in_child(const std::function<int()>& fn) { return velstrand::testing::run_in_small_stack_child(fn); }

TEST(GraphRequestTypes, TreesPastTheCapAreRefusedPrintedAndDestroyedWithoutDeepRecursion) {
  for (const DeepShape& shape : kDeepShapes) {
    SCOPED_TRACE(shape.name);
    // One level past the cap (the filter and group shapes count their own
    // levels) is refused; the cap itself passes.
    {
      auto at_cap = check_graph_row_query_depth(shape.build(64));
      // The streamed error is evaluated only when the expectation fails, which is the only time
      // the result holds an error to read.
      EXPECT_TRUE(at_cap.has_value()) << at_cap.error().message();
      auto past = check_graph_row_query_depth(shape.build(65));
      ASSERT_FALSE(past.has_value());
      EXPECT_EQ(past.error().message(), shape.message);
    }
    // The child reports through its exit code, because a failed expectation recorded in another
    // process would not reach this one. Code 2 means a missing or different refusal, 3 a text
    // shorter than one character per level.
    const int code = in_child([&] {
      GraphRowQuery q = shape.build(kDeep);
      auto r = check_graph_row_query_depth(q);
      if (r.has_value() || r.error().message() != shape.message) return 2;
      // The query is passed on without being moved, so it still holds the full tree for the
      // printing and the destruction that follow.
      auto n = normalize_graph_row_query(q);
      if (n.has_value() || n.error().message() != shape.message) return 2;
      // A nested pipeline prints a kilobyte: that shape is not printed.
      if (std::string_view(shape.name) != "exists bodies" && graph_debug_text(q).size() < kDeep) return 3;
      return 0;  // `q` is destroyed here
    });
    EXPECT_EQ(code, 0);
  }
  // The rebuilds: a parameter value of any depth becomes a literal, and the
  // validated copy refuses what the cap does not admit.
  const int code = in_child([] {
    // The 7 is the innermost level, with kDeep - 1 maps around it. Finding it again at the bottom
    // of the literal shows that the conversion kept every level.
    PropValue v = PropValue::int64(7);
    for (size_t i = 1; i < kDeep; ++i) {
      PropMap m;
      m.emplace("k", std::move(v));
      v = PropValue::map(std::move(m));
    }
    E literal = param_value_to_expr(v);
    // Steps down with a plain pointer, one map entry per round, so the check itself uses no stack
    // per level and copies nothing.
    const E* inner = &literal;
    for (size_t i = 1; i < kDeep; ++i) inner = &inner->as<E::Map>()->entries.at("k");
    if (*inner != E::int64(7)) return 2;
    // The conversion accepts any depth, so the cap has to be enforced afterwards: both the depth
    // check and validation must refuse this literal. Returning then destroys the value and the
    // literal, each kDeep levels deep, on the same small stack.
    if (check_graph_expr_depth(literal, nullptr).has_value()) return 3;
    auto refused = validate_graph_expr(literal, {});
    if (refused.has_value() || refused.error().message() != "graph row expression nests deeper than 64 levels") return 4;
    return 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace graph_request_types_test
}  // namespace velstrand::query
