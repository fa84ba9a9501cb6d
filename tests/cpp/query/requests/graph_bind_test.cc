// Expression binding against a small schema: the slots and kinds of
// accepted expressions, each refusal with its text and in walk order, the
// item binders, and trees past the nesting cap (100k levels in a child on a
// small stack, which a recursion with the depth would overflow).
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "query/requests/graph_bind.h"
#include "query/requests/graph_debug_text.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_validate_expr.h"
#include "testing/small_stack_child.h"

namespace velstrand::query {
namespace graph_bind_test {

using E = GraphExpr;
using B = BoundGraphExpr;

// Nodes a (0) and b (1), edge r (0), path p (0), scalar s (0), an internal
// scalar "tmp" (1), hidden occurrence 0; and "h", an alias entered by hand
// for the hidden slot, as a pipeline schema could name one.
GraphBindingSchema schema() {
  // Indexes count separately for each binding kind: adding r between a and b still leaves b as
  // node 1, and r, p and s each start at 0 in their own kind.
  GraphBindingSchema s;
  // EXPECT rather than ASSERT, because ASSERT returns from the function with no value and so
  // cannot be used in one that returns a schema.
  EXPECT_TRUE(add_binding_slot(s, "a", GraphBindingKind::Node, false).has_value());
  EXPECT_TRUE(add_binding_slot(s, "r", GraphBindingKind::Edge, false).has_value());
  EXPECT_TRUE(add_binding_slot(s, "b", GraphBindingKind::Node, true).has_value());
  EXPECT_TRUE(add_binding_slot(s, "p", GraphBindingKind::Path, false).has_value());
  EXPECT_TRUE(add_binding_slot(s, "s", GraphBindingKind::Scalar, true).has_value());
  // The slot takes scalar index 1, after s, but its name stays out of reach of expressions:
  // binding "tmp" is refused below as an unknown binding. The hidden occurrence's long name is
  // treated the same way.
  EXPECT_TRUE(add_internal_scalar_slot(s, "tmp", true).has_value());
  EXPECT_TRUE(add_hidden_occurrence_slot(s, "__hidden_edge_occurrence_0", false).has_value());
  // Written straight into the alias table, since the hidden slot's own name does not resolve. With
  // this entry a binding to h succeeds, and a property read on h gets as far as the check of the
  // slot's kind instead of stopping at the unknown name.
  s.alias_slots["h"] = SlotRef{0, GraphBindingKind::Hidden};
  return s;
}

B::Binding slot(uint64_t i, GraphBindingKind k) { return B::Binding{SlotRef{i, k}}; }
GraphBox<B> box(B b) { return GraphBox<B>(std::move(b)); }

// Whole bound trees are compared, so a wrong index, a wrong kind or a child in the wrong place
// fails the case, however deep it sits.
TEST(GraphBind, AcceptedExpressionsGetTheirSlotsAndKinds) {
  const GraphBindingSchema s = schema();
  using K = GraphBindingKind;
  // The keys go in as z, then a, against their sorted order, so that the check on the first entry
  // at the end of the test has something to tell apart.
  std::map<std::string, E, std::less<>> lit;
  lit.emplace("z", E::int64(1));
  lit.emplace("a", E::string("x"));
  std::map<std::string, B, std::less<>> bound_lit;
  bound_lit.emplace("z", B::Int{1});
  bound_lit.emplace("a", B::String{"x"});
  // A bound expression holds a slot where the source held an alias, while property and map keys
  // stay as text: b.name becomes node slot 1 with "name". Binding resolves names and checks kinds,
  // not arity or content, so Coalesce without arguments, an empty property key and a CASE with
  // neither operand nor branches are all accepted.
  const std::pair<E, B> cases[] = {
      {E::binding("a"), slot(0, K::Node)},
      {E::binding("b"), slot(1, K::Node)},
      {E::binding("r"), slot(0, K::Edge)},
      {E::binding("p"), slot(0, K::Path)},
      {E::binding("s"), slot(0, K::Scalar)},
      {E::binding("h"), slot(0, K::Hidden)},
      {E::property("b", "name"), B::Property{SlotRef{1, K::Node}, "name"}},
      {E::property("r", ""), B::Property{SlotRef{0, K::Edge}, ""}},
      {E::node_field("b", GraphNodeField::Id), B::NodeField{SlotRef{1, K::Node}, GraphNodeField::Id}},
      {E::edge_field("r", GraphEdgeField::ValidTo), B::EdgeField{SlotRef{0, K::Edge}, GraphEdgeField::ValidTo}},
      {E::path_field("p", GraphPathField::Length), B::PathField{SlotRef{0, K::Path}, GraphPathField::Length}},
      {E::list({}), B::List{}},
      {E::map({}), B::Map{}},
      {E::function(FunctionId::Coalesce, {}), B::Function{FunctionId::Coalesce, {}}},
      {E::map(lit), B::Map{bound_lit}},
      {E::bytes({0, 255}), B::Bytes{{0, 255}}},
      {E::uint64(std::numeric_limits<uint64_t>::max()), B::UInt{std::numeric_limits<uint64_t>::max()}},
      {E::list({E::null(), E::boolean(true), E::binding("s")}), B::List{{B::Null{}, B::Bool{true}, slot(0, K::Scalar)}}},
      {E::binary(E::property("a", "x"), GraphBinaryOp::Lt, E::int64(3)),
       B::Binary{box(B::Property{SlotRef{0, K::Node}, "x"}), GraphBinaryOp::Lt, box(B::Int{3})}},
      {E::unary(GraphUnaryOp::Not, E::is_null(E::binding("b"))),
       B::Unary{GraphUnaryOp::Not, box(B::IsNull{box(slot(1, K::Node))})}},
      {E::is_not_null(E::map_entry(E::binding("s"), "k")),
       B::IsNotNull{box(B::MapEntry{box(slot(0, K::Scalar)), "k"})}},
      {E::case_of(E::binding("s"), {GraphCaseBranch{E::int64(1), E::binding("a")}}, std::nullopt),
       B::Case{box(slot(0, K::Scalar)), {BoundGraphCaseBranch{B::Int{1}, slot(0, K::Node)}}, {}}},
      {E::case_of(std::nullopt, {}, E::function(FunctionId::Labels, {E::binding("a")})),
       B::Case{{}, {}, box(B::Function{FunctionId::Labels, {slot(0, K::Node)}})}},
  };
  for (const auto& [expr, want] : cases) {
    auto got = resolve_expr_bindings(s, expr);
    // Stops the test before the result is dereferenced; the error text names the alias or kind
    // that was refused.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // The tag shows which alternative was bound when the trees differ.
    EXPECT_EQ(*got, want) << static_cast<int>(got->tag());
  }
  // The bound map keeps the literal's keys in order.
  auto m = resolve_expr_bindings(s, E::map(lit));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->as<B::Map>()->entries.begin()->first, "a");
}

TEST(GraphBind, FloatsAreCopiedBitForBit) {
  const GraphBindingSchema s = schema();
  // Values that an ordinary comparison or a conversion on the way could hide: -0.0 equals 0.0, a
  // NaN is unequal even to itself, and 1e-310 is subnormal, so flushing would turn it into zero.
  for (double d : {-0.0, std::nan("7"), std::numeric_limits<double>::infinity(), 1e-310}) {
    auto got = resolve_expr_bindings(s, E::float64(d));
    ASSERT_TRUE(got.has_value());
    // Comparing the 64-bit patterns tells the two zeros apart and lets a NaN match itself, which
    // == on doubles does not.
    EXPECT_EQ(std::bit_cast<uint64_t>(got->as<B::Float>()->value), std::bit_cast<uint64_t>(d));
  }
}

TEST(GraphBind, RefusalsCarryTheirTextAndComeInWalkOrder) {
  const GraphBindingSchema s = schema();
  // The argument is an unknown binding on purpose. Were the binder to look inside the aggregate,
  // the cases below would report 'nowhere' instead of the aggregate's own text.
  const E agg = E::aggregate(GraphAggregateFunction::Count, false, E::binding("nowhere"));
  const E exists = E::exists(GraphSubqueryStage(GraphPipelineQuery{}));
  // The entry for y goes in first, but the map is walked in key order, so x is bound first and
  // 'first' is the name reported.
  std::map<std::string, E, std::less<>> two_bad;
  two_bad.emplace("y", E::binding("second"));
  two_bad.emplace("x", E::binding("first"));
  // The name is looked up before the kind is checked: a node field on zz is an unknown binding,
  // while one on r, a known edge, is a non-node alias. Property reads have one text for paths and
  // another shared by scalar and hidden slots. A CASE is walked as operand, then each branch's
  // condition and result, then the else, so with a valid condition the unknown 't' is reported
  // before 'e'.
  const std::pair<E, const char*> cases[] = {
      {E::param("x"), "graph row param 'x' must be resolved before expression binding"},
      {E::binding("zz"), "graph row references unknown binding 'zz'"},
      {E::binding("tmp"), "graph row references unknown binding 'tmp'"},
      {E::binding("__hidden_edge_occurrence_0"), "graph row references unknown binding '__hidden_edge_occurrence_0'"},
      {E::property("zz", "k"), "graph row references unknown binding 'zz'"},
      {E::property("p", "k"), "graph row property expression cannot reference path alias 'p'"},
      {E::property("s", "k"), "graph row property expression requires a node or edge alias, got 's'"},
      {E::property("h", "k"), "graph row property expression requires a node or edge alias, got 'h'"},
      {E::node_field("zz", GraphNodeField::Id), "graph row references unknown binding 'zz'"},
      {E::node_field("r", GraphNodeField::Id), "graph row node field references non-node alias 'r'"},
      {E::edge_field("a", GraphEdgeField::Id), "graph row edge field references non-edge alias 'a'"},
      {E::edge_field("zz", GraphEdgeField::Id), "graph row references unknown binding 'zz'"},
      {E::path_field("a", GraphPathField::Length), "graph row path field references non-path alias 'a'"},
      {E::path_field("s", GraphPathField::NodeIds), "graph row path field references non-path alias 's'"},
      // Aggregates and EXISTS anywhere, without looking inside.
      {agg, "aggregate expressions require graph pipeline projection execution"},
      {E::case_of(std::nullopt, {GraphCaseBranch{E::boolean(true), agg}}, std::nullopt),
       "aggregate expressions require graph pipeline projection execution"},
      {E::list({E::int64(1), agg}), "aggregate expressions require graph pipeline projection execution"},
      {E::function(FunctionId::Abs, {agg}), "aggregate expressions require graph pipeline projection execution"},
      {E::unary(GraphUnaryOp::Not, exists), "EXISTS subqueries require graph pipeline predicate execution"},
      // The first failure in walk order wins.
      {E::binary(E::binding("left"), GraphBinaryOp::Eq, E::binding("right")),
       "graph row references unknown binding 'left'"},
      {E::binary(E::int64(1), GraphBinaryOp::Eq, E::binding("right")), "graph row references unknown binding 'right'"},
      {E::case_of(E::binding("op"), {GraphCaseBranch{E::binding("w"), E::binding("t")}}, E::binding("e")),
       "graph row references unknown binding 'op'"},
      {E::case_of(std::nullopt, {GraphCaseBranch{E::int64(1), E::binding("t")}}, E::binding("e")),
       "graph row references unknown binding 't'"},
      {E::case_of(std::nullopt, {GraphCaseBranch{E::int64(1), E::null()}}, E::binding("e")),
       "graph row references unknown binding 'e'"},
      {E::map(two_bad), "graph row references unknown binding 'first'"},
      {E::list({E::param("p1"), agg}), "graph row param 'p1' must be resolved before expression binding"},
      {E::map_entry(E::param("m"), "k"), "graph row param 'm' must be resolved before expression binding"},
  };
  for (const auto& [expr, want] : cases) {
    auto got = resolve_expr_bindings(s, expr);
    // Prints the expected text, as an accepted expression has no error to show.
    ASSERT_FALSE(got.has_value()) << want;
    EXPECT_EQ(got.error().kind(), EngineErrorKind::InvalidOperation);
    EXPECT_EQ(got.error().message(), want);
  }
}

TEST(GraphBind, SubstitutedParametersBindAndMissedOnesAreRefused) {
  const GraphBindingSchema s = schema();
  PropMap m;
  // A list inside the map, so that substitution has to convert nested values and not just the top
  // one.
  m.emplace("z", PropValue::array({PropValue::int64(1)}));
  m.emplace("a", PropValue::null());
  const PropMap params{{"m", PropValue::map(m)}};
  const E expr = E::binary(E::binding("s"), GraphBinaryOp::In, E::param("m"));
  // Validation returns a new expression with the parameter replaced by a map literal and leaves
  // expr as it was, which the second half of the test relies on.
  auto validated = validate_graph_expr(expr, params);
  ASSERT_TRUE(validated.has_value());
  auto bound = resolve_expr_bindings(s, *validated);
  ASSERT_TRUE(bound.has_value()) << bound.error().message();
  std::map<std::string, B, std::less<>> want;
  // A null value keeps its entry in the map, bound as Null, rather than being dropped.
  want.emplace("a", B::Null{});
  want.emplace("z", B::List{{B::Int{1}}});
  EXPECT_EQ(*bound->as<B::Binary>()->right, B(B::Map{want}));

  // The same expression without the validation step still holds the parameter. The binder is given
  // no parameter values, so it can only refuse.
  auto missed = resolve_expr_bindings(s, expr);
  ASSERT_FALSE(missed.has_value());
  EXPECT_EQ(missed.error().message(), "graph row param 'm' must be resolved before expression binding");
}

TEST(GraphBind, ItemBindersKeepProjectionsAndDirectionsAndStopAtTheFirstFailure) {
  const GraphBindingSchema s = schema();
  // One item with an alias and one without, each with a different projection, so that swapped or
  // defaulted projections would show.
  const std::vector<GraphProjectItem> items = {
      {E::binding("a"), "a", GraphItemProjection::element(GraphElementDetail::Compact)},
      {E::property("r", "w"), std::nullopt, GraphItemProjection::id_only()},
  };
  auto bound = bind_return_items(s, items);
  ASSERT_TRUE(bound.has_value());
  // Checked before the elements are indexed, since a short vector would make those reads invalid.
  ASSERT_EQ(bound->size(), 2u);
  EXPECT_EQ((*bound)[0].first, B(slot(0, GraphBindingKind::Node)));
  EXPECT_EQ((*bound)[0].second, items[0].projection);
  EXPECT_EQ((*bound)[1].second, items[1].projection);

  // The first item binds, the second and third do not. The error must name x, not y, and the item
  // already bound is not returned.
  const std::vector<GraphOrderItem> order = {{E::property("b", "k"), GraphOrderDirection::Desc},
                                             {E::binding("x"), GraphOrderDirection::Asc},
                                             {E::binding("y"), GraphOrderDirection::Asc}};
  auto bad = bind_order_items(s, order);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "graph row references unknown binding 'x'");
  // The first item alone binds, so the refusal above came from the items after it.
  auto good = bind_order_items(s, {order[0]});
  ASSERT_TRUE(good.has_value());
  EXPECT_EQ((*good)[0].second, GraphOrderDirection::Desc);
}

TEST(GraphBind, BoundDebugText) {
  const GraphBindingSchema s = schema();
  std::map<std::string, E, std::less<>> m;
  m.emplace("k", E::bytes({1, 200}));
  // Texts are compared exactly. Slots print as index and kind, never as the alias: b.age shows
  // index 1, kind Node. An absent CASE operand prints as None and a present else as Some(...),
  // bytes print in decimal, and a quote inside a string is escaped.
  const std::pair<E, const char*> cases[] = {
      {E::binary(E::property("b", "age"), GraphBinaryOp::Gt, E::float64(2.5)),
       R"(Binary { left: Property { slot: SlotRef { index: 1, kind: Node }, key: "age" }, op: Gt, right: Float(2.5) })"},
      {E::list({E::binding("h"), E::string("q\"")}),
       R"(List([Binding(SlotRef { index: 0, kind: Hidden }), String("q\"")]))"},
      {E::case_of(std::nullopt, {GraphCaseBranch{E::edge_field("r", GraphEdgeField::From), E::map(m)}},
                  E::is_null(E::path_field("p", GraphPathField::Length))),
       "Case { operand: None, branches: [BoundGraphCaseBranch { when: EdgeField { slot: SlotRef { index: 0, kind: "
       "Edge }, field: From }, then: Map({\"k\": Bytes([1, 200])}) }], else_expr: Some(IsNull(PathField { slot: "
       "SlotRef { index: 0, kind: Path }, field: Length })) }"},
      {E::unary(GraphUnaryOp::Neg, E::function(FunctionId::Size, {E::map_entry(E::binding("s"), "a")})),
       R"(Unary { op: Neg, expr: Function { name: Size, args: [MapEntry { expr: Binding(SlotRef { index: 0, kind: Scalar }), key: "a" }] } })"},
  };
  for (const auto& [expr, want] : cases) {
    auto bound = resolve_expr_bindings(s, expr);
    ASSERT_TRUE(bound.has_value());
    EXPECT_EQ(graph_debug_text(*bound), want);
  }
}

// `levels` levels of NOT above a property read.
E nots(size_t levels) {
  E e = E::property("a", "x");
  // Starts at 1 because the property read is itself a level: nots(64) is 63 NOTs over it. Each
  // step moves the tree built so far into the new node, so building needs no recursion and no
  // copies.
  for (size_t i = 1; i < levels; ++i) e = E::unary(GraphUnaryOp::Not, std::move(e));
  return e;
}

TEST(GraphBind, TreesPastTheNestingCapAreRefusedWithoutDeepRecursion) {
  const GraphBindingSchema s = schema();
  // Both sides of the bound: 64 levels still bind, and one more is refused.
  EXPECT_TRUE(resolve_expr_bindings(s, nots(64)).has_value());
  auto past = resolve_expr_bindings(s, nots(65));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), EngineErrorKind::InvalidOperation);
  EXPECT_EQ(past.error().message(), "graph row expression nests deeper than 64 levels");
  // The checks inside report through the returned code, 0 when both calls refuse the tree and 1
  // otherwise. The tree is also destroyed in there, so its teardown has to manage on the small
  // stack too.
  const int code = velstrand::testing::run_in_small_stack_child([&] {
    E deep = nots(100000);
    auto r = resolve_expr_bindings(s, deep);
    if (r.has_value() || r.error().message() != "graph row expression nests deeper than 64 levels") return 1;
    // Moved in: an initializer list would copy the tree, and copies recurse.
    std::vector<GraphProjectItem> items(1);
    items[0].expr = std::move(deep);
    // The item binder meets the same tree by its own path and must refuse it as well; only the
    // refusal is checked here, not its text.
    return bind_return_items(s, items).has_value() ? 1 : 0;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace graph_bind_test
}  // namespace velstrand::query
