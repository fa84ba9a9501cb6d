/*
 * Evaluates graph expressions against one hand-built row, looking aliases and parameters up by
 * name. Fixture holds the schema, the row made from it and the parameters, and its eval turns the
 * result into a line of text. Because values and error messages both become text, one string
 * comparison covers success and failure alike. The tables therefore pin the exact wording of the
 * errors as well as the values.
 */
#include "query/expr/named_eval.h"

#include <gtest/gtest.h>

#include "query/expr/row_value_outcome.h"

namespace velstrand::query {
namespace named_eval_test {

using G = GraphExpr;
using K = GraphBindingKind;
using F = GraphScalarFunction;

std::string outcome(const Result<RowValue>& r) { return row_value_test_util::row_value_outcome(r); }

G alias(std::string a) { return G::Binding{std::move(a)}; }
G prop(std::string a, std::string key) { return G::Property{std::move(a), std::move(key)}; }
// The operands are boxed because an expression holds others of its own type, and they are moved in
// so that a subtree is not copied.
G bin(G l, GraphBinaryOp op, G r) { return G::Binary{GraphBox<G>(std::move(l)), op, GraphBox<G>(std::move(r))}; }
G call(F f, std::vector<G> args) { return G::Function{f, std::move(args)}; }

// n: a node with props {age: 30}; m: a Null node; e: an edge loaded without
// props; p: a path 1 -> 2 with labelled nodes; q: a Null path; x: Int 7; u:
// an Unbound node.
struct Fixture {
  // The row is laid out from the schema, so the two belong together: after a change to the schema
  // the row has to be made again.
  GraphBindingSchema schema;
  GraphBindingRow row;
  GraphEvalParams params;

  // Builds in a fixed order: all slots are declared, then the row is created, then slots are
  // filled by index. A slot declared after new_binding_row would have no place in this row.
  Fixture() {
    // Slots are numbered separately for each kind, in the order listed. Nodes n, m and u get 0, 1
    // and 2, paths p and q get 0 and 1, and e and x each get 0 in their own kind. Reordering the
    // list breaks the indexes used below and the slot numbers in expected messages.
    for (auto [a, k, nullable] : {std::tuple{"n", K::Node, false}, {"m", K::Node, true}, {"e", K::Edge, false},
                                  {"p", K::Path, false}, {"q", K::Path, true}, {"x", K::Scalar, false},
                                  {"u", K::Node, false}}) {
      EXPECT_TRUE(add_binding_slot(schema, a, k, nullable));
    }
    row = new_binding_row(schema);
    GraphNodeValue n;
    n.props.emplace();
    n.props->emplace("age", GraphValue::int64(30));
    row.node_slots.set(0, {SlotState::Bound, NodeEntry(10, n)});
    // Null and Unbound differ: m is bound to nothing and its property reads as null, while u is
    // left untouched and reading it is an error.
    row.node_slots.set_state_empty(1, SlotState::Null);
    GraphEdgeValue e;
    e.label = "R";
    // Only the label was set, so reading a property of e has no map to search and reports 'props'
    // as not loaded.
    row.edge_slots.set(0, {SlotState::Bound, EdgeEntry(20, e)});
    GraphNodeValue a;
    a.labels = std::vector<std::string>{"A"};
    // Node 1 carries labels and node 2 just its id, so labels(startNode(p)) has an answer while
    // labels(endNode(p)) reports a missing field.
    row.path_slots[0] = {SlotState::Bound, RowPathValue{{1, 2}, {9}, {NodeEntry(1, a), NodeEntry(2)}, {EdgeEntry(9)}}};
    row.path_slots[1].state = SlotState::Null;
    row.scalar_slots[0] = {SlotState::Bound, RowValue::int64(7)};
    params.emplace("k", PropValue::int64(3));
  }

  std::string eval(const G& e) const { return outcome(eval_graph_expr_by_name(e, {schema, row, params})); }
};

TEST(NamedEval, AliasesAndParametersResolveByName) {
  const Fixture f;
  struct Case {
    const char* what;
    G expr;
    const char* expected;
  };
  // A loaded map without the key gives null, as with n.nope, but a map that was not loaded is an
  // error, as with e.w. Evaluation is lazy where the result is already settled: `true OR
  // aggregate` is true and coalesce(1, zz) is 1, although the right-hand parts fail once they are
  // reached. Arithmetic mixes sources, so parameter k = 3 times x = 7 gives Int 21.
  const Case cases[] = {
      {"param", G::Param{"k"}, "Int 3"},
      {"missing param", G::Param{"nope"}, "graph row expression references missing param 'nope'"},
      {"unknown alias", alias("zz"), "graph row references unknown binding 'zz'"},
      {"scalar alias", alias("x"), "Int 7"},
      {"unbound alias", alias("u"), "graph row node slot 2 is unbound"},
      {"property", prop("n", "age"), "Int 30"},
      {"absent property", prop("n", "nope"), "null"},
      {"property of a null alias", prop("m", "age"), "null"},
      {"property of an unknown alias", prop("zz", "age"), "graph row references unknown binding 'zz'"},
      {"property without a loaded map", prop("e", "w"), "graph row edge value for e is missing loaded field 'props'"},
      {"property of a path", prop("p", "w"), "graph row property expression cannot reference path alias 'p'"},
      {"property of a scalar", prop("x", "w"), "graph row property expression requires a node or edge alias, got 'x'"},
      {"node field", G::NodeField{"n", GraphNodeField::Id}, "UInt 10"},
      {"node field not loaded", G::NodeField{"n", GraphNodeField::Key},
       "graph row node value for n is missing loaded field 'key'"},
      {"node field of an edge", G::NodeField{"e", GraphNodeField::Id}, "graph row node field references non-node alias 'e'"},
      {"edge field of a node", G::EdgeField{"n", GraphEdgeField::Id}, "graph row edge field references non-edge alias 'n'"},
      {"edge field", G::EdgeField{"e", GraphEdgeField::Label}, "String 'R'"},
      {"path field of a scalar", G::PathField{"x", GraphPathField::Length},
       "graph row path field references non-path alias 'x'"},
      {"path field of a null path", G::PathField{"q", GraphPathField::Length}, "null"},
      {"entity function of an alias", call(F::Id, {alias("n")}), "UInt 10"},
      {"labels of startNode", call(F::Labels, {call(F::StartNode, {alias("p")})}), "List"},
      {"labels of endNode of a null path", call(F::Labels, {call(F::EndNode, {alias("q")})}), "null"},
      {"labels of endNode not loaded", call(F::Labels, {call(F::EndNode, {alias("p")})}),
       "graph row node value for path-derived function argument is missing loaded field 'labels'"},
      {"entity function arity", call(F::Type, {}), "graph row function type expects exactly one argument"},
      {"coalesce skips an unknown alias", call(F::Coalesce, {G::Int{1}, alias("zz")}), "Int 1"},
      {"coalesce reaches an unknown alias", call(F::Coalesce, {G::Null{}, alias("zz")}),
       "graph row references unknown binding 'zz'"},
      {"aggregate", G::AggregateCall{}, "aggregate expressions require graph pipeline projection execution"},
      {"true or an aggregate", bin(G::Bool{true}, GraphBinaryOp::Or, G::AggregateCall{}), "true"},
      {"false or an aggregate", bin(G::Bool{false}, GraphBinaryOp::Or, G::AggregateCall{}),
       "aggregate expressions require graph pipeline projection execution"},
      {"exists", G::ExistsSubquery{}, "EXISTS subqueries require graph pipeline predicate execution"},
      {"arithmetic on a param", bin(G::Param{"k"}, GraphBinaryOp::Mul, alias("x")), "Int 21"},
      {"map entry of a param map", G::MapEntry{GraphBox<G>(G(G::Param{"k"})), "a"},
       "graph row map entry access expects a map, got Int"},
  };
  // EXPECT lets the loop go on after a mismatch, and `what` names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(f.eval(c.expr), c.expected) << c.what;
}

TEST(NamedEval, EmptyParamsAndAFreshRow) {
  Fixture f;
  // With no parameters at all, k fails with the same message as an unknown name.
  f.params.clear();
  EXPECT_EQ(f.eval(G::Param{"k"}), "graph row expression references missing param 'k'");
  // A new row has the same slots but none bound, so n, node slot 0, changes from a value to an
  // error.
  f.row = new_binding_row(f.schema);
  EXPECT_EQ(f.eval(alias("n")), "graph row node slot 0 is unbound");
  // An expression made of constants needs neither a binding nor a parameter, so it still works on
  // the empty row.
  EXPECT_EQ(f.eval(call(F::ToString, {G::Int{4}})), "String '4'");
}

}  // namespace named_eval_test
}  // namespace velstrand::query
