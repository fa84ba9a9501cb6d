// Pipeline compilation: tables of pipelines built in C++. Each invalid one
// is refused with its message at the step the checks run in (the entry
// checks, the referenced parameters, then stage by stage); accepted ones
// get their stage schemas, carries, hidden columns, nullable marks and
// element-bearing scalar slots. A request nested far past the nesting cap
// is refused in a child on a small stack.
#include <gtest/gtest.h>

#include <functional>

#include "../../testing/small_stack_child.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_params.h"
#include "query/plan/pipeline_schema.h"

namespace velstrand::query {
namespace pipeline_compile_test {

using E = GraphExpr;
using K = GraphBindingKind;

// Assembles pipeline requests in memory, compiles them without opening an engine, and compares
// either the refusal text or the compiled structure. Small builders turn patterns and items into
// stages and stages into a pipeline; error_of reduces a compile to one string, while compiled
// hands the result on for checks of schemas, slots and carries. The parameter and schema helpers
// are also called directly. Slots are numbered separately per kind, so node slot 0 and scalar slot
// 0 can exist side by side, and many expected numbers depend on the order in which slots were
// added.
GraphNodePattern node(std::string alias) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  n.label_filter = NodeLabelFilter{{"L"}, NodeLabelFilterMode::Any};
  return n;
}

// The initializer is positional and GraphEdgePattern takes the alias first; here it comes last so
// that it can be left out, which gives an unnamed edge.
GraphPatternPiece edge(std::string from, std::string to, std::optional<std::string> alias = std::nullopt) {
  return GraphEdgePattern{std::move(alias), std::move(from), std::move(to), EdgeDirection::Outgoing, {}, std::nullopt};
}

// The candidate predicate of an optional stage has no parameter here; tests that need one reach
// into the finished stage with std::get.
GraphPipelineStage match(std::vector<GraphNodePattern> nodes, std::vector<GraphPatternPiece> pieces = {},
                         bool optional = false) {
  GraphPipelineMatchStage m;
  m.nodes = std::move(nodes);
  m.pieces = std::move(pieces);
  m.optional = optional;
  return GraphPipelineStage{std::move(m)};
}

// Without an alias the column's name has to come from the expression itself, which works for a
// binding, a property or an edge field but is refused for a computed expression.
GraphProjectItem item(E e, std::optional<std::string> alias = std::nullopt) {
  return GraphProjectItem{std::move(e), std::move(alias), GraphItemProjection::auto_mode()};
}

// Returns the bare project stage, not a pipeline stage, so that callers can still set where_,
// order_by, skip or limit before wrapping it; ret and with wrap it at once.
GraphProjectStage project(GraphProjectKind kind, std::vector<GraphProjectItem> items) {
  GraphProjectStage p;
  p.kind = kind;
  p.items = GraphReturn::of_items(std::move(items));
  return p;
}

GraphPipelineStage ret(std::vector<GraphProjectItem> items) {
  return GraphPipelineStage{project(GraphProjectKind::Return, std::move(items))};
}
GraphPipelineStage with(std::vector<GraphProjectItem> items) {
  return GraphPipelineStage{project(GraphProjectKind::With, std::move(items))};
}

// A page limit of zero is refused at entry, so a positive one is set here. Pipelines used as Call,
// EXISTS or Union bodies get the 10 too, but the compiler puts its own limit in its place.
GraphPipelineQuery pipeline(std::vector<GraphPipelineStage> stages) {
  GraphPipelineQuery q;
  q.stages = std::move(stages);
  q.page.limit = 10;
  return q;
}

// MATCH (a)-[e]->(b) RETURN <items>
GraphPipelineQuery match_return(std::vector<GraphProjectItem> items) {
  // The Match is stage 0 and the projection is stage 1, and a, b and e are the visible aliases;
  // later tests index the stages and name the aliases on that basis.
  return pipeline({match({node("a"), node("b")}, {edge("a", "b", "e")}), ret(std::move(items))});
}

// Success becomes the text "<compiled>", so one table can mix accepted and refused requests. The
// error kind is checked here as well, which means that tables comparing only messages still
// require InvalidOperation.
std::string error_of(const GraphPipelineQuery& q) {
  auto r = compile_graph_pipeline(q, {}, 0);
  if (r) return "<compiled>";
  EXPECT_EQ(r.error().kind(), EngineErrorKind::InvalidOperation) << r.error().message();
  return std::string(r.error().message());
}

CompiledGraphPipeline compiled(const GraphPipelineQuery& q) {
  auto r = compile_graph_pipeline(q, {}, 0);
  // ASSERT needs a function returning void, so a failure is recorded here and an empty pipeline is
  // returned in place of the missing result.
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : CompiledGraphPipeline{};
}

// No imports are passed, so the body sees none of the outer aliases; a correlated EXISTS is built
// by hand with its import list.
E exists_of(GraphPipelineQuery inner) { return E::exists(GraphSubqueryStage(std::move(inner))); }

TEST(PipelineCompile, EntryAndStageOrderChecksInOrder) {
  const GraphPipelineQuery ok = match_return({item(E::binding("a"))});
  struct Case {
    // Applied to a fresh copy of the valid request, so a case contains just the faults it
    // introduces itself.
    std::function<void(GraphPipelineQuery&)> edit;
    std::string message;
  };
  // Cases with two faults pin the order of the checks: no stages wins over limit 0, limit 0 over a
  // huge skip, and an excessive skip over max_groups 0. The limits are inclusive: with the default
  // max_rows of 10000, a page limit of 10000 compiles and 10001 is refused, and skip behaves the
  // same way at 100000.
  const Case cases[] = {
      {[](GraphPipelineQuery& q) { q.stages.clear(); q.page.limit = 0; }, "graph pipeline requires at least one stage"},
      {[](GraphPipelineQuery& q) { q.page.limit = 0; q.page.skip = 1u << 30; },
       "graph pipeline page limit must be greater than zero"},
      {[](GraphPipelineQuery& q) { q.page.limit = q.options.max_rows + 1; },
       "graph pipeline page limit 10001 exceeds max_rows 10000"},
      {[](GraphPipelineQuery& q) { q.page.limit = q.options.max_rows; }, "<compiled>"},
      {[](GraphPipelineQuery& q) { q.page.skip = q.options.max_skip + 1; q.options.max_groups = 0; },
       "graph pipeline page skip 100001 exceeds max_skip 100000"},
      {[](GraphPipelineQuery& q) { q.page.skip = q.options.max_skip; }, "<compiled>"},
      {[](GraphPipelineQuery& q) { q.options.max_pipeline_rows = 0; },
       "graph pipeline row, group, and path caps must be greater than zero"},
      {[](GraphPipelineQuery& q) { q.options.max_groups = 0; },
       "graph pipeline row, group, and path caps must be greater than zero"},
      {[](GraphPipelineQuery& q) { q.options.max_shortest_path_pairs = 0; },
       "graph pipeline row, group, and path caps must be greater than zero"},
      {[](GraphPipelineQuery& q) { q.options.max_paths_per_start = 0; },
       "graph pipeline row, group, and path caps must be greater than zero"},
      {[](GraphPipelineQuery& q) { q.options.max_intermediate_bindings = 0; },
       "graph pipeline row, group, and path caps must be greater than zero"},
      // Caps the entry does not look at.
      {[](GraphPipelineQuery& q) {
         // The request has no Union, subquery or collect, so zero in these caps has nothing to
         // restrict. The branch and depth caps are tested with the stages they apply to.
         q.options.max_collect_items = 0;
         q.options.max_union_branches = 0;
         q.options.max_subquery_invocations = 0;
       },
       "<compiled>"},
      // A missing parameter is reported before any stage is compiled.
      {[](GraphPipelineQuery& q) {
         // The inserted Return is also misplaced, since it is not the last stage. That the missing
         // parameter is reported instead shows that the lookup finishes before the stage loop
         // begins.
         q.stages.insert(q.stages.begin(), ret({item(E::param("zz"), "x")}));
       },
       "graph pipeline expression references missing param 'zz'"},
      {[](GraphPipelineQuery& q) { q.stages.insert(q.stages.begin() + 1, ret({item(E::binding("a"))})); },
       "terminal Project(Return) must be the final graph pipeline stage"},
      {[](GraphPipelineQuery& q) { q.stages.back() = with({item(E::binding("a"))}); },
       "graph pipeline requires a terminal Project(Return) stage"},
      {[](GraphPipelineQuery& q) { q.stages.pop_back(); }, "graph pipeline requires a terminal Project(Return) stage"},
  };
  for (const Case& c : cases) {
    GraphPipelineQuery q = ok;
    c.edit(q);
    EXPECT_EQ(error_of(q), c.message);
  }
  // One stage, a Project(Return) over nothing: the loop puts no rule on the
  // first stage.
  EXPECT_EQ(error_of(pipeline({ret({item(E::int64(1), "one")})})), "<compiled>");
}

TEST(PipelineCompile, ReferencedParametersAreLookedUpInNameOrderAndBounded) {
  using P = PropValue;
  // Makes a string of exactly n bytes, for cases that sit on the byte cap or one past it.
  const auto strings = [](uint64_t n) { return P::string(std::string(n, 'x')); };
  // A pipeline whose first stage reads params a and b, a Call body reads c,
  // a Union branch d and an EXISTS body e.
  const auto build = [](PropMap params, GraphPipelineOptions options = {}) {
    GraphPipelineQuery inner = pipeline({ret({item(E::param("c"), "c")})});
    GraphPipelineQuery branch = pipeline({ret({item(E::param("d"), "d")})});
    GraphPipelineQuery body = pipeline({ret({item(E::param("e"), "e")})});
    // b is listed before a, so a report that names a or b first cannot be following the order of
    // the items.
    GraphProjectStage first = project(GraphProjectKind::With, {item(E::param("b"), "b"), item(E::param("a"), "a")});
    first.where_ = exists_of(std::move(body));
    // This Union has one branch, which the Union stage itself would refuse. That does not matter
    // here, because the request is used only for parameter lookup and missing-parameter errors,
    // and both come before stage compilation.
    GraphPipelineQuery q = pipeline({GraphPipelineStage{std::move(first)},
                                     GraphPipelineStage{GraphSubqueryStage(std::move(inner))},
                                     GraphPipelineStage{GraphUnionStage{{std::move(branch)}, false}}});
    q.params = std::move(params);
    q.options = options;
    return q;
  };
  PropMap all{{"a", P::int64(1)}, {"b", P::int64(2)}, {"c", P::int64(3)}, {"d", P::int64(4)},
                    {"e", P::int64(5)}};
  // With a gone, a is reported. For c, d and e the loop removes b as well, and b is expected
  // because it sorts first, although the other parameter is read in a nested body.
  for (const char* missing : {"a", "c", "d", "e"}) {
    PropMap m = all;
    m.erase(missing);
    if (std::string(missing) != "a") m.erase("b");  // two missing: the first by name is reported
    const std::string want = std::string(missing) == "a" ? "a" : "b";
    EXPECT_EQ(error_of(build(m)), "graph pipeline expression references missing param '" + want + "'");
  }
  {
    // With e as the single missing name, the lookup has to find the reference inside the EXISTS
    // body of the first stage's WHERE.
    PropMap m = all;
    m.erase("e");
    EXPECT_EQ(error_of(build(m)), "graph pipeline expression references missing param 'e'");
  }

  // The caps are small enough for short literals to reach them: 4 bytes, 9 items and 2 levels. The
  // byte and item caps are applied twice, to a single value and to the running total over the
  // referenced parameters.
  GraphPipelineOptions small;
  small.max_param_bytes = 4;
  small.max_literal_items = 9;
  small.max_ast_depth = 2;
  struct Case {
    PropValue a, b;
    std::string message;  // empty: the parameter checks pass
  };
  // The outer list has 3 items and its three inner lists have 2 each, 9 in all at depth 2, so this
  // value meets both limits exactly. One more item in b then makes a total of 10.
  const P nested = P::array({P::array({P::int64(1), P::int64(2)}), P::array({P::int64(1), P::int64(2)}),
                            P::array({P::int64(1), P::int64(2)})});
  // A 4-byte string in a passes alone, but 1 more byte in b brings the total to 5, and the message
  // then names no parameter. Map keys count like strings: "ab" and "abc" also add up to 5. A list
  // of 10 fails by itself, so its message names 'a'. Three nested lists fail on depth even though
  // the innermost is empty.
  const Case cases[] = {
      {strings(4), P::null(), ""},
      {strings(5), P::null(), "graph pipeline parameter 'a' string is 5 bytes, exceeding max_param_bytes 4"},
      {P::bytes({1, 2, 3, 4, 5}), P::null(), "graph pipeline parameter 'a' bytes is 5 bytes, exceeding max_param_bytes 4"},
      {strings(4), strings(1),
       "referenced graph pipeline parameters contain more than max_param_bytes=4 total string/bytes/map-key bytes"},
      {P::map({{"abcde", P::null()}}), P::null(),
       "graph pipeline parameter 'a' map key is 5 bytes, exceeding max_param_bytes 4"},
      {P::map({{"ab", P::null()}}), P::map({{"abc", P::null()}}),
       "referenced graph pipeline parameters contain more than max_param_bytes=4 total string/bytes/map-key bytes"},
      // 3 + 2 + 2 + 2 items at depth 2.
      {nested, P::null(), ""},
      {nested, P::array({P::null()}),
       "referenced graph pipeline parameters contain more than max_literal_items=9 total list/map items"},
      {P::array(std::vector<P>(10)), P::null(),
       "graph pipeline parameter 'a' list contains 10 items, exceeding max_literal_items 9"},
      {P::array({P::array({P::array({})})}), P::null(),
       "graph pipeline parameter 'a' nested list/map depth exceeds max_ast_depth 2"},
      {P::string(""), P::array({}), ""},
  };
  for (const Case& c : cases) {
    PropMap m = all;
    m["a"] = c.a;
    m["b"] = c.b;
    // An unreferenced parameter is never checked.
    m["unused"] = strings(100);
    GraphParamNames names{"a", "b"};
    // Only a and b are asked for, so the oversized "unused" value does not appear in the result.
    // The result is walked in name order, which means a is charged to the totals before b.
    auto params = lookup_referenced_params(names, build(m, small));
    ASSERT_TRUE(params);
    // Shared by a and b within one case and new for the next; reusing it across cases would make
    // later totals fail too early.
    PipelineParamTotals totals;
    std::string got;
    for (const auto& [name, value] : *params) {
      auto r = check_pipeline_param(name, value, small, totals);
      if (!r) {
        // Stopping at the first refusal leaves its message in got; if both values pass, got stays
        // empty and matches the empty expectation.
        got = r.error().message();
        break;
      }
    }
    EXPECT_EQ(got, c.message);
  }
  GraphPipelineOptions no_depth;
  // An empty list already counts as one level, so a depth cap of 0 refuses it.
  no_depth.max_ast_depth = 0;
  PipelineParamTotals totals;
  EXPECT_EQ(check_pipeline_param("p", P::array({}), no_depth, totals).error().message(),
            "graph pipeline parameter 'p' nested list/map depth exceeds max_ast_depth 0");
}

TEST(PipelineSchema, ReservedPrefixesHiddenKeyAndCarries) {
  // The reserved prefixes include their final underscore: "__vl_" alone is reserved, "__vl" and
  // "__gqlx" are not, and the prefix must be at the start. "__gql_anon_node_1" is reserved by this
  // general check; the Match stage makes its own exception for such node aliases.
  const std::pair<std::string, bool> names[] = {
      {"__vl_", true}, {"__vl", false}, {"__vl_x", true}, {"__gql_", true}, {"__gql", false},
      {"__gqlx", false}, {"__gql_anon_node_1", true}, {"a__vl_", false}, {"_vl_x", false}, {"", false},
  };
  for (const auto& [name, reserved] : names) {
    EXPECT_EQ(is_reserved_alias(name), reserved) << name;
    EXPECT_EQ(reject_reserved_alias(name, "node alias").has_value(), !reserved) << name;
  }
  EXPECT_EQ(reject_reserved_alias("__vl_x", "edge alias").error().message(),
            "graph pipeline edge alias '__vl_x' uses a reserved internal alias prefix");

  GraphBindingSchema s;
  // n takes node slot 0 and x scalar slot 0, since the numbering runs per kind. The cursor key
  // added next is therefore scalar slot 1.
  ASSERT_TRUE(add_binding_slot(s, "n", K::Node, false));
  ASSERT_TRUE(add_binding_slot(s, "x", K::Scalar, true));
  const SlotRef key = *ensure_pipeline_cursor_key(s);
  EXPECT_EQ(key, (SlotRef{1, K::Scalar}));
  // Asking again returns the existing slot and adds nothing, which is why the schema still has
  // three slots.
  EXPECT_EQ(*ensure_pipeline_cursor_key(s), key);
  EXPECT_EQ(s.slots.size(), 3u);
  // An internal label equal to an alias is allowed; other internal slots
  // carry nothing.
  ASSERT_TRUE(add_internal_scalar_slot(s, "n", false));
  ASSERT_TRUE(add_internal_scalar_slot(s, std::string(kUnionOrderLabel), false));

  // A target that lacks the cursor key is refused with its own message, different from the one for
  // a lost alias.
  GraphBindingSchema key_only;
  ASSERT_TRUE(ensure_pipeline_cursor_key(key_only));
  EXPECT_EQ(build_slot_carry(key_only, GraphBindingSchema{}).error().message(),
            "graph pipeline stage schema dropped internal cursor key");
  // The cursor key goes in before x here, the reverse of s. The scalar numbers are swapped between
  // the two schemas, so a carry that copied by position would mix up the values.
  GraphBindingSchema t;
  ASSERT_TRUE(ensure_pipeline_cursor_key(t));
  ASSERT_TRUE(add_binding_slot(t, "x", K::Scalar, true));
  EXPECT_EQ(build_slot_carry(s, t).error().message(), "graph pipeline stage schema dropped incoming alias 'n'");
  // Adding n completes the target. It is nullable here and not in s, which does not stop the carry
  // from being built.
  ASSERT_TRUE(add_binding_slot(t, "n", K::Node, true));
  const std::vector<SlotCarry> carry = *build_slot_carry(s, t);
  // Pairs run from source to target: n stays at node 0, x moves from scalar 0 to scalar 1, and the
  // cursor key from scalar 1 to scalar 0. The internal slots labelled "n" and kUnionOrderLabel
  // produce no pair.
  const std::vector<SlotCarry> want{{{0, K::Node}, {0, K::Node}}, {{0, K::Scalar}, {1, K::Scalar}},
                                    {{1, K::Scalar}, {0, K::Scalar}}};
  EXPECT_EQ(carry, want);
  EXPECT_TRUE(translate_slot_set({}, carry).empty());
  // Two node slots lead to the same scalar slot, so the translated set has to contain that slot
  // once.
  const std::vector<SlotCarry> merging{{{0, K::Node}, {5, K::Scalar}}, {{1, K::Node}, {5, K::Scalar}}};
  EXPECT_EQ(translate_slot_set({{0, K::Node}, {1, K::Node}}, merging), (std::vector<SlotRef>{{5, K::Scalar}}));
  // n is nullable in t but carried in: not new.
  EXPECT_EQ(new_nullable_slots(t.slots, {{0, K::Node}}), (std::vector<SlotRef>{{1, K::Scalar}}));
  // Hidden slots cannot become columns. The refused attempt leaves the name free, so the next line
  // can add "h" successfully.
  EXPECT_EQ(add_projected_slot(t, "h", K::Hidden, false).error().message(),
            "graph pipeline projection cannot expose hidden occurrence slots");
  // A column of kind NoSlot is given a node slot; n already holds node 0 in t, so h becomes node
  // 1.
  EXPECT_EQ(*add_projected_slot(t, "h", K::NoSlot, false), (SlotRef{1, K::Node}));
  EXPECT_EQ(binding_entry_for_slot(t, {9, K::Edge}), nullptr);
}

TEST(PipelineCompile, MatchStageAliasesAndSchemas) {
  struct Case {
    GraphPipelineQuery q;
    std::string message;
  };
  // Two faults are planted: a candidate predicate on a Match that is not optional, and a reserved
  // node alias. The expected message is the one about the predicate, so that check comes first.
  const auto optional_where_without_optional = [] {
    GraphPipelineQuery q = match_return({item(E::binding("a"))});
    std::get<GraphPipelineMatchStage>(q.stages[0].v).optional_candidate_where = E::boolean(true);
    std::get<GraphPipelineMatchStage>(q.stages[0].v).nodes[0].alias = "__vl_x";
    return q;
  };
  // Puts the piece inside an optional group after the ordinary edge, to show that the alias checks
  // descend into groups.
  const auto with_optional_group = [](GraphPatternPiece inner) {
    GraphPipelineQuery q = match_return({item(E::binding("a"))});
    auto& m = std::get<GraphPipelineMatchStage>(q.stages[0].v);
    m.pieces.push_back(GraphOptionalGroup{{std::move(inner)}, std::nullopt});
    return q;
  };
  GraphVariableLengthPattern vl;
  vl.from_alias = "a";
  vl.to_alias = "b";
  vl.path_alias = "__gql_p";
  // Without edges, a stage may introduce one node. Listing a twice is refused too, so entries are
  // counted and not distinct names, but an alias bound by an earlier stage does not count. The
  // exception for anonymous aliases needs the prefix followed by digits alone: "__gql_anon_node_7"
  // passes, while the bare prefix and "7a" do not.
  const Case cases[] = {
      {pipeline({match({node("a"), node("b")}), ret({item(E::binding("a"))})}),
       "graph pipeline node-only Match stages may introduce at most one unconnected node alias"},
      {pipeline({match({node("a"), node("a")}), ret({item(E::binding("a"))})}),
       "graph pipeline node-only Match stages may introduce at most one unconnected node alias"},
      // b is new, a is bound by the first stage.
      {pipeline({match({node("a")}), match({node("a"), node("b")}), ret({item(E::binding("b"))})}), "<compiled>"},
      {pipeline({match({node("a")}), match({node("a")}), ret({item(E::binding("a"))})}), "<compiled>"},
      {optional_where_without_optional(), "GraphPipelineMatchStage optional_candidate_where requires optional=true"},
      {pipeline({match({node("__gql_anon_node_7")}), ret({item(E::int64(1), "one")})}), "<compiled>"},
      {pipeline({match({node("__gql_anon_node_")}), ret({item(E::int64(1), "one")})}),
       "graph pipeline node alias '__gql_anon_node_' uses a reserved internal alias prefix"},
      {pipeline({match({node("__gql_anon_node_7a")}), ret({item(E::int64(1), "one")})}),
       "graph pipeline node alias '__gql_anon_node_7a' uses a reserved internal alias prefix"},
      {pipeline({match({node("__vl_pipeline_cursor_key")}), ret({item(E::int64(1), "one")})}),
       "graph pipeline node alias '__vl_pipeline_cursor_key' uses a reserved internal alias prefix"},
      {pipeline({match({node("x__vl_")}), ret({item(E::int64(1), "one")})}), "<compiled>"},
      {with_optional_group(edge("b", "c", "__vl_e")),
       "graph pipeline edge alias '__vl_e' uses a reserved internal alias prefix"},
      {with_optional_group(vl), "graph pipeline path alias '__gql_p' uses a reserved internal alias prefix"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.q), c.message);

  // Two Match stages: the second seeds a and b from the first and adds c.
  const CompiledGraphPipeline p = compiled(pipeline({match({node("a"), node("b")}, {edge("a", "b", "e")}),
                                                     match({node("c")}, {edge("b", "c")}, true),
                                                     ret({item(E::binding("c"))})}));
  ASSERT_EQ(p.stages.size(), 3u);
  const auto& m1 = *std::get<GraphBox<CompiledMatchStage>>(p.stages[0]);
  // The first stage has no incoming row, so there is nothing to carry in.
  EXPECT_TRUE(m1.input_carry.empty());
  EXPECT_EQ(m1.cursor_key, (SlotRef{0, K::Scalar}));
  // The slots of the stage's query are passed on except the hidden ones, which stay inside the
  // stage.
  EXPECT_EQ(m1.output_carry.size(), m1.query.schema.slots.size() - m1.query.schema.hidden_slots.size());
  const auto& m2 = *std::get<GraphBox<CompiledMatchStage>>(p.stages[1]);
  EXPECT_TRUE(m2.optional);
  std::vector<std::string> seeded;
  for (const GraphNodePattern& n : m2.query.nodes) seeded.push_back(n.alias);
  // The stage's own node comes first and the aliases bound earlier are appended, so the query can
  // refer to a and b although the stage's pattern lists only c.
  EXPECT_EQ(seeded, (std::vector<std::string>{"c", "a", "b"}));
  // The optional group holds the stage's pieces; c and the unnamed edge are
  // the nullable slots the stage introduces, the carried cursor key is not.
  ASSERT_EQ(m2.query.pieces.size(), 1u);
  EXPECT_NE(m2.query.pieces[0].optional(), nullptr);
  EXPECT_EQ(m2.carried_slots.size(), 4u);  // a, b, e and the cursor key
  // c is introduced by the optional stage and so belongs to the slots that can be null when the
  // pattern finds no match.
  const SlotRef c_slot = lookup_binding_alias(m2.query.schema, "c");
  EXPECT_TRUE(std::find(m2.new_nullable_slots.begin(), m2.new_nullable_slots.end(), c_slot) !=
              m2.new_nullable_slots.end());
  // Slots that came in already had a value before this stage, so none of them may be listed as
  // newly nullable.
  for (const SlotRef& s : m2.carried_slots) {
    EXPECT_TRUE(std::find(m2.new_nullable_slots.begin(), m2.new_nullable_slots.end(), s) ==
                m2.new_nullable_slots.end());
  }
  // The incoming cursor key is carried, not added twice.
  EXPECT_EQ(find_pipeline_cursor_key(m2.output_schema), find_pipeline_cursor_key(m2.query.schema));

  // The stage's page limit: max(1, max_intermediate_bindings - 1).
  for (const auto& [bindings, limit] : {std::pair<uint64_t, uint64_t>{1, 1}, {2, 1}, {10, 9}}) {
    // With 10 bindings the limit is 9, and with 2 it is 1. At 1 the subtraction gives 0, and the
    // lower bound keeps the limit at 1, since a page limit has to be positive.
    GraphPipelineQuery q = match_return({item(E::binding("a"))});
    q.options.max_intermediate_bindings = bindings;
    const CompiledGraphPipeline c = compiled(q);
    ASSERT_FALSE(c.stages.empty());
    EXPECT_EQ(std::get<GraphBox<CompiledMatchStage>>(c.stages[0])->query.page.limit, limit);
  }
}

TEST(PipelineCompile, PlainProjectColumnsNamesAndClauses) {
  struct Case {
    std::vector<GraphProjectItem> items;
    std::string message;
  };
  // A property and an edge field name their own columns, but a computed expression such as a.age +
  // 1 needs an alias. Two items cannot share a name, and an empty item list is refused.
  const Case naming[] = {
      {{item(E::property("a", "name"))}, "<compiled>"},
      {{item(E::edge_field("e", GraphEdgeField::ValidTo))}, "<compiled>"},
      {{item(E::binary(E::property("a", "age"), GraphBinaryOp::Add, E::int64(1)))},
       "graph pipeline complex Project expressions require an alias"},
      {{item(E::int64(1), "x"), item(E::int64(2), "x")}, "graph row binding alias 'x' is already assigned a slot"},
      {{item(E::binding("s"))}, "graph row references unknown binding 's'"},
      {{item(E::int64(1), "__gql_x")}, "graph pipeline projection alias '__gql_x' uses a reserved internal alias prefix"},
      {{}, "graph pipeline Project items must not be empty"},
  };
  for (const Case& c : naming) EXPECT_EQ(error_of(match_return(c.items)), c.message);

  const CompiledGraphPipeline p = compiled(match_return(
      {item(E::binding("a"), "m"), item(E::binding("a")), item(E::property("a", "name")),
       item(E::edge_field("e", GraphEdgeField::ValidTo))}));
  // Column names follow the order of the items: an alias if given, otherwise the text of the
  // expression, with the edge field written as valid_to.
  EXPECT_EQ(p.columns, (std::vector<std::string>{"m", "a", "a.name", "e.valid_to"}));
  const auto& r = std::get<CompiledProjectStage>(p.stages[1]);
  // The cursor key is scalar slot 0 and the one carry.
  EXPECT_EQ(r.output_schema.slots[0].label, kPipelineCursorKeyLabel);
  // The other output slots are filled by the items, so the cursor key is all that passes through
  // unchanged.
  EXPECT_EQ(r.carry.size(), 1u);
  // Returning a twice gives two output slots, node 0 and node 1, and both read the same source
  // slot, as the comparison below shows.
  EXPECT_EQ(r.columns[0].slot, (SlotRef{0, K::Node}));
  EXPECT_EQ(r.columns[1].slot, (SlotRef{1, K::Node}));
  EXPECT_EQ(r.columns[0].source, r.columns[1].source);
  EXPECT_FALSE(r.columns[0].text);
  // A computed column carries an expression and its text; a copied binding has a source slot and
  // no text.
  EXPECT_TRUE(r.columns[2].row_expr && r.columns[2].text);
  // The cursor key has scalar 0, so the first computed column becomes scalar 1.
  EXPECT_EQ(r.columns[2].slot, (SlotRef{1, K::Scalar}));
  // Index 3 in the slot list is a.name, after the cursor key, m and a. It is nullable because a
  // node may lack the property.
  EXPECT_TRUE(r.output_schema.slots[3].nullable);
  // Return items read the columns' own slots.
  ASSERT_EQ(p.return_items.size(), 4u);
  // The property was evaluated when the column was filled, so the return item is a plain binding
  // to that column.
  EXPECT_EQ(p.return_items[2].expr.tag(), BoundGraphExprTag::Binding);
  EXPECT_TRUE(p.output_needs.nodes.empty() || p.output_needs.nodes.contains("m"));

  // A first-stage Project over nothing has no cursor key and no carry.
  const CompiledGraphPipeline lone = compiled(pipeline({ret({item(E::int64(1), "one")})}));
  const auto& lp = std::get<CompiledProjectStage>(lone.stages[0]);
  EXPECT_TRUE(lp.carry.empty());
  EXPECT_FALSE(find_pipeline_cursor_key(lp.output_schema));

  // WHERE and ORDER BY see only the output columns.
  const auto with_name = [](std::vector<GraphProjectItem> items, std::optional<E> where,
                            std::vector<GraphOrderItem> order, GraphProjectKind kind) {
    GraphProjectStage s = project(kind, std::move(items));
    s.where_ = std::move(where);
    s.order_by = std::move(order);
    // The Return without items would be refused if compiled; it merely holds the place that the
    // next line overwrites.
    GraphPipelineQuery q = match_return({});
    q.stages.back() = GraphPipelineStage{std::move(s)};
    // A With cannot end a pipeline, so a Return is added. It reads "name", which is why the item
    // lists passed in define a column called that.
    if (kind == GraphProjectKind::With) q.stages.push_back(ret({item(E::binding("name"))}));
    return q;
  };
  const E age_gt_3 = E::binary(E::property("a", "age"), GraphBinaryOp::Gt, E::int64(3));
  // The With passes on name alone, so a is out of scope in its WHERE even though the property was
  // read from a.
  EXPECT_EQ(error_of(with_name({item(E::property("a", "name"), "name")}, age_gt_3, {}, GraphProjectKind::With)),
            "graph row references unknown binding 'a'");
  // Adding a to the items brings it back into scope, and the same predicate compiles.
  EXPECT_EQ(error_of(with_name({item(E::binding("a")), item(E::property("a", "name"), "name")}, age_gt_3, {},
                               GraphProjectKind::With)),
            "<compiled>");
  // ORDER BY follows the same rule in a plain projection. A projection with aggregates differs:
  // there a.name in ORDER BY becomes a further group key, as the aggregation test shows.
  EXPECT_EQ(error_of(with_name({item(E::property("a", "name"), "name")}, std::nullopt,
                               {{E::property("a", "age"), GraphOrderDirection::Asc}}, GraphProjectKind::Return)),
            "graph row references unknown binding 'a'");

  // SKIP and LIMIT.
  struct Clause {
    std::optional<E> skip, limit;
    std::string message;
    // An absent skip compiles to 0, but an absent limit stays empty, because a limit of 0 is valid
    // and means something else.
    uint64_t want_skip = 0;
    std::optional<uint64_t> want_limit;
  };
  // Signed and unsigned literals are both accepted, and $five is resolved to 5 during the compile.
  // 2.0 is refused although it is a whole number, and a binding is refused because the value must
  // be known before there are rows.
  const Clause clauses[] = {
      {E::uint64(5), std::nullopt, "", 5, std::nullopt},
      {E::int64(5), E::int64(0), "", 5, 0},
      {E::param("five"), std::nullopt, "", 5, std::nullopt},
      {E::int64(-1), std::nullopt, "graph pipeline SKIP value must be non-negative"},
      {std::nullopt, E::float64(2.0), "graph pipeline LIMIT must be a non-negative integer literal or parameter"},
      {std::nullopt, E::binding("a"), "graph pipeline LIMIT must be a non-negative integer literal or parameter"},
  };
  for (const Clause& c : clauses) {
    GraphPipelineQuery q = match_return({item(E::binding("a"))});
    // Supplied to all cases; those that do not refer to it are unaffected, since unreferenced
    // parameters are not checked.
    q.params["five"] = PropValue::int64(5);
    auto& s = std::get<GraphProjectStage>(q.stages.back().v);
    s.skip = c.skip;
    s.limit = c.limit;
    // Compiled directly instead of through error_of, because the accepted cases go on to inspect
    // the stage.
    auto got = compile_graph_pipeline(q, {}, 0);
    if (!c.message.empty()) {
      EXPECT_EQ(got ? "<compiled>" : got.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    const auto& ps = std::get<CompiledProjectStage>(got->stages.back());
    EXPECT_EQ(ps.skip, c.want_skip);
    EXPECT_EQ(ps.limit, c.want_limit);
  }
}

TEST(PipelineCompile, StarProjections) {
  const auto star = [](GraphProjectKind kind, bool distinct, bool where) {
    GraphProjectStage s;
    s.kind = kind;
    s.items = GraphReturn::star();
    s.distinct = distinct;
    if (where) s.where_ = E::boolean(true);
    return s;
  };
  // Only reserved aliases: no items; accepted as a pure WITH filter only.
  const auto over_anonymous = [](GraphProjectStage s) {
    // The single node has an anonymous alias, which the Match accepts but * does not count as
    // visible, so the star expands to nothing.
    std::vector<GraphPipelineStage> stages{match({node("__gql_anon_node_1")}), GraphPipelineStage{std::move(s)}};
    // With needs a terminal Return after it, while a Return stage already is the last one.
    if (std::get<GraphProjectStage>(stages.back().v).kind == GraphProjectKind::With) {
      stages.push_back(ret({item(E::int64(1), "one")}));
    }
    return pipeline(std::move(stages));
  };
  const std::string none = "graph pipeline WITH * requires at least one visible alias";
  // The accepted form is a With that has a WHERE and no DISTINCT. The three lines after it each
  // change one of these properties, and each is refused; the message says WITH * for the Return
  // form too.
  EXPECT_EQ(error_of(over_anonymous(star(GraphProjectKind::With, false, true))), "<compiled>");
  EXPECT_EQ(error_of(over_anonymous(star(GraphProjectKind::With, true, true))), none);
  EXPECT_EQ(error_of(over_anonymous(star(GraphProjectKind::With, false, false))), none);
  EXPECT_EQ(error_of(over_anonymous(star(GraphProjectKind::Return, false, true))), none);

  GraphPipelineQuery q = match_return({});
  GraphProjectStage s = star(GraphProjectKind::Return, false, false);
  // The aggregate appears only in ORDER BY, which is enough to make the star projection invalid.
  s.order_by.push_back({E::aggregate(GraphAggregateFunction::Count, false, std::nullopt), GraphOrderDirection::Asc});
  q.stages.back() = GraphPipelineStage{s};
  EXPECT_EQ(error_of(q), "graph pipeline * projections cannot be mixed with aggregate calls");

  q.stages.back() = GraphPipelineStage{star(GraphProjectKind::Return, false, false)};
  const CompiledGraphPipeline p = compiled(q);
  // The star expands to the visible aliases; the internal cursor key is in the stage's schema but
  // is not a column.
  EXPECT_EQ(p.columns, (std::vector<std::string>{"a", "b", "e"}));
}

TEST(PipelineCompile, AggregationKeysCallsAndHiddenColumns) {
  const E count_star = E::aggregate(GraphAggregateFunction::Count, false, std::nullopt);
  // RETURN a.city AS city, count(*) AS c, sum(a.age) + 1 AS s ORDER BY c DESC, a.name
  GraphPipelineQuery q = match_return({item(E::property("a", "city"), "city"), item(count_star, "c"),
                                       item(E::binary(E::aggregate(GraphAggregateFunction::Sum, false,
                                                                   E::property("a", "age")),
                                                      GraphBinaryOp::Add, E::int64(1)),
                                            "s")});
  // A reference into q, so the ORDER BY set through it is part of the request compiled below.
  auto& stage = std::get<GraphProjectStage>(q.stages.back().v);
  // c names an output column and can be sorted on directly. a.name is not an output, so it has to
  // be added to the grouping and kept in a hidden column.
  stage.order_by = {{E::binding("c"), GraphOrderDirection::Desc}, {E::property("a", "name"), GraphOrderDirection::Asc}};
  const CompiledGraphPipeline p = compiled(q);
  const auto& r = std::get<CompiledProjectStage>(p.stages.back());
  ASSERT_TRUE(r.aggregation);
  const ProjectAggregation& agg = *r.aggregation;
  // The first key comes from the city item and the second from ORDER BY a.name. The second one
  // refines the grouping: two rows with the same city but different names fall into different
  // groups.
  ASSERT_EQ(agg.group_keys.size(), 2u);
  EXPECT_EQ(agg.group_keys[0].text, R"(Property { alias: "a", key: "city" })");
  EXPECT_EQ(agg.group_keys[1].text, R"(Property { alias: "a", key: "name" })");
  // The sum is lifted out of sum(a.age) + 1 and becomes a call of its own; the addition is left to
  // the column's expression over the grouped row.
  ASSERT_EQ(agg.aggregate_calls.size(), 2u);
  EXPECT_EQ(agg.aggregate_calls[0].label, "count(*)");
  // count(*) counts rows and so has no argument expression.
  EXPECT_FALSE(agg.aggregate_calls[0].arg);
  EXPECT_EQ(agg.aggregate_calls[1].label, R"(sum(Property { alias: "a", key: "age" }))");
  std::vector<std::string> grouping;
  for (const auto& s : agg.grouping_schema.slots) grouping.push_back(s.label);
  // The grouped row holds the keys first and the aggregate results after them, each family
  // numbered from 0. Column expressions are bound against this layout.
  EXPECT_EQ(grouping, (std::vector<std::string>{"__gql_group_0", "__gql_group_1", "__gql_agg_0", "__gql_agg_1"}));
  // Sorting on c reuses the visible column, so a.name is the one ORDER BY item that needs an extra
  // output. The 1 in its label matches its position in the ORDER BY list.
  ASSERT_EQ(agg.aggregate_order_outputs.size(), 1u);
  const GraphBindingSlot* hidden = r.output_schema.slot(agg.aggregate_order_outputs[0].slot);
  ASSERT_NE(hidden, nullptr);
  EXPECT_EQ(hidden->label, "__gql_order_1");
  EXPECT_EQ(agg.cursor_key_slot, (std::optional<SlotRef>{{0, K::Scalar}}));
  EXPECT_EQ(r.visible_slots.size(), 3u);  // city, c, s: not the hidden order column
  // After grouping there is no single input row left to read from, so even city, a plain property,
  // is computed from the grouped row.
  for (const ProjectColumn& c : r.columns) EXPECT_TRUE(c.group_expr && !c.source && !c.row_expr);
  EXPECT_EQ(p.order.size(), 2u);
  EXPECT_EQ(p.columns, (std::vector<std::string>{"city", "c", "s"}));

  struct Case {
    std::vector<GraphProjectItem> items;
    std::vector<E> order;
    std::string message;
    // Expected sizes of the key and call lists, compared only for the accepted cases.
    size_t keys = 0, calls = 0;
  };
  // A constant beside count(*) is not a key, but the binding a is. Two count(*) items make two
  // calls, whereas count(*) in ORDER BY reuses the equal item and adds none. In a.age + count(*)
  // the property is split off as a key, giving one key and one call. An aggregate within an
  // aggregate is refused by expression binding.
  const Case cases[] = {
      {{item(count_star, "total")}, {}, "", 0, 1},
      {{item(count_star)}, {}, "graph pipeline complex Project expressions require an alias"},
      {{item(E::int64(1), "one"), item(count_star, "c")}, {}, "", 0, 1},
      {{item(E::binding("a")), item(count_star, "c")}, {}, "", 1, 1},
      {{item(count_star, "x"), item(count_star, "y")}, {}, "", 0, 2},
      {{item(count_star, "c")}, {count_star}, "", 0, 1},
      {{item(E::aggregate(GraphAggregateFunction::Count, true, std::nullopt), "c")}, {},
       "graph pipeline aggregate DISTINCT requires an argument"},
      {{item(E::aggregate(GraphAggregateFunction::Sum, false, std::nullopt), "c")}, {},
       "graph pipeline sum aggregate requires an argument"},
      {{item(E::aggregate(GraphAggregateFunction::Sum, false, count_star), "c")}, {},
       "aggregate expressions require graph pipeline projection execution"},
      {{item(E::binary(E::property("a", "age"), GraphBinaryOp::Add, count_star), "x")}, {}, "", 1, 1},
  };
  for (const Case& c : cases) {
    GraphPipelineQuery cq = match_return(c.items);
    for (const E& o : c.order) {
      std::get<GraphProjectStage>(cq.stages.back().v).order_by.push_back({o, GraphOrderDirection::Asc});
    }
    auto res = compile_graph_pipeline(cq, {}, 0);
    if (!c.message.empty()) {
      EXPECT_EQ(res ? "<compiled>" : res.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(res) << res.error().message();
    const auto& ps = std::get<CompiledProjectStage>(res->stages.back());
    EXPECT_EQ(ps.aggregation->group_keys.size(), c.keys);
    EXPECT_EQ(ps.aggregation->aggregate_calls.size(), c.calls);
    // None of the accepted cases sorts on something outside its items, so no hidden order column
    // may appear.
    EXPECT_TRUE(ps.aggregation->aggregate_order_outputs.empty());
  }
  // RETURN a, count(*): the column a keeps a's node slot and nullable mark.
  const CompiledGraphPipeline n = compiled(match_return({item(E::binding("a")), item(count_star, "c")}));
  const auto& np = std::get<CompiledProjectStage>(n.stages.back());
  // As a group key a still gets a node slot in the output and is not flattened to a scalar.
  EXPECT_EQ(np.columns[0].slot.kind, K::Node);
  EXPECT_FALSE(np.output_schema.slot(np.columns[0].slot)->nullable);
}

// An empty import list isolates the body from the outer row, so reading an outer alias there
// requires naming it here.
GraphPipelineStage call(GraphPipelineQuery inner, std::vector<std::string> imports = {}) {
  return GraphPipelineStage{GraphSubqueryStage(std::move(inner), std::move(imports))};
}

GraphPipelineStage union_of(std::vector<GraphPipelineQuery> branches) {
  GraphUnionStage u;
  u.branches = std::move(branches);
  return GraphPipelineStage{std::move(u)};
}

TEST(PipelineCompile, CallStagesImportsDepthAndOutputs) {
  // MATCH (a)-[e]->(b) CALL { <inner> } RETURN a
  const auto outer = [](GraphPipelineQuery inner, std::vector<std::string> imports) {
    // The Call is placed at index 1, which the page edits and the stage checks below rely on.
    return pipeline({match({node("a"), node("b")}, {edge("a", "b", "e")}), call(std::move(inner), std::move(imports)),
                     ret({item(E::binding("a"))})});
  };
  const auto returns = [](std::string name) { return pipeline({ret({item(E::int64(1), std::move(name))})}); };
  struct Case {
    GraphPipelineQuery q;
    std::string message;
  };
  // A single Call already has depth 1, so a cap of 0 forbids Call stages altogether.
  GraphPipelineQuery shallow = outer(returns("x"), {});
  shallow.options.max_subquery_depth = 0;
  // The Call inside the body has depth 2 and fails under a cap of 1, although the outer Call alone
  // would pass.
  GraphPipelineQuery two_levels = outer(pipeline({call(returns("y")), ret({item(E::binding("y"))})}), {});
  two_levels.options.max_subquery_depth = 1;
  // Keeps the default cap, which the expected message shows to be 2; the third level is the one
  // refused.
  GraphPipelineQuery three_levels =
      outer(pipeline({call(pipeline({call(returns("z")), ret({item(E::binding("z"))})})), ret({item(E::binding("z"))})}),
            {});
  // The same three levels with the cap raised to 3, which is just enough.
  GraphPipelineQuery two_ok = three_levels;
  two_ok.options.max_subquery_depth = 3;
  GraphPipelineQuery big_page = outer(returns("x"), {});
  // Both values exceed the default max_rows of 10000 and max_skip of 100000, so at the top level
  // this page would be refused.
  std::get<GraphSubqueryStage>(big_page.stages[1].v).query->page.limit = 1u << 30;
  std::get<GraphSubqueryStage>(big_page.stages[1].v).query->page.skip = 1u << 30;
  // The output names of a Call must be new to the outer row. This holds for an imported alias
  // returned under its own name and for a second Call that repeats the x of the first. Imports
  // must be unreserved, listed once and present in the outer scope.
  const Case cases[] = {
      {shallow, "GraphSubqueryStage depth 1 exceeds max_subquery_depth 0"},
      {two_levels, "GraphSubqueryStage depth 2 exceeds max_subquery_depth 1"},
      {three_levels, "GraphSubqueryStage depth 3 exceeds max_subquery_depth 2"},
      {two_ok, "<compiled>"},
      {big_page, "<compiled>"},  // the inner page is replaced before its checks
      {outer(returns("x"), {"__vl_pipeline_cursor_key"}),
       "graph pipeline subquery import alias '__vl_pipeline_cursor_key' uses a reserved internal alias prefix"},
      {outer(returns("x"), {"a", "a"}), "GraphSubqueryStage imports alias 'a' more than once"},
      {outer(returns("x"), {"zz"}), "GraphSubqueryStage import alias 'zz' is not available in pipeline scope"},
      {outer(returns("b"), {}), "GraphSubqueryStage output 'b' collides with an incoming alias"},
      {outer(pipeline({ret({item(E::binding("a"))})}), {"a"}),
       "GraphSubqueryStage output 'a' collides with an incoming alias"},
      // Without the import the inner query sees no outer alias.
      {outer(pipeline({ret({item(E::binding("a"), "x")})}), {}), "graph row references unknown binding 'a'"},
      {pipeline({match({node("a")}), call(returns("x")), call(returns("x")), ret({item(E::binding("x"))})}),
       "GraphSubqueryStage output 'x' collides with an incoming alias"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.q), c.message);

  // The imported node comes back as a scalar-free node column; a node the
  // inner query returns under a new name keeps its kind.
  const CompiledGraphPipeline p =
      compiled(outer(pipeline({ret({item(E::binding("a"), "a2"), item(E::property("a", "k"), "k")})}), {"a", "e"}));
  // Set because a Call is among this pipeline's own stages; the body below has none and reports
  // false.
  EXPECT_TRUE(p.has_call_stage);
  const auto& c = std::get<CompiledCallStage>(p.stages[1]);
  EXPECT_EQ(c.imports.aliases, (std::vector<std::string>{"a", "e"}));
  // Just the two imported aliases are in the schema the body starts from; the outer cursor key is
  // not added to them.
  EXPECT_EQ(c.imports.schema.slots.size(), 2u);
  EXPECT_EQ(c.imports.carry.size(), 2u);
  EXPECT_EQ(c.columns, (std::vector<std::string>{"a2", "k"}));
  // Renaming a to a2 inside the body keeps it a node in the outer schema, while the property k
  // arrives as a scalar.
  EXPECT_EQ(lookup_binding_alias(c.output_schema, "a2").kind, K::Node);
  EXPECT_EQ(lookup_binding_alias(c.output_schema, "k").kind, K::Scalar);
  EXPECT_TRUE(find_pipeline_cursor_key(c.output_schema));
  // The body's own limit of 10 is replaced by the pipeline row cap. max_rows is raised to the same
  // value, since the entry check refuses a limit above max_rows.
  EXPECT_EQ(c.pipeline->page.limit, GraphPipelineOptions{}.max_pipeline_rows);
  EXPECT_EQ(c.pipeline->options.max_rows, GraphPipelineOptions{}.max_pipeline_rows);
  EXPECT_FALSE(c.pipeline->has_call_stage);
}

TEST(PipelineCompile, ExistsSubqueriesBecomeResultColumns) {
  const auto exists_where = [](std::vector<E> subs, uint64_t max_depth) {
    E where = E::boolean(true);
    // The predicates are joined from left to right, so their position in the argument list is the
    // order in which the result names are numbered.
    for (E& x : subs) where = E::binary(std::move(where), GraphBinaryOp::And, std::move(x));
    GraphProjectStage s = project(GraphProjectKind::Return, {item(E::binding("a"))});
    s.where_ = std::move(where);
    GraphPipelineQuery q = pipeline({match({node("a")}), GraphPipelineStage{std::move(s)}});
    q.options.max_subquery_depth = max_depth;
    return q;
  };
  GraphPipelineQuery limited = pipeline({ret({item(E::int64(1), "one")})});
  std::get<GraphProjectStage>(limited.stages[0].v).limit = E::uint64(1);
  // The same LIMIT 1 written as a signed literal. The compiler tells the two apart: internal_limit
  // is expected for the unsigned form and not for this one.
  GraphPipelineQuery signed_limit = limited;
  std::get<GraphProjectStage>(signed_limit.stages[0].v).limit = E::int64(1);
  // Imports the outer a and returns it as x, so this body depends on the current outer row.
  E correlated = E::exists(GraphSubqueryStage(pipeline({ret({item(E::binding("a"), "x")})}), {"a"}));

  // An EXISTS body counts as a subquery level just as a Call does, but the message names it
  // differently.
  EXPECT_EQ(error_of(exists_where({exists_of(limited)}, 0)), "EXISTS subquery depth 1 exceeds max_subquery_depth 0");
  const CompiledGraphPipeline p = compiled(exists_where({exists_of(limited), exists_of(signed_limit), correlated}, 2));
  const auto& r = std::get<CompiledProjectStage>(p.stages[1]);
  ASSERT_EQ(r.exists_predicates.size(), 3u);
  EXPECT_EQ(r.exists_predicates[0].result_name, "__vl_exists_0");
  EXPECT_EQ(r.exists_predicates[1].result_name, "__vl_exists_1");
  EXPECT_TRUE(r.exists_predicates[0].internal_limit);
  EXPECT_FALSE(r.exists_predicates[1].internal_limit);
  EXPECT_EQ(r.exists_predicates[2].imports.aliases, (std::vector<std::string>{"a"}));
  // One row is enough to decide whether anything exists, so the body's page limit is 1 and not the
  // 10 set by the builder.
  EXPECT_EQ(r.exists_predicates[0].pipeline->page.limit, 1u);
  // Result columns follow the items, are not nullable and are not visible.
  const GraphBindingSlot* result = r.output_schema.slot(r.exists_predicates[0].result_slot);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(result->nullable);
  // The item a is the single visible slot; the three result columns and the cursor key stay
  // internal.
  EXPECT_EQ(r.visible_slots.size(), 1u);
  EXPECT_TRUE(r.filter);
  // A Call only inside an EXISTS body is not this pipeline's Call stage.
  EXPECT_FALSE(p.has_call_stage);

  // An EXISTS in an item is refused by binding.
  EXPECT_EQ(error_of(match_return({item(exists_of(limited), "x")})),
            "EXISTS subqueries require graph pipeline predicate execution");
}

TEST(PipelineCompile, OptionalCandidateFilters) {
  // MATCH (a) OPTIONAL MATCH (a)-[f]->(c) with a candidate predicate that
  // reads c.age, a parameter and an EXISTS over the candidate row.
  const auto build = [](E predicate) {
    GraphPipelineQuery q = pipeline({match({node("a")}), match({node("c")}, {edge("a", "c", "f")}, true),
                                     ret({item(E::binding("c"))})});
    // The predicate is attached to the second Match, the optional one; on the first it would be
    // refused for lacking optional=true.
    std::get<GraphPipelineMatchStage>(q.stages[1].v).optional_candidate_where = std::move(predicate);
    q.params["min"] = PropValue::int64(3);
    return q;
  };
  const E age = E::binary(E::property("c", "age"), GraphBinaryOp::Gt, E::param("min"));
  // c is introduced by the same optional stage, so the import can succeed only if the body is
  // compiled against the candidate row and not against the row that enters the stage.
  const E exists = E::exists(GraphSubqueryStage(pipeline({ret({item(E::binding("c"), "x")})}), {"c"}));
  const CompiledGraphPipeline p = compiled(build(E::binary(age, GraphBinaryOp::And, exists)));
  const auto& m = *std::get<GraphBox<CompiledMatchStage>>(p.stages[1]);
  ASSERT_TRUE(m.optional_candidate_filter);
  const OptionalCandidateFilter& f = *m.optional_candidate_filter;
  ASSERT_EQ(f.exists.size(), 1u);
  EXPECT_EQ(f.exists[0].result_name, "__vl_exists_0");
  // The result column is the filter's own: the stage schema has none.
  EXPECT_NE(lookup_binding_alias(f.schema, "__vl_exists_0").kind, K::NoSlot);
  // Looking up an absent label yields a slot of kind NoSlot, so this comparison means that the
  // stage's query does not contain the column.
  EXPECT_EQ(lookup_binding_alias(m.query.schema, "__vl_exists_0").kind, K::NoSlot);
  ASSERT_TRUE(f.needs.nodes.contains("c"));
  // Just the property the comparison reads is requested. The EXISTS body also returns c, but that
  // adds no further property to the selection.
  EXPECT_EQ(f.needs.nodes.at("c").props, PropertySelection::of_keys({"age"}));

  // Unknown names and missing parameters in the candidate predicate give the same messages as
  // elsewhere, so it goes through the common binding and lookup.
  EXPECT_EQ(error_of(build(E::binding("zz"))), "graph row references unknown binding 'zz'");
  EXPECT_EQ(error_of(build(E::param("nope"))), "graph pipeline expression references missing param 'nope'");
  GraphPipelineQuery shallow = build(exists);
  shallow.options.max_subquery_depth = 0;
  EXPECT_EQ(error_of(shallow), "EXISTS subquery depth 1 exceeds max_subquery_depth 0");
}

TEST(PipelineCompile, UnionBranchesAndColumns) {
  // Branches over MATCH (a)-[e]->(b); each returns its own items.
  const auto branch = [](std::vector<GraphProjectItem> items) { return pipeline({ret(std::move(items))}); };
  const auto over_match = [](std::vector<GraphPipelineQuery> branches) {
    // The Union is stage 1 and ends the pipeline without a Return of its own; the Returns inside
    // the branches supply the columns.
    return pipeline({match({node("a"), node("b")}, {edge("a", "b", "e")}), union_of(std::move(branches))});
  };
  const auto a_b = [&] { return branch({item(E::binding("a")), item(E::binding("b"))}); };
  struct Case {
    GraphPipelineQuery q;
    std::string message;
  };
  // One branch above the default cap of 16; the next line builds a Union exactly at the cap, which
  // compiles.
  GraphPipelineQuery seventeen = over_match(std::vector<GraphPipelineQuery>(17, a_b()));
  GraphPipelineQuery sixteen = over_match(std::vector<GraphPipelineQuery>(16, a_b()));
  GraphPipelineQuery extra_param = over_match({a_b(), a_b()});
  // Index 1 is the second branch, and messages count branches from 1, hence "branch 2" in the
  // expected text.
  std::get<GraphUnionStage>(extra_param.stages[1].v).branches[1].params["p"] = PropValue::int64(1);
  GraphPipelineQuery same_params = extra_param;
  // The parent now has the same p as the second branch. The first branch still has no params of
  // its own and is accepted too, so an empty map does not count as a mismatch.
  same_params.params["p"] = PropValue::int64(1);
  GraphPipelineQuery skip = over_match({a_b(), a_b()});
  std::get<GraphUnionStage>(skip.stages[1].v).branches[1].page.skip = 1;
  GraphPipelineQuery epoch = over_match({a_b(), a_b()});
  std::get<GraphUnionStage>(epoch.stages[1].v).branches[0].at_epoch = 5;
  GraphPipelineQuery cursor = over_match({a_b(), a_b()});
  std::get<GraphUnionStage>(cursor.stages[1].v).branches[0].page.cursor = "x";
  GraphPipelineQuery not_last = over_match({a_b(), a_b()});
  not_last.stages.push_back(ret({item(E::binding("a"))}));
  // A Union branch adds no subquery level: the Call inside the first branch is reported at depth
  // 1, the same as at the top level.
  GraphPipelineQuery deep_call = over_match({pipeline({call(branch({item(E::int64(1), "x")})), ret({item(E::binding("x"), "a"), item(E::binding("x"), "b")})}), a_b()});
  deep_call.options.max_subquery_depth = 0;
  // Branches must agree in column names and order as well as in number: ["b", "a"] is refused
  // against ["a", "b"], and a third column is reported by count. A branch may not set paging or an
  // epoch of its own, since these belong to the parent.
  const Case cases[] = {
      {over_match({a_b()}), "GraphUnionStage requires at least two branches"},
      {seventeen, "GraphUnionStage has 17 branch(es), exceeding max_union_branches 16"},
      {sixteen, "<compiled>"},
      {extra_param, "GraphUnionStage branch 2 params must match the parent pipeline params"},
      {same_params, "<compiled>"},
      {skip, "GraphUnionStage branch 2 cannot use public page skip"},
      {epoch, "GraphUnionStage branch 1 cannot override the parent at_epoch"},
      {cursor, "GraphUnionStage branch 1 cannot supply a raw cursor"},
      {not_last, "GraphUnionStage must be the final graph pipeline stage"},
      {over_match({a_b(), branch({item(E::binding("b"), "b"), item(E::binding("a"), "a")})}),
       R"(GraphUnionStage branch 2 columns ["b", "a"] do not match ["a", "b"])"},
      {over_match({a_b(), branch({item(E::binding("a")), item(E::binding("b")), item(E::binding("e"))})}),
       "GraphUnionStage branch 2 returns 3 column(s), expected 2"},
      {deep_call, "GraphSubqueryStage depth 1 exceeds max_subquery_depth 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.q), c.message);

  // a: a node in one branch, a scalar in the other; b: a node in both,
  // nullable only in the second (through an optional Match).
  GraphProjectItem elem = item(E::binding("b"));
  // Gives b an explicit projection, so that merging it with the automatic one of the other branch
  // can be observed.
  elem.projection = GraphItemProjection::element(GraphElementDetail::Full);
  GraphPipelineQuery second = pipeline({match({node("c")}, {edge("b", "c")}, true),
                                        ret({item(E::int64(1), "a"), item(E::binding("c"), "b")})});
  GraphProjectItem first_b = elem;
  const CompiledGraphPipeline p = compiled(over_match({branch({item(E::binding("a")), first_b}), second}));
  const auto& u = std::get<CompiledUnionStage>(p.stages[1]);
  EXPECT_EQ(u.output_schema.slots[0].label, kUnionOrderLabel);
  // The order slot is added before the columns and takes scalar 0. That makes the mixed column a
  // scalar 1, while b, a node in both branches, takes node 0.
  EXPECT_EQ(u.union_order_slot, (SlotRef{0, K::Scalar}));
  EXPECT_EQ(lookup_binding_alias(u.output_schema, "a"), (SlotRef{1, K::Scalar}));
  EXPECT_EQ(lookup_binding_alias(u.output_schema, "b"), (SlotRef{0, K::Node}));
  // One branch that can yield null is enough to make the merged column nullable.
  EXPECT_TRUE(u.output_schema.slot({0, K::Node})->nullable);
  // a is stored in a scalar slot but can hold a node, so it is listed here for later stages; the
  // pipeline reports the same list.
  EXPECT_EQ(u.element_scalar_slots, (std::vector<SlotRef>{{1, K::Scalar}}));
  EXPECT_EQ(p.element_scalar_slots, u.element_scalar_slots);
  EXPECT_EQ(u.visible_slots.size(), 2u);
  // Element(Full) in one branch and Auto in the other: Auto.
  EXPECT_EQ(u.projections[1], GraphItemProjection::auto_mode());
  EXPECT_EQ(p.columns, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(p.order.empty());
  ASSERT_EQ(u.branches.size(), 2u);
  // The branch passes on its two columns; its own internal slots are not carried into the Union's
  // row.
  EXPECT_EQ(u.branches[1].carry.size(), 2u);
  // The builder's limit of 10 does not cut a branch short, since a branch runs with max_rows as
  // its page limit.
  EXPECT_EQ(u.branches[0].pipeline->page.limit, GraphPipelineOptions{}.max_rows);
  // The same detail everywhere is kept.
  const CompiledGraphPipeline same = compiled(over_match({branch({elem}), branch({elem})}));
  EXPECT_EQ(std::get<CompiledUnionStage>(same.stages[1]).projections[0], elem.projection);
}

TEST(PipelineCompile, NestedFingerprintsAreFilledOnDemand) {
  // MATCH (a)-[e]->(b) CALL { RETURN $c AS c } UNION { RETURN a, $d AS d } { RETURN b AS a, 1 AS d }:
  // only the top level's four come with the compile; a branch's and the
  // body's, filled later, equal what fingerprinting their requests gives.
  using P = PropValue;
  GraphPipelineQuery body = pipeline({ret({item(E::param("c"), "c")})});
  GraphPipelineQuery first = pipeline({ret({item(E::binding("a")), item(E::param("d"), "d")})});
  GraphPipelineQuery second = pipeline({ret({item(E::binding("b"), "a"), item(E::int64(1), "d")})});
  GraphPipelineQuery q = pipeline({match({node("a"), node("b")}, {edge("a", "b", "e")}), call(body),
                                   union_of({first, second})});
  q.params = {{"c", P::int64(3)}, {"d", P::string("x")}};
  // Changed from the default so that the output options matter: the nested requests below have to
  // inherit them before their fingerprints can agree.
  q.output.include_vectors = true;
  CompiledGraphPipeline p = compiled(q);
  // Recomputes the values from a request together with the column names, referenced parameters and
  // order count of its compiled form, as an independent value to compare with.
  const auto fingerprints_of = [](const GraphPipelineQuery& r, const CompiledGraphPipeline& c) {
    auto f = fingerprint_graph_pipeline(r, c.columns, c.referenced_params, c.order.size());
    EXPECT_TRUE(f) << f.error().message();
    return f ? *f : GraphRowFingerprints{};
  };
  EXPECT_TRUE(p.fingerprints_ready);
  EXPECT_EQ(p.fingerprints(), fingerprints_of(q, p));

  // Taken by non-const reference because the later call writes the fingerprints into the nested
  // pipeline itself.
  auto& u = std::get<CompiledUnionStage>(p.stages[2]);
  ASSERT_EQ(u.branches.size(), 2u);
  CompiledGraphPipeline& branch = *u.branches[0].pipeline;
  EXPECT_FALSE(branch.fingerprints_ready);
  // Until it is filled, a nested pipeline returns default fingerprints, so callers have to check
  // or ensure readiness first.
  EXPECT_EQ(branch.fingerprints(), GraphRowFingerprints{});
  // The branch request as the Union compiler builds it: the branch's
  // stages under the parent's parameters and output options.
  GraphPipelineQuery branch_query = first;
  branch_query.params = q.params;
  branch_query.output = q.output;
  ASSERT_TRUE(ensure_pipeline_fingerprints(branch, branch_query));
  EXPECT_TRUE(branch.fingerprints_ready);
  EXPECT_EQ(branch.fingerprints(), fingerprints_of(branch_query, branch));
  // The top level refers to c and d and the branch only to d, so the parameter fingerprints differ
  // although both requests hold the same map.
  EXPECT_NE(branch.fingerprints().params, p.fingerprints().params);
  // Filled once: a second call keeps them.
  const GraphRowFingerprints filled = branch.fingerprints();
  // The outer request is passed on purpose. Recomputing from it would give other values, so
  // unchanged fingerprints show that the ready flag ends the call early.
  ASSERT_TRUE(ensure_pipeline_fingerprints(branch, q));
  EXPECT_EQ(branch.fingerprints(), filled);

  CompiledGraphPipeline& inner = *std::get<CompiledCallStage>(p.stages[1]).pipeline;
  EXPECT_FALSE(inner.fingerprints_ready);
  // A Call body is treated like a branch: its own stages, with the parent's parameters and output
  // options.
  GraphPipelineQuery inner_query = body;
  inner_query.params = q.params;
  inner_query.output = q.output;
  ASSERT_TRUE(ensure_pipeline_fingerprints(inner, inner_query));
  EXPECT_EQ(inner.fingerprints(), fingerprints_of(inner_query, inner));
}

TEST(PipelineCompile, ShortestPathStages) {
  const auto sp = [](std::function<void(GraphShortestPathStage&)> edit) {
    // The starting stage is valid as it stands, a path from a to b of 1 to 3 hops, so an edit has
    // to set only what its case is about.
    GraphShortestPathStage s;
    s.output_path_alias = "p";
    s.from.v = std::string("a");
    s.to.v = std::string("b");
    s.min_hops = 1;
    s.max_hops = 3;
    // Must run before the stage is copied into the pipeline on the next line, or the edit would be
    // lost.
    edit(s);
    GraphPipelineQuery q = pipeline({match({node("a"), node("b")}, {edge("a", "b", "e")}), GraphPipelineStage{s},
                                     ret({item(E::binding("p"))})});
    q.params["seven"] = PropValue::int64(7);
    q.params["neg"] = PropValue::int64(-1);
    q.params["text"] = PropValue::string("7");
    return q;
  };
  using S = GraphShortestPathStage;
  using EP = GraphShortestPathEndpoint;
  struct Case {
    std::function<void(S&)> edit;
    std::string message;
  };
  // The first case also sets min_hops to 9, above max_hops, yet the alias is reported, so the
  // alias check comes first. Hops from 0 to 16 are accepted and 17 exceeds the default cap.
  // max_paths 0 matters only in mode All. An expression endpoint must be a non-negative integer
  // literal or parameter: 3 + 4 is not folded and the text "7" is not converted. The stage's own
  // output p is not yet in scope for its endpoints.
  const Case cases[] = {
      {[](S& s) { s.output_path_alias = "__vl_p"; s.min_hops = 9; },
       "graph pipeline shortest-path alias '__vl_p' uses a reserved internal alias prefix"},
      {[](S& s) { s.min_hops = 4; }, "GraphShortestPathStage min_hops 4 exceeds max_hops 3"},
      {[](S& s) { s.min_hops = 0; s.max_hops = 16; }, "<compiled>"},
      {[](S& s) { s.max_hops = 17; }, "GraphShortestPathStage max_hops 17 exceeds max_path_hops 16"},
      {[](S& s) { s.max_paths = 0; }, "<compiled>"},
      {[](S& s) { s.mode = GraphShortestPathMode::All; s.max_paths = 0; },
       "GraphShortestPathStage max_paths must be greater than zero"},
      {[](S& s) { s.mode = GraphShortestPathMode::All; }, "<compiled>"},
      {[](S& s) { s.output_path_alias = "e"; }, "graph row binding alias 'e' is already assigned a slot"},
      {[](S& s) { s.from.v = EP::NodeKey{"L", ""}; },
       "GraphShortestPathStage NodeKey endpoints require non-empty label and key"},
      {[](S& s) { s.from.v = E::param("seven"); }, "<compiled>"},
      {[](S& s) { s.from.v = E::param("neg"); },
       "GraphShortestPathStage expression endpoints must resolve to constant node IDs"},
      {[](S& s) { s.from.v = E::param("text"); },
       "GraphShortestPathStage expression endpoints must resolve to constant node IDs"},
      {[](S& s) { s.from.v = E::float64(1.5); },
       "GraphShortestPathStage expression endpoints must resolve to constant node IDs"},
      {[](S& s) { s.from.v = E::binary(E::int64(3), GraphBinaryOp::Add, E::int64(4)); },
       "GraphShortestPathStage expression endpoints must resolve to constant node IDs"},
      {[](S& s) { s.to.v = std::string("e"); }, "GraphShortestPathStage endpoint alias 'e' must be a node alias"},
      {[](S& s) { s.to.v = std::string("p"); },
       "GraphShortestPathStage endpoint alias 'p' is not available in pipeline scope"},
      {[](S& s) { s.to.v = std::string("__gql_x"); },
       "graph pipeline shortest-path endpoint alias '__gql_x' uses a reserved internal alias prefix"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(sp(c.edit)), c.message);

  const CompiledGraphPipeline p = compiled(sp([](S& s) {
    s.optional = true;
    // The repeated, unordered labels are expected back sorted and without duplicates, as {"a",
    // "b"}.
    s.edge_label_filter = {"b", "a", "b"};
    s.from.v = E::param("seven");
  }));
  const auto& c = std::get<CompiledShortestPathStage>(p.stages[1]);
  EXPECT_EQ(c.edge_label_filter, (std::vector<std::string>{"a", "b"}));
  // The parameter is resolved while compiling, so the endpoint holds the node id 7 itself and no
  // expression.
  EXPECT_EQ(std::get<uint64_t>(c.from.v), 7u);
  // b was the second node of the Match, hence node slot 1.
  EXPECT_EQ(std::get<CompiledShortestPathEndpoint::Slot>(c.to.v).slot, (SlotRef{1, K::Node}));
  // An optional stage can leave the path null; the strict variant at the end of the test has the
  // same slot without the nullable mark.
  EXPECT_TRUE(c.output_schema.slot(c.path_slot)->nullable);
  // The subtracted 1 is the path slot, which this stage creates; the other slots that are not
  // hidden come from the incoming row.
  EXPECT_EQ(c.carry.size(), c.output_schema.slots.size() - 1 - c.output_schema.hidden_slots.size());
  const CompiledGraphPipeline strict = compiled(sp([](S&) {}));
  const auto& sc = std::get<CompiledShortestPathStage>(strict.stages[1]);
  EXPECT_FALSE(sc.output_schema.slot(sc.path_slot)->nullable);
}

TEST(PipelineCompile, ElementBearingScalarSlotsFollowTheStages) {
  // A Union column that is a node in one branch and a scalar in another is
  // element-bearing; a CALL that returns it keeps it so, and a WITH that
  // passes it on keeps it too.
  const auto mixed = [] {
    // x is the node a in the first branch and the number 1 in the second, so the Union has to
    // store it in a scalar slot.
    return pipeline({match({node("a")}), union_of({pipeline({ret({item(E::binding("a"), "x")})}),
                                                   pipeline({ret({item(E::int64(1), "x")})})})});
  };
  const CompiledGraphPipeline u = compiled(mixed());
  ASSERT_EQ(u.element_scalar_slots.size(), 1u);
  const CompiledGraphPipeline p = compiled(pipeline({call(mixed()), with({item(E::binding("x"), "y")}),
                                                     ret({item(E::binding("y")), item(E::int64(2), "two")})}));
  const SlotRef y = lookup_binding_alias(p.output_schema, "y");
  EXPECT_EQ(y.kind, K::Scalar);
  // y is traced back through the With and the Call to the mixed column. "two" is a scalar as well,
  // but it comes from a literal and so must not be listed.
  EXPECT_EQ(p.element_scalar_slots, (std::vector<SlotRef>{y}));
  // A With that renames a node keeps it a node slot, not a scalar.
  const CompiledGraphPipeline n = compiled(pipeline({match({node("a")}), with({item(E::binding("a"), "b")}),
                                                     ret({item(E::binding("b"))})}));
  EXPECT_TRUE(n.element_scalar_slots.empty());
  EXPECT_EQ(n.output_schema.slot(std::get<CompiledProjectStage>(n.stages.back()).columns[0].slot)->kind, K::Node);
}

TEST(PipelineCompile, DeepNestingIsRefusedWithoutDeepRecursion) {
  // 100k Call stages inside each other, and 100k Union branches.
  for (const bool union_branches : {false, true}) {
    // Building, compiling and destroying the request all happen in the child, so a recursion that
    // exhausted the small stack would end that process and not the test run. Exit code 0 is
    // reserved for the expected refusal.
    const int code = velstrand::testing::run_in_small_stack_child([union_branches] {
      GraphPipelineQuery q = pipeline({ret({item(E::int64(1), "one")})});
      // Moved, never copied: an initializer list would copy each level.
      for (int i = 0; i < 100000; ++i) {
        GraphPipelineQuery outer = pipeline({});
        if (union_branches) {
          GraphUnionStage u;
          u.branches.push_back(std::move(q));
          outer.stages.emplace_back(GraphPipelineStage{std::move(u)});
        } else {
          outer.stages.emplace_back(GraphPipelineStage{GraphSubqueryStage(std::move(q))});
        }
        q = std::move(outer);
      }
      // Raises the configurable depth cap as far as possible, so that the refusal has to come from
      // the fixed nesting cap.
      q.options.max_subquery_depth = UINT64_MAX;
      auto r = compile_graph_pipeline(q, {}, 0);
      // The kind is checked and the message is not, as the two shapes need not be refused with the
      // same words.
      const bool refused = !r && r.error().kind() == EngineErrorKind::InvalidOperation;
      return refused ? 0 : 1;
    });
    // The streamed flag tells which of the two shapes failed.
    EXPECT_EQ(code, 0) << union_branches;
  }
}

}  // namespace pipeline_compile_test
}  // namespace velstrand::query
