/*
 * Evaluates bound expression trees over a binding row and compares the outcome, a value or an
 * error message, as text. The fixed cases build trees with short helpers and run them on one
 * shared row; a subtree that fails when evaluated serves as a probe, since its message appears
 * exactly when evaluation reached it and the error was passed on. One random test pairs each tree
 * with closures that work out the answer independently of the evaluator. A second one holds the
 * WHERE predicate to the general evaluator's answer on random trees.
 */
#include "query/expr/bound_eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "query/expr/row_value_outcome.h"
#include "query/expr/sort_atom.h"
#include "query/requests/graph_debug_text.h"

namespace velstrand::query {
namespace bound_eval_test {

using B = BoundGraphExpr;
using V = RowValue;
using K = GraphBindingKind;
using F = FunctionId;
using Op = GraphBinaryOp;

// Values come out as kind and content, such as Int 5, but a list or a node gives no more than List
// or Node. Tests that care about the content read the value itself.
std::string outcome(const Result<V>& r) { return row_value_test_util::row_value_outcome(r); }

B slot(uint64_t i, K k) { return B::Binding{SlotRef{i, k}}; }
B prop(uint64_t i, K k, std::string key) { return B::Property{SlotRef{i, k}, std::move(key)}; }
B lit(int64_t v) { return B::Int{v}; }
B lit_bool(bool v) { return B::Bool{v}; }
B null() { return B::Null{}; }
// Operands are taken by value and moved into their boxes, so the finished tree holds its own
// children.
B bin(B l, Op op, B r) { return B::Binary{GraphBox<B>(std::move(l)), op, GraphBox<B>(std::move(r))}; }
B un(GraphUnaryOp op, B e) { return B::Unary{op, GraphBox<B>(std::move(e))}; }
B call(F f, std::vector<B> args) { return B::Function{f, std::move(args)}; }
B is_null(B e) { return B::IsNull{GraphBox<B>(std::move(e))}; }
B is_not_null(B e) { return B::IsNotNull{GraphBox<B>(std::move(e))}; }
B map_entry(B e, std::string key) { return B::MapEntry{GraphBox<B>(std::move(e)), std::move(key)}; }
// With an operand this is a simple CASE, which compares the operand with each WHEN; without one it
// is a searched CASE, whose WHENs are conditions. A missing ELSE yields null when nothing matches.
B case_of(std::optional<B> operand, std::vector<std::pair<B, B>> branches, std::optional<B> else_expr) {
  B::Case c;
  if (operand) c.operand = GraphBox<B>(std::move(*operand));
  for (auto& [w, t] : branches) c.branches.push_back({std::move(w), std::move(t)});
  if (else_expr) c.else_expr = GraphBox<B>(std::move(*else_expr));
  return c;
}
// Fails whenever it is evaluated: node slot 2 is Unbound.
B failing() { return slot(2, K::Node); }
// Must stay equal to the message for reading node slot 2; the evaluation-order cases below all
// depend on it.
constexpr const char* kFailure = "graph row node slot 2 is unbound";

template <typename T>
BindingSlot<T> bound(T v) {
  return BindingSlot<T>{SlotState::Bound, std::move(v)};
}
template <typename T>
BindingSlot<T> null_slot() {
  // The state alone makes the slot Null; the default value is just there to fill the field.
  return BindingSlot<T>{SlotState::Null, T{}};
}

// Loads labels and nothing else, so a property read on such a node finds no map.
GraphNodeValue labelled(std::string label) {
  GraphNodeValue n;
  n.labels = std::vector<std::string>{std::move(label)};
  return n;
}

// node 0: loaded with labels and props {age: 30, name: "ann", tags: [1, 2]};
// node 1 Null; node 2 Unbound; node 3 bare; node 4 loaded without props.
// edge 0: label only; edge 1: props {w: 2.5}. path 0: 1 -(9)-> 2 with
// labelled nodes; path 1 Null; path 2 without node entries. scalar 0 Int 5,
// scalar 1 Map {a: 1}, scalar 2 Null. hidden 0 an edge occurrence.
GraphBindingRow fixture_row() {
  GraphBindingRow row;
  GraphNodeValue n = labelled("Person");
  // Loads an empty map. From here on a key that is not in it reads as null, whereas a node without
  // a map answers with an error about a field not loaded.
  n.props.emplace();
  n.props->emplace("age", GraphValue::int64(30));
  n.props->emplace("name", GraphValue::string("ann"));
  n.props->emplace("tags", GraphValue::list({GraphValue::int64(1), GraphValue::int64(2)}));
  row.node_slots.push_back(bound(NodeEntry(10, n)));
  row.node_slots.push_back(null_slot<NodeEntry>());
  // A default slot is Unbound. failing() reads this one, so binding it would make the
  // short-circuit cases meaningless.
  row.node_slots.push_back(NodeSlot{});
  row.node_slots.push_back(bound(NodeEntry(13)));
  row.node_slots.push_back(bound(NodeEntry(14, labelled("Empty"))));
  GraphEdgeValue e;
  e.label = "KNOWS";
  row.edge_slots.push_back(bound(EdgeEntry(20, e)));
  GraphEdgeValue w;
  w.props.emplace();
  w.props->emplace("w", GraphValue::float64(2.5));
  row.edge_slots.push_back(bound(EdgeEntry(21, w)));
  // Order of the lists: node ids, edge ids, node entries, edge entries. The labels A and B tell
  // the two ends of the path apart.
  RowPathValue p{{1, 2}, {9}, {NodeEntry(1, labelled("A")), NodeEntry(2, labelled("B"))}, {EdgeEntry(9)}};
  row.path_slots.push_back(bound(std::move(p)));
  row.path_slots.push_back(null_slot<RowPathValue>());
  // One node id with no edge is a complete path; its node entries are left out.
  row.path_slots.push_back(bound(RowPathValue{{1}, {}, {}, {}}));
  row.scalar_slots.push_back(bound(V::int64(5)));
  V::Map m;
  m.emplace("a", V::int64(1));
  row.scalar_slots.push_back(bound(V::map(std::move(m))));
  row.scalar_slots.push_back(null_slot<V>());
  row.hidden_slots.push_back(bound(HiddenOccurrenceValue(EdgeOccurrence{30})));
  return row;
}

struct Case {
  const char* what;
  B expr;
  std::string expected;
};

void run_cases(const std::vector<Case>& cases) {
  // All cases of a table share this one const row, so no case can depend on an earlier one.
  const GraphBindingRow row = fixture_row();
  for (const Case& c : cases) EXPECT_EQ(outcome(eval_graph_expr(c.expr, row)), c.expected) << c.what;
}

TEST(BoundEval, SlotsPropertiesAndFields) {
  std::vector<Case> cases;
  cases.push_back({"literal", B::String{"x"}, "String 'x'"});
  // A list literal evaluates its items, and one failing item fails the whole list.
  cases.push_back({"list literal", B::List{{lit(1), failing()}}, kFailure});
  cases.push_back({"scalar slot", slot(0, K::Scalar), "Int 5"});
  cases.push_back({"null scalar slot", slot(2, K::Scalar), "null"});
  cases.push_back({"node slot", slot(0, K::Node), "Node"});
  // Null and Unbound part ways here: the Null scalar above reads as null, this slot is an error.
  cases.push_back({"unbound slot", slot(2, K::Node), "graph row node slot 2 is unbound"});
  cases.push_back({"out of bounds", slot(9, K::Edge), "graph row edge slot 9 is out of bounds"});
  cases.push_back({"hidden slot", slot(0, K::Hidden), "graph row hidden occurrence slots are not expression bindings"});
  cases.push_back({"property", prop(0, K::Node, "age"), "Int 30"});
  // The map is loaded and lacks the key, so the property is known to be absent and null is the
  // answer.
  cases.push_back({"absent property", prop(0, K::Node, "nope"), "null"});
  cases.push_back({"property of a list", prop(0, K::Node, "tags"), "List"});
  // A Null node has no loaded fields either, but its state is looked at first, so the result is
  // null and not the error for missing props.
  cases.push_back({"property of a null node", prop(1, K::Node, "age"), "null"});
  cases.push_back({"property of an unbound node", prop(2, K::Node, "age"), "graph row node slot 2 is unbound"});
  // A bare node cannot tell whether age exists. Reporting the unloaded field keeps missing data
  // from passing as an absent property.
  cases.push_back({"property of a bare node", prop(3, K::Node, "age"),
                   "graph row node value for bound node is missing loaded field 'props'"});
  // Loaded labels are not enough: the error depends on the map, not on whether the node has a
  // loaded value.
  cases.push_back({"property of a node without map", prop(4, K::Node, "age"),
                   "graph row node value for bound node is missing loaded field 'props'"});
  cases.push_back({"edge property without map", prop(0, K::Edge, "w"),
                   "graph row edge value for bound edge is missing loaded field 'props'"});
  cases.push_back({"edge property", prop(1, K::Edge, "w"), "Float 2.5"});
  cases.push_back({"path property", prop(0, K::Path, "x"), "graph row property expression cannot reference path bindings"});
  cases.push_back({"scalar property", prop(0, K::Scalar, "x"),
                   "graph row property expression requires a node or edge binding"});
  cases.push_back({"hidden property", prop(0, K::Hidden, "x"),
                   "graph row property expression requires a node or edge binding"});
  // The fixture puts no id into the loaded value; 10 comes from the entry.
  cases.push_back({"node field", B::NodeField{SlotRef{0, K::Node}, GraphNodeField::Id}, "UInt 10"});
  cases.push_back({"field of a null node", B::NodeField{SlotRef{1, K::Node}, GraphNodeField::Key}, "null"});
  // Only labels and props were loaded, so the key is unknown, which is an error and not null.
  cases.push_back({"node field not loaded", B::NodeField{SlotRef{0, K::Node}, GraphNodeField::Key},
                   "graph row node value for bound node is missing loaded field 'key'"});
  // Edge slot 0 is bound and does have an id, yet a node field insists on a Node slot.
  cases.push_back({"node field of an edge slot", B::NodeField{SlotRef{0, K::Edge}, GraphNodeField::Id},
                   "graph row binding slot has kind Edge, expected Node"});
  cases.push_back({"edge field", B::EdgeField{SlotRef{0, K::Edge}, GraphEdgeField::Label}, "String 'KNOWS'"});
  // The path 1 -(9)-> 2 has one edge, hence length 1.
  cases.push_back({"path field", B::PathField{SlotRef{0, K::Path}, GraphPathField::Length}, "UInt 1"});
  cases.push_back({"field of a null path", B::PathField{SlotRef{1, K::Path}, GraphPathField::Length}, "null"});
  cases.push_back({"map entry", map_entry(slot(1, K::Scalar), "a"), "Int 1"});
  cases.push_back({"absent map entry", map_entry(slot(1, K::Scalar), "b"), "null"});
  cases.push_back({"map entry of null", map_entry(null(), "a"), "null"});
  // Null passes through a map entry access, but another non-map value is an error that names its
  // kind.
  cases.push_back({"map entry of an int", map_entry(slot(0, K::Scalar), "a"),
                   "graph row map entry access expects a map, got Int"});
  cases.push_back({"map entry of a failure", map_entry(failing(), "a"), kFailure});
  run_cases(cases);
}

TEST(BoundEval, Functions) {
  // Builds labels(startNode(path)) or labels(endNode(path)), depending on the function passed in.
  auto labels_of = [](F end, B path) { return call(F::Labels, {call(end, {std::move(path)})}); };
  std::vector<Case> cases;
  cases.push_back({"id of a node slot", call(F::Id, {slot(0, K::Node)}), "UInt 10"});
  cases.push_back({"id of a null node slot", call(F::Id, {slot(1, K::Node)}), "null"});
  cases.push_back({"id of an unbound node slot", call(F::Id, {slot(2, K::Node)}), "graph row node slot 2 is unbound"});
  // The argument count is checked before any argument is evaluated; otherwise the probe's message
  // would appear here.
  cases.push_back({"id with two arguments", call(F::Id, {slot(0, K::Node), failing()}),
                   "graph row function id expects exactly one argument"});
  cases.push_back({"id without arguments", call(F::Id, {}), "graph row function id expects exactly one argument"});
  cases.push_back({"id of a scalar slot", call(F::Id, {slot(0, K::Scalar)}), "graph row function id expects a node or edge"});
  // An evaluated value of the wrong kind gets the same message as a slot of the wrong kind above.
  cases.push_back({"id of an evaluated int", call(F::Id, {lit(3)}), "graph row function id expects a node or edge"});
  cases.push_back({"length of a path slot", call(F::Length, {slot(0, K::Path)}), "UInt 1"});
  cases.push_back({"labels of startNode", labels_of(F::StartNode, slot(0, K::Path)), "List"});
  cases.push_back({"labels of startNode of a null path", labels_of(F::StartNode, slot(1, K::Path)), "null"});
  cases.push_back({"labels of startNode of a path without nodes", labels_of(F::StartNode, slot(2, K::Path)),
                   "graph row function startNode received a path with no node ids"});
  cases.push_back({"labels of endNode of a path without nodes", labels_of(F::EndNode, slot(2, K::Path)),
                   "graph row function endNode received a path with no node ids"});
  // The probe in third place is never reached, because 5 already decides.
  cases.push_back({"coalesce stops at the first value", call(F::Coalesce, {null(), lit(5), failing()}), "Int 5"});
  // An error is not skipped the way null is: it ends the call although 5 would follow.
  cases.push_back({"coalesce reaches a failure", call(F::Coalesce, {null(), failing(), lit(5)}), kFailure});
  cases.push_back({"coalesce of nulls", call(F::Coalesce, {null(), slot(2, K::Scalar)}), "null"});
  cases.push_back({"coalesce without arguments", call(F::Coalesce, {}),
                   "graph row function coalesce expects at least one argument"});
  // 1.0 / 0.0 is infinity. coalesce hands its argument through unchanged, and the result is still
  // tested for being finite.
  cases.push_back({"coalesce of a non-finite float", call(F::Coalesce, {B::Float{1.0 / 0.0}}),
                   "graph row scalar function result must be finite"});
  cases.push_back({"scalar function", call(F::ToString, {prop(0, K::Node, "age")}), "String '30'"});
  cases.push_back({"scalar arity before arguments", call(F::ToString, {failing(), failing()}),
                   "graph row function toString expects exactly one argument"});
  cases.push_back({"scalar argument failure", call(F::ToString, {failing()}), kFailure});
  run_cases(cases);

  // labels(startNode(p)) reads the path's first node, not the whole path.
  const GraphBindingRow row = fixture_row();
  // Read directly because the table above sees just List for either end. Node 2 is the end node
  // and carries B; A would mean the ends were swapped.
  const V labels = eval_graph_expr(labels_of(F::EndNode, slot(0, K::Path)), row).value();
  ASSERT_EQ(labels.as_list().size(), 1u);
  EXPECT_EQ(labels.as_list()[0].as_string(), "B");
}

TEST(BoundEval, OperatorsShortCircuitAndThreeValuedLogic) {
  std::vector<Case> cases;
  // true settles OR and false settles AND, so in these two cases the right side is not evaluated.
  cases.push_back({"true or failure", bin(lit_bool(true), Op::Or, failing()), "true"});
  cases.push_back({"false and failure", bin(lit_bool(false), Op::And, failing()), "false"});
  cases.push_back({"false or failure", bin(lit_bool(false), Op::Or, failing()), kFailure});
  // The left operand's kind is checked before the right side runs, so the message is about the int
  // and not the probe.
  cases.push_back({"int or failure", bin(lit(1), Op::Or, failing()),
                   "graph row boolean operators require boolean or null operands"});
  // false does not settle OR, so the right operand is evaluated and has to be a boolean or null as
  // well.
  cases.push_back({"false or int", bin(lit_bool(false), Op::Or, lit(1)),
                   "graph row boolean operators require boolean or null operands"});
  cases.push_back({"null or false", bin(null(), Op::Or, lit_bool(false)), "null"});
  // A null on the left must not end the evaluation early: true on the right still settles OR, just
  // as false settles AND two cases below.
  cases.push_back({"null or true", bin(null(), Op::Or, lit_bool(true)), "true"});
  cases.push_back({"false or false", bin(lit_bool(false), Op::Or, lit_bool(false)), "false"});
  cases.push_back({"null and false", bin(null(), Op::And, lit_bool(false)), "false"});
  cases.push_back({"null and true", bin(null(), Op::And, lit_bool(true)), "null"});
  cases.push_back({"true and true", bin(lit_bool(true), Op::And, lit_bool(true)), "true"});
  // Both sides would fail, the right one with the argument-count message for id. The left error is
  // the one reported.
  cases.push_back({"left failure ends a comparison", bin(failing(), Op::Eq, call(F::Id, {})), kFailure});
  cases.push_back({"comparison", bin(prop(0, K::Node, "age"), Op::Gt, lit(3)), "true"});
  cases.push_back({"in", bin(lit(2), Op::In, prop(0, K::Node, "tags")), "true"});
  // Unlike a settled AND or OR, a null on the left does not spare the right side of IN.
  cases.push_back({"in evaluates both", bin(null(), Op::In, failing()), kFailure});
  // A list literal of scalar literals is compared item by item, with the
  // answers of a built list.
  cases.push_back({"in a literal list", bin(B::Float{2.0}, Op::In, B::List{{B::String{"2"}, lit(2)}}), "true"});
  // 3 is not 2, and a comparison with null is unknown, so the answer is null. Without the null
  // item, as in the next case, it is false.
  cases.push_back({"in a literal list with a null", bin(lit(3), Op::In, B::List{{lit(2), null()}}), "null"});
  cases.push_back({"not in a literal list", bin(lit(3), Op::In, B::List{{lit(2)}}), "false"});
  cases.push_back({"null in a literal list", bin(null(), Op::In, B::List{{null()}}), "null"});
  cases.push_back({"NaN in a literal list", bin(B::Float{0.0 / 0.0}, Op::In, B::List{{lit(2)}}),
                   "graph row non-finite floats are not valid in comparison contexts"});
  // The first item matches, yet the error wins: a list with an item that is not a scalar literal
  // is evaluated in full before the search.
  cases.push_back({"in a list literal holding a failure", bin(lit(2), Op::In, B::List{{lit(2), failing()}}), kFailure});
  cases.push_back({"in a non-list", bin(lit(2), Op::In, lit(2)), "graph row IN requires a list right-hand operand"});
  cases.push_back({"arithmetic", bin(slot(0, K::Scalar), Op::Add, lit(1)), "Int 6"});
  cases.push_back({"overflow", bin(lit(INT64_MAX), Op::Add, lit(1)), "graph row integer addition overflowed"});
  cases.push_back({"not", un(GraphUnaryOp::Not, lit_bool(false)), "true"});
  cases.push_back({"not of null", un(GraphUnaryOp::Not, null()), "null"});
  cases.push_back({"neg of a bool", un(GraphUnaryOp::Neg, lit_bool(true)),
                   "graph row numeric operators require numeric or null operands"});
  cases.push_back({"is null", is_null(slot(1, K::Node)), "true"});
  cases.push_back({"is not null", is_not_null(slot(0, K::Scalar)), "true"});
  // IS NULL answers for values; an error passes through it and does not count as null.
  cases.push_back({"is null of a failure", is_null(failing()), kFailure});
  run_cases(cases);
}

TEST(BoundEval, Case) {
  std::vector<Case> cases;
  // 1 does not match, so its THEN is skipped; 2 matches, so ELSE is skipped. Either probe would
  // show if it were evaluated.
  cases.push_back({"simple case matches", case_of(lit(2), {{lit(1), failing()}, {lit(2), B::String{"two"}}}, failing()),
                   "String 'two'"});
  cases.push_back({"simple case by value across kinds", case_of(lit(2), {{B::Float{2.0}, B::String{"two"}}}, std::nullopt),
                   "String 'two'"});
  // The operand is compared by equality, and null equals nothing, not even a null WHEN.
  cases.push_back({"null operand takes else even with a null when",
                   case_of(null(), {{null(), B::String{"no"}}}, B::String{"else"}), "String 'else'"});
  // No WHEN can match a null operand, but they are still evaluated, so the second one's failure
  // comes out instead of the ELSE value 3.
  cases.push_back({"null operand still evaluates every when",
                   case_of(null(), {{lit(1), lit(1)}, {failing(), lit(2)}}, lit(3)), kFailure});
  // The comparison with NaN is itself an error and ends the CASE; it does not fall through to
  // ELSE.
  cases.push_back({"simple case equality failure", case_of(lit(1), {{B::Float{0.0 / 0.0}, lit(1)}}, lit(2)),
                   "graph row non-finite floats are not valid in comparison contexts"});
  // A null condition counts as not met, like false. The branches after the true one are not
  // evaluated, nor is ELSE.
  cases.push_back({"searched case", case_of(std::nullopt, {{null(), failing()}, {lit_bool(false), failing()},
                                                           {lit_bool(true), lit(7)}, {failing(), failing()}},
                                            failing()),
                   "Int 7"});
  cases.push_back({"searched case with an int condition", case_of(std::nullopt, {{lit(1), lit(7)}}, std::nullopt),
                   "graph row boolean operators require boolean or null operands"});
  cases.push_back({"no match and no else", case_of(std::nullopt, {{lit_bool(false), lit(7)}}, std::nullopt), "null"});
  cases.push_back({"no match, else", case_of(lit(1), {{lit(2), lit(7)}}, lit(8)), "Int 8"});
  run_cases(cases);
}

TEST(BoundEval, WherePredicate) {
  const GraphBindingRow row = fixture_row();
  EXPECT_EQ(eval_where_predicate(lit_bool(true), row).value(), true);
  EXPECT_EQ(eval_where_predicate(lit_bool(false), row).value(), false);
  EXPECT_EQ(eval_where_predicate(prop(0, K::Node, "nope"), row).value(), false);  // Null drops the row
  // Int 1 is not taken as true: anything but a boolean or null is refused.
  EXPECT_EQ(eval_where_predicate(lit(1), row).error().message(),
            "graph row WHERE expressions must evaluate to a boolean or null");
  EXPECT_EQ(eval_where_predicate(failing(), row).error().message(), kFailure);
}

TEST(BoundEval, NestingIsBoundedByTheCap) {
  const GraphBindingRow row = fixture_row();
  // The literal counts as a level, so nots(1) is plain true and nots(n) wraps it in n - 1
  // negations.
  auto nots = [](size_t levels) {
    B e = lit_bool(true);
    for (size_t i = 1; i < levels; ++i) e = un(GraphUnaryOp::Not, std::move(e));
    return e;
  };
  // An odd number of levels means an even number of negations, which leaves true. At 64 levels
  // there are 63 negations, so the result is false.
  EXPECT_EQ(outcome(eval_graph_expr(nots(kMaxRequestNesting), row)), kMaxRequestNesting % 2 == 1 ? "true" : "false");
  // One level above the cap is refused with an error, so the limit itself is still allowed.
  EXPECT_EQ(outcome(eval_graph_expr(nots(kMaxRequestNesting + 1), row)),
            "graph row expression nests deeper than 64 levels");
}

TEST(BoundEval, OrderKeyAtoms) {
  const GraphBindingRow row = fixture_row();
  std::vector<std::pair<B, GraphSortDirection>> items;
  items.emplace_back(prop(0, K::Node, "age"), GraphSortDirection::Asc);
  items.emplace_back(prop(0, K::Node, "nope"), GraphSortDirection::Desc);
  items.emplace_back(slot(0, K::Node), GraphSortDirection::Asc);
  const SortAtomList atoms = eval_order_key_atoms(items, row).value();
  ASSERT_EQ(atoms.size(), 3u);
  // The property is Int 30 and the expected atom comes from Float 30.0: equal numbers must give
  // identical atoms, or rows would be ordered by numeric kind.
  EXPECT_TRUE(sort_atoms_identical(atoms[0], row_value_order_atom(V::float64(30.0)).value()));
  // The item asks for Desc, but the atom is the plain Null one; the direction is not worked into
  // it.
  EXPECT_TRUE(atoms[1].is_null());
  EXPECT_EQ(atoms[2].as_node_id(), 10u);
  EXPECT_TRUE(eval_order_key_atoms({}, row).value().empty());
  // A list cannot be ordered by, and one such item fails the call although the three before it are
  // fine.
  items.emplace_back(prop(0, K::Node, "tags"), GraphSortDirection::Asc);
  EXPECT_EQ(eval_order_key_atoms(items, row).error().message(), "graph row list and map values are not orderable");
  // Swaps in the probe for the last expression, so its own error comes out in place of the
  // ordering message.
  items.back().first = failing();
  EXPECT_EQ(eval_order_key_atoms(items, row).error().message(), kFailure);
}

// --- random expressions against a small interpreter ---
//
// Expressions over Int (-2..2), Bool and Null literals and three scalar
// slots, with Or, And, Not, Eq, Lt, Add, IS NULL, searched CASE and
// coalesce. The model writes down the value rules of these forms on its
// own: three-valued logic, evaluation order, and which operand fails first.

struct ModelError {
  std::string message;
  // std::variant can be compared with == only if all its alternatives can, and the model compares
  // two values that way for Eq.
  bool operator==(const ModelError&) const = default;
};
using MV = std::variant<std::monostate, bool, int64_t, ModelError>;

// These texts repeat the evaluator's messages word for word; a change there has to be made here
// too.
constexpr const char* kBoolOperands = "graph row boolean operators require boolean or null operands";
constexpr const char* kNumericOperands = "graph row numeric operators require numeric or null operands";
// Just the beginning of the message: the model adds the two kinds, for example ": Bool < Int".
constexpr const char* kNotOrderable = "graph row ordering comparison is not supported for these values";

struct RandomExpr {
  // The tree for the evaluator and the closure that computes its expected outcome are built side
  // by side from the same draws.
  B bound;
  std::function<MV()> model;
};

class Generator {
 public:
  // Keeps a reference to the scalars, so the vector has to outlive the generator.
  Generator(uint32_t seed, const std::vector<MV>& scalars) : rng_(seed), scalars_(scalars) {}

  RandomExpr make(int depth) {
    // At depth 0 the draw is limited to the three leaf forms, which ends the recursion. Above
    // that, leaves can still be drawn, so trees grow unevenly.
    const int form = depth <= 0 ? pick(0, 2) : pick(0, 10);
    switch (form) {
      case 0: {
        // Small literals keep Add away from overflow, which the model does not handle. The deepest
        // tree here has 32 leaves, so a sum stays within 64 either way.
        const int64_t v = pick(-2, 2);
        return {lit(v), [v] { return MV(v); }};
      }
      case 1: {
        const int which = pick(0, 2);
        if (which == 0) return {null(), [] { return MV(); }};
        const bool b = which == 1;
        return {lit_bool(b), [b] { return MV(b); }};
      }
      case 2: {
        const uint64_t i = pick(0, static_cast<int>(scalars_.size()) - 1);
        // Copied so that the closure holds the value itself. The row in the test must hold the
        // same value under the same index.
        const MV v = scalars_[i];
        return {slot(i, K::Scalar), [v] { return v; }};
      }
      case 3:
      case 4: {
        const bool is_or = form == 3;
        // The operands are drawn in separate statements, which fixes the order of draws; as
        // arguments of one call their order would be unspecified.
        RandomExpr l = make(depth - 1);
        RandomExpr r = make(depth - 1);
        // Both sides go in as closures, because the right one must not run when the left one
        // settles the result.
        return {bin(std::move(l.bound), is_or ? Op::Or : Op::And, std::move(r.bound)),
                [is_or, lm = l.model, rm = r.model] { return logical(is_or, lm, rm); }};
      }
      case 5: {
        RandomExpr e = make(depth - 1);
        // Errors and null pass through unchanged, and an int is an error.
        return {un(GraphUnaryOp::Not, std::move(e.bound)), [m = e.model] {
                  const MV v = m();
                  if (std::holds_alternative<ModelError>(v) || std::holds_alternative<std::monostate>(v)) return v;
                  if (!std::holds_alternative<bool>(v)) return MV(ModelError{kBoolOperands});
                  return MV(!std::get<bool>(v));
                }};
      }
      case 6:
      case 7:
      case 8: {
        const Op op = form == 6 ? Op::Eq : (form == 7 ? Op::Lt : Op::Add);
        RandomExpr l = make(depth - 1);
        RandomExpr r = make(depth - 1);
        // The left side runs here and the right one inside binary, so a left error returns before
        // the right side is touched.
        return {bin(std::move(l.bound), op, std::move(r.bound)),
                [op, lm = l.model, rm = r.model] { return binary(op, lm(), rm); }};
      }
      case 9: {
        RandomExpr e = make(depth - 1);
        return {is_null(std::move(e.bound)), [m = e.model] {
                  const MV v = m();
                  if (std::holds_alternative<ModelError>(v)) return v;
                  return MV(std::holds_alternative<std::monostate>(v));
                }};
      }
      default: {
        // A second draw splits the last form evenly between coalesce and a searched CASE with one
        // branch.
        if (pick(0, 1) == 0) {
          RandomExpr a = make(depth - 1);
          RandomExpr b = make(depth - 1);
          return {call(F::Coalesce, {std::move(a.bound), std::move(b.bound)}), [am = a.model, bm = b.model] {
                    for (const auto* m : {&am, &bm}) {
                      const MV v = (*m)();
                      // An error is not null, so it is returned like a value and the second
                      // argument does not run.
                      if (!std::holds_alternative<std::monostate>(v)) return v;
                    }
                    return MV();
                  }};
        }
        RandomExpr w = make(depth - 1);
        RandomExpr t = make(depth - 1);
        RandomExpr e = make(depth - 1);
        return {case_of(std::nullopt, {{std::move(w.bound), std::move(t.bound)}}, std::move(e.bound)),
                [wm = w.model, tm = t.model, em = e.model] {
                  const MV c = wm();
                  if (std::holds_alternative<ModelError>(c)) return c;
                  // A null condition takes ELSE, while an int condition is an error. Of the two
                  // result closures, the one chosen is the one that runs.
                  if (std::holds_alternative<std::monostate>(c)) return em();
                  if (!std::holds_alternative<bool>(c)) return MV(ModelError{kBoolOperands});
                  return std::get<bool>(c) ? tm() : em();
                }};
      }
    }
  }

 private:
  // Both bounds are included.
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // is_or doubles as the deciding value: true settles OR, false settles AND. For null OR true, the
  // left does not settle, the right equals is_or, and the result is true. For null AND true, the
  // right does not settle, and the null on the left makes the result null.
  static MV logical(bool is_or, const std::function<MV()>& lm, const std::function<MV()>& rm) {
    const MV l = lm();
    if (std::holds_alternative<ModelError>(l)) return l;
    if (std::holds_alternative<bool>(l) && std::get<bool>(l) == is_or) return l;
    // Comes before rm() is called, since a left operand of the wrong kind is reported without
    // evaluating the right one.
    if (!std::holds_alternative<bool>(l) && !std::holds_alternative<std::monostate>(l)) return ModelError{kBoolOperands};
    const MV r = rm();
    if (std::holds_alternative<ModelError>(r)) return r;
    if (!std::holds_alternative<bool>(r) && !std::holds_alternative<std::monostate>(r)) return ModelError{kBoolOperands};
    const bool left_null = std::holds_alternative<std::monostate>(l);
    // The left side did not settle the result, so with a null on the right it stays unknown.
    if (std::holds_alternative<std::monostate>(r)) return MV();
    const bool rv = std::get<bool>(r);
    if (rv == is_or) return rv;
    return left_null ? MV() : MV(rv);
  }

  // Both sides are evaluated before any kind is checked, so true + (an error) gives the error and
  // not the complaint about true.
  static MV binary(Op op, const MV& l, const std::function<MV()>& rm) {
    if (std::holds_alternative<ModelError>(l)) return l;
    const MV r = rm();
    if (std::holds_alternative<ModelError>(r)) return r;
    const bool ln = std::holds_alternative<std::monostate>(l);
    const bool rn = std::holds_alternative<std::monostate>(r);
    if (op == Op::Add) {
      // Add looks at the left operand first, null before kind, and then at the right. So null +
      // true is null, but true + null is an error.
      if (ln) return MV();
      if (!std::holds_alternative<int64_t>(l)) return ModelError{kNumericOperands};
      if (rn) return MV();
      if (!std::holds_alternative<int64_t>(r)) return ModelError{kNumericOperands};
      return std::get<int64_t>(l) + std::get<int64_t>(r);
    }
    if (ln || rn) return MV();
    // Bool against Int: Eq simply says false, while Lt refuses and names the kinds in operand
    // order.
    if (l.index() != r.index()) {
      if (op == Op::Eq) return false;
      auto kind = [](const MV& v) { return std::holds_alternative<bool>(v) ? "Bool" : "Int"; };
      return ModelError{std::string(kNotOrderable) + ": " + kind(l) + " < " + kind(r)};
    }
    if (op == Op::Eq) return l == r;
    // false sorts before true, so that is the one pair of booleans for which Lt holds.
    if (std::holds_alternative<bool>(l)) return !std::get<bool>(l) && std::get<bool>(r);
    return std::get<int64_t>(l) < std::get<int64_t>(r);
  }

  std::mt19937 rng_;
  const std::vector<MV>& scalars_;
};

// Has to produce the same text as outcome() does for null, booleans, ints and errors, or equal
// results would be reported as different.
std::string model_outcome(const MV& v) {
  if (const auto* e = std::get_if<ModelError>(&v)) return e->message;
  if (std::holds_alternative<std::monostate>(v)) return "null";
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  return "Int " + std::to_string(std::get<int64_t>(v));
}

TEST(BoundEval, RandomExpressionsMatchTheInterpreter) {
  // The same three values, in the same order, go into the row below; the shared index is the sole
  // link between model and evaluator.
  const std::vector<MV> scalars = {MV(int64_t{1}), MV(true), MV()};
  GraphBindingRow row;
  row.scalar_slots.push_back(bound(V::int64(1)));
  row.scalar_slots.push_back(bound(V::boolean(true)));
  row.scalar_slots.push_back(null_slot<V>());
  Generator gen(20261229, scalars);
  for (int i = 0; i < 4000; ++i) {
    // Depths cycle from 1 to 5, so small trees come up as often as large ones.
    RandomExpr e = gen.make(1 + i % 5);
    // On a mismatch the tree is printed, so the case can be rebuilt by hand.
    ASSERT_EQ(outcome(eval_graph_expr(e.bound, row)), model_outcome(e.model())) << graph_debug_text(e.bound);
  }
}

// The WHERE test reads operands in place for the common forms; whatever the
// tree, it must answer as the evaluator's value would: Bool its value, Null
// false, anything else or an error the same message.
std::string where_reference(const B& e, const GraphBindingRow& row) {
  // An error from the full evaluation comes first; after that, null and the kind of the value are
  // sorted out.
  const Result<V> v = eval_graph_expr(e, row);
  if (!v) return v.error().message();
  if (v->is_null()) return "false";
  if (v->kind() != RowValueKind::Bool) return "graph row WHERE expressions must evaluate to a boolean or null";
  return v->as_bool() ? "true" : "false";
}

// Uses the same strings as where_reference, so the two can be compared directly.
std::string where_outcome(const B& e, const GraphBindingRow& row) {
  const Result<bool> r = eval_where_predicate(e, row);
  if (!r) return r.error().message();
  return *r ? "true" : "false";
}

TEST(BoundEval, WherePredicateAgreesWithTheEvaluator) {
  GraphBindingRow row = fixture_row();
  // Node 0 gains a property of every kind the operands tell apart.
  GraphNodeValue& n = *row.node_slots.side(0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  n.props->emplace("f", GraphValue::float64(2.0));
  // Negative zero equals 0.0 as a number but has other bits, so a bytewise comparison would show
  // up as a difference.
  n.props->emplace("nz", GraphValue::float64(-0.0));
  n.props->emplace("nan", GraphValue::float64(nan));
  n.props->emplace("inf", GraphValue::float64(inf));
  // 2^63 is one above the largest int64; a comparison that cast it to a signed value would see a
  // negative number.
  n.props->emplace("u", GraphValue::uint64(uint64_t{1} << 63));
  n.props->emplace("u30", GraphValue::uint64(30));  // equal to, and ordered among, the Int literals
  n.props->emplace("b", GraphValue::boolean(true));
  n.props->emplace("bytes", GraphValue::bytes(Bytes{1, 2}));
  n.props->emplace("id", GraphValue::node_id(10));
  n.props->emplace("nul", GraphValue::null());
  // A string that looks like the number 30, held against age and the numeric literals.
  n.props->emplace("s2", GraphValue::string("30"));
  std::mt19937 rng(1229);
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const char* keys[] = {"age", "name", "tags", "f", "nz", "nan", "inf", "u", "u30", "b", "bytes", "id", "nul", "s2",
                        "nope"};
  auto leaf = [&]() -> B {
    switch (pick(0, 11)) {
      case 0: return null();
      case 1: return lit_bool(pick(0, 1) == 1);
      case 2: return lit(pick(-1, 31));
      case 3: return B::Float{pick(0, 1) ? 30.0 : (pick(0, 1) ? nan : -0.0)};
      case 4: return B::String{pick(0, 1) ? "ann" : "30"};
      case 5: return B::UInt{30};
      case 6: return slot(pick(0, 2), K::Scalar);
      // Nodes 0 to 4 cover loaded, Null, Unbound, bare and loaded without a map, so many of these
      // reads give null or an error. The last case of the switch reads node 0 alone, to bring in
      // more real values.
      case 7: return prop(pick(0, 4), K::Node, keys[pick(0, 14)]);
      // Edge 0 has no map and gives an error; edge 1 gives Float 2.5.
      case 8: return prop(pick(0, 1), K::Edge, "w");
      // Both kinds are refused for property reads, with different messages, so the WHERE test has
      // to report the right one.
      case 9: return prop(0, pick(0, 1) ? K::Path : K::Scalar, "x");
      case 10: return B::NodeField{SlotRef{0, K::Node}, GraphNodeField::Id};
      default: return prop(0, K::Node, keys[pick(0, 14)]);
    }
  };
  // A std::function, because the lambda calls itself by this name.
  std::function<B(int)> make = [&](int depth) -> B {
    if (depth == 0) return leaf();
    const Op comparisons[] = {Op::Eq, Op::Neq, Op::Lt, Op::Le, Op::Gt, Op::Ge};
    switch (pick(0, 8)) {
      case 0:
      case 1: return bin(make(depth - 1), pick(0, 1) ? Op::And : Op::Or, make(depth - 1));
      case 2: return un(GraphUnaryOp::Not, make(depth - 1));
      case 3:
      case 4: return bin(make(depth - 1), comparisons[pick(0, 5)], make(depth - 1));
      case 5: {
        B::List items;
        // Zero to three items, one in five of them a plain null. Leaves may be literals or slot
        // reads, so both ways of handling an IN list come up.
        for (int i = pick(0, 3); i > 0; --i) items.items.push_back(pick(0, 4) ? leaf() : null());
        return bin(make(depth - 1), Op::In, std::move(items));
      }
      case 6: return pick(0, 1) ? is_null(make(depth - 1)) : is_not_null(make(depth - 1));
      case 7: return bin(make(depth - 1), Op::Add, make(depth - 1));
      default: return leaf();
    }
  };
  std::map<std::string, int> seen;
  for (int i = 0; i < 20000; ++i) {
    // Depths cycle from 1 to 4.
    const B e = make(1 + i % 4);
    const std::string expected = where_reference(e, row);
    ASSERT_EQ(where_outcome(e, row), expected) << graph_debug_text(e);
    // Counts the trees per outcome text; the checks after the loop read the counts for true and
    // false.
    ++seen[expected];
  }
  // The trees reach each outcome, not only errors.
  EXPECT_GT(seen["true"], 1000);
  // Two evaluators that fail on nearly every tree would also agree. These minimums, out of 20000
  // trees, make sure that real answers were compared.
  EXPECT_GT(seen["false"], 1000);
}

}  // namespace bound_eval_test
}  // namespace velstrand::query
