// The GQL expression evaluator as text: each case is an expression, parsed
// as a RETURN item and evaluated against one fixed row, and the expected
// outcome written out (a value, an unresolved alias, or the error with the
// offset of its span inside the expression). Skipped operands are written
// as 1/0, $missing or an alias the row does not carry, which would fail if
// evaluated.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "gql/syntax/gql_deep_stack.h"
#include "gql/lower/read/gql_eval.h"
#include "gql/syntax/gql_parse.h"
#include "gql_eval_test_util.h"
#include "testing/small_stack_child.h"

namespace gql_eval_test {

using namespace velstrand;
using namespace velstrand::gql;
using query::GraphEdgeValue;
using query::GraphNodeValue;
using query::GraphPathValue;
using namespace gql_eval_test_util;

// An error is rendered first, then an unresolved alias, then a value. An unresolved alias is a
// successful result, not an error: `m` gives "unresolved m Node", while the unbound `x` gives a
// "sem:" error text.
std::string outcome_text(const Result<GqlEvalOutcome>& r) {
  if (!r) return error_text(r.error());
  if (const auto* u = std::get_if<GqlUnresolvedAlias>(&*r)) {
    return fmt::format("unresolved {} {}", u->name, gql_alias_kind_text(u->kind));
  }
  return value_text(std::get<GqlValue>(*r));
}

// Sets nothing but the id and one label, so two calls with the same arguments build nodes that
// compare equal, and a test can change a single field to see whether equality notices it.
GraphNodeValue node(NodeId id, std::string label) {
  GraphNodeValue n;
  n.id = id;
  n.labels = std::vector<std::string>{std::move(label)};
  return n;
}

// The endpoints, label and weight of the edge are not set here; the fixture supplies them as
// separate edge field columns.
GraphEdgeValue edge(EdgeId id) {
  GraphEdgeValue e;
  e.id = id;
  return e;
}

GqlAliasBinding alias(std::string name, GraphBindingKind kind) { return {std::move(name), {}, true, kind}; }

// n and n2 are the same node id with different labels; m is a node alias
// the row does not carry; r an edge with its endpoint and label columns.
struct Fixture {
  // Maps a column key to an index into row. An index at or past the end of row means the column is
  // absent, which the evaluator treats like a missing value and not as an error.
  GqlColumnMap columns;
  std::vector<GqlValue> row;
  GqlAliasBindings aliases;
  GqlParamMap params;

  void column(GqlColumnKey key, GqlValue value) {
    // The index is taken before the push, so it is the slot the value is about to fill: the first
    // column gets 0 with an empty row. Pushing first would shift all the indices by one.
    columns.emplace(std::move(key), row.size());
    row.push_back(std::move(value));
  }

  Fixture() {
    using K = GqlColumnKey;
    column({K::NodeAlias{"n"}}, GqlValue::node(node(1, "Person")));
    // Shares id 1 with n but not the label, so `n = n2` being false shows that equality looks past
    // the id.
    column({K::NodeAlias{"n2"}}, GqlValue::node(node(1, "Other")));
    column({K::NodeProperty{"n", "name"}}, GqlValue::string("Ann"));
    // Stored unsigned, which is why `id(n)` is expected as "1u" and not "1".
    column({K::NodeField{"n", GraphNodeField::Id}}, GqlValue::uint64(1));
    column({K::NodeField{"n", GraphNodeField::Labels}}, GqlValue::list({GqlValue::string("Person")}));
    column({K::EdgeAlias{"r"}}, GqlValue::edge(edge(7)));
    // These two columns answer `id(startNode(r))` with 1u and `id(endNode(r))` with 2u; the edge
    // value above carries no endpoints of its own.
    column({K::EdgeField{"r", GraphEdgeField::From}}, GqlValue::uint64(1));
    column({K::EdgeField{"r", GraphEdgeField::To}}, GqlValue::uint64(2));
    column({K::EdgeField{"r", GraphEdgeField::Label}}, GqlValue::string("KNOWS"));
    column({K::EdgeField{"r", GraphEdgeField::Weight}}, GqlValue::float64(0.5));
    // The row has ten values, at indices 0 to 9, so 99 exercises the bounds check: `m.name` must
    // give null although its key is in the map.
    columns.emplace(K{K::NodeProperty{"m", "name"}}, 99);  // past the row: absent
    // m, p and s are bound here but have no alias column, so they evaluate to "unresolved". The
    // name x is left out on purpose of the tables, where it stands for an unknown alias. Only the
    // first pair is spelled out, as it fixes the element type for the braced ones.
    for (auto [name, kind] : {std::pair{"n", GraphBindingKind::Node}, {"n2", GraphBindingKind::Node},
                              {"m", GraphBindingKind::Node}, {"r", GraphBindingKind::Edge},
                              {"p", GraphBindingKind::Path}, {"s", GraphBindingKind::Scalar}}) {
      aliases.emplace(name, alias(name, kind));
    }
    params.emplace("five", PropValue::int64(5));
    params.emplace("list", PropValue::array({PropValue::int64(1), PropValue::null()}));
    // Given in the order b, a and expected back as `{a: 1u, b: 'x'}`, so the printed order is by
    // key and not by insertion.
    params.emplace("map", PropValue::map({{"b", PropValue::string("x")}, {"a", PropValue::uint64(1)}}));
    // 2^63 is one more than the largest int64 and is exactly the magnitude of the smallest.
    // Negating it therefore just fits, negating u63p1 does not, and negating imin overflows the
    // other way.
    params.emplace("u63", PropValue::uint64(uint64_t{1} << 63));
    params.emplace("u63p1", PropValue::uint64((uint64_t{1} << 63) + 1));
    params.emplace("imin", PropValue::int64(std::numeric_limits<int64_t>::min()));
    params.emplace("nan", PropValue::float64(std::numeric_limits<double>::quiet_NaN()));
    params.emplace("inf", PropValue::float64(std::numeric_limits<double>::infinity()));
  }

  // Built afresh for each evaluation, so a test that alters the row after construction, as the
  // empty row test does, gets the altered row.
  GqlEvalContext context() const { return {columns, row, aliases, params}; }

  // The parsed tree is a temporary that lives until the end of the full expression, so the outcome
  // is turned into text before the tree is destroyed.
  std::string eval(std::string_view text) const { return outcome_text(eval_gql_expr(parse_expr(text), context())); }
};

struct Case {
  const char* expr;
  const char* expected;
};

void run_table(const Fixture& f, std::initializer_list<Case> cases) {
  // EXPECT_EQ lets the table run on after a mismatch, and the expression is appended to the
  // message because the source line is the same for all cases.
  for (const Case& c : cases) EXPECT_EQ(f.eval(c.expr), c.expected) << c.expr;
}

// Pins the difference between a bound alias with no value and an unknown one: `m IS NULL` is false
// and `m.name` is null, but `x` and `x.a` are errors. With duplicate map keys the last one wins,
// yet the earlier value is still evaluated, so `{a: 1/0, a: 2}` fails.
TEST(GqlEval, LiteralsParametersAliasesAndProperties) {
  const Fixture f;
  run_table(f, {
      {"1", "1"},
      {"2.5", "2.5f"},
      {"'a'", "'a'"},
      {"null", "null"},
      {"$five", "5"},
      {"$list", "[1, null]"},
      {"$map", "{a: 1u, b: 'x'}"},
      {"1 + $missing", "param missing GqlParamValue: missing parameter '$missing' @4"},
      {"n", "node(1)"},
      {"m", "unresolved m Node"},
      {"p", "unresolved p Path"},
      {"s", "unresolved s Scalar"},
      {"x", "sem: unknown alias during GQL expression evaluation @0"},
      {"n.name", "'Ann'"},
      {"n.age", "null"},
      {"m.name", "null"},
      {"p.x", "null"},
      {"s.x", "null"},
      {"x.a", "sem: unknown alias during GQL expression evaluation @0"},
      {"{a: 1}.a", "1"},
      {"{a: 1}.b", "null"},
      {"null.a", "null"},
      {"'text'.a", "sem: property access requires a map or bound alias @0"},
      {"[1].a", "sem: property access requires a map or bound alias @0"},
      {"n.name.first", "sem: property access requires a map or bound alias @0"},
      {"(n).name", "'Ann'"},
      {"[1, m]", "sem: alias 'm' (Node) cannot be used as an implicit scalar value @4"},
      {"[]", "[]"},
      {"{b: 1, a: 2, b: 3}", "{a: 2, b: 3}"},
      {"{a: 1/0, a: 2}", "op: graph row division by zero"},
      {"m IS NULL", "false"},
      {"m IS NOT NULL", "true"},
      {"n.age IS NULL", "true"},
      {"x IS NULL", "sem: unknown alias during GQL expression evaluation @0"},
      {"count(x)", "sem: aggregate functions require projection pipeline evaluation @0"},
      {"count(*)", "sem: aggregate functions require projection pipeline evaluation @0"},
      {"EXISTS { MATCH (a) RETURN a }", "sem: EXISTS subqueries require native pipeline evaluation @0"},
  });
}

TEST(GqlEval, EmptyRowLeavesEveryColumnAbsent) {
  Fixture f;
  // The column map keeps its indices, which now all lie past the end of the row. `n` thus turns
  // from node(1) into an unresolved alias, and `-n` changes its error to the one `-m` gives with
  // the full row.
  f.row.clear();
  run_table(f, {
      {"n.name", "null"},
      {"n", "unresolved n Node"},
      {"-n", "sem: alias 'n' (Node) cannot be used as an implicit scalar value @1"},
      {"id(n)", "null"},
  });
}

// The operand's state picks the error: n has a node value and is refused as a non-scalar, while m
// has none and is refused as an alias. Errors from the operator itself, such as overflow, start
// with "op:" and carry no offset.
TEST(GqlEval, UnaryOperators) {
  const Fixture f;
  run_table(f, {
      {"-$u63", "-9223372036854775808"},
      {"-$u63p1", "op: graph row integer negation overflowed"},
      {"-$imin", "op: graph row integer negation overflowed"},
      {"-0.0", "-0f"},
      {"-$nan", "op: graph row numeric expression must be finite"},
      {"-$inf", "op: graph row numeric expression must be finite"},
      {"NOT 'a'", "op: graph row boolean operators require boolean or null operands"},
      {"-true", "op: graph row numeric operators require numeric or null operands"},
      {"NOT null", "null"},
      {"NOT false", "true"},
      {"-n", "sem: unary expression requires scalar or null input @1"},
      {"NOT [n]", "sem: unary expression requires scalar or null input @4"},
      {"-m", "sem: alias 'm' (Node) cannot be used as an implicit scalar value @1"},
  });
}

// Only a deciding left operand skips the right one: false for AND, true for OR. Null does not
// decide, so `null AND (1/0 = 1)` reaches the division and fails, and `null AND false` is false.
// The error points at the offending operand: in `true AND 1` that is offset 9, the length of "true
// AND ".
TEST(GqlEval, ThreeValuedLogicShortCircuits) {
  const Fixture f;
  run_table(f, {
      {"false AND (1/0 = 1)", "false"},
      {"true OR (1/0 = 1)", "true"},
      {"false AND m", "false"},
      {"true OR $missing", "true"},
      {"null AND (1/0 = 1)", "op: graph row division by zero"},
      {"null AND false", "false"},
      {"null AND true", "null"},
      {"true AND null", "null"},
      {"null OR true", "true"},
      {"null OR false", "null"},
      {"false OR false", "false"},
      {"true AND true", "true"},
      {"1 AND true", "sem: boolean operators require boolean or null operands @0"},
      {"true AND 1", "sem: boolean operators require boolean or null operands @9"},
      {"true AND m", "sem: alias 'm' (Node) cannot be used as an implicit scalar value @9"},
      {"null OR 'a'", "sem: boolean operators require boolean or null operands @8"},
  });
}

// Null handling depends on the side: `null + 'a'` is null because a null left operand settles the
// result, but `'a' + null` fails on the type of the left. Integer division gives a float, so 7 / 2
// is 3.5. A node operand is reported at the start of the whole expression, so `1 + n` says @0 and
// not @4.
TEST(GqlEval, ArithmeticAndStringOperators) {
  const Fixture f;
  run_table(f, {
      {"'a' + 'b'", "op: graph row numeric operators require numeric or null operands"},
      {"7 / 2", "3.5f"},
      {"1 + 2.5", "3.5f"},
      {"null + 'a'", "null"},
      {"'a' + null", "op: graph row numeric operators require numeric or null operands"},
      {"9223372036854775807 + 1", "op: graph row integer addition overflowed"},
      {"1 / 0", "op: graph row division by zero"},
      {"$u63 - 1", "9223372036854775807"},
      {"n + 1", "sem: scalar operator requires scalar, list, map, or null operands @0"},
      {"1 + n", "sem: scalar operator requires scalar, list, map, or null operands @0"},
      {"null + [n]", "sem: scalar operator requires scalar, list, map, or null operands @0"},
      {"'ab' STARTS WITH 'a'", "true"},
      {"'ab' ENDS WITH 'a'", "false"},
      {"'héllo' CONTAINS 'él'", "true"},
      {"'ab' CONTAINS null", "null"},
      {"1 STARTS WITH 'a'", "op: graph row string predicates require string or null operands"},
  });
}

// Scalars and graph elements follow different rules. `1 = 1.0` is true, but once a list holds an
// element its members compare strictly, so `[n, 1] = [n, 1.0]` is false. `n IN 1` is null where `1
// IN 1` is an error. IN gives null when nothing matches and the list has a null: `3 IN [1, null]`
// is null, `3 IN [1, 2]` is false.
TEST(GqlEval, Comparisons) {
  const Fixture f;
  run_table(f, {
      {"1 = 1.0", "true"},
      {"[1, null] = [1, null]", "true"},
      {"null = null", "null"},
      {"1 <> 2", "true"},
      {"true < false", "false"},
      {"'a' < 'ab'", "true"},
      {"$u63 > 9223372036854775807", "true"},
      {"1 < 'a'", "op: graph row ordering comparison is not supported for these values"},
      {"$nan = $nan", "op: graph row non-finite floats are not valid in comparison contexts"},
      {"2 IN [1, 2]", "true"},
      {"3 IN [1, null]", "null"},
      {"3 IN $list", "null"},
      {"null IN [1]", "null"},
      {"3 IN [1, 2]", "false"},
      {"1 IN 1", "op: graph row IN requires a list right-hand operand"},
      {"n = n", "true"},
      {"n = n2", "false"},
      {"n <> n2", "true"},
      {"n < n", "null"},
      {"n = 1", "false"},
      {"n = null", "null"},
      {"[n] = [n]", "true"},
      {"[n, 1] = [n, 1.0]", "false"},
      {"n IN [n2, null]", "null"},
      {"n IN [n2, n]", "true"},
      {"n IN [n2]", "false"},
      {"n IN 1", "null"},
      {"r = r", "true"},
      {"r = n", "false"},
      {"m = n", "sem: alias 'm' (Node) cannot be used as an implicit scalar value @0"},
  });
}

// A WHEN matches only if its comparison is true, so `CASE null WHEN null` falls to ELSE because
// null = null is null. In the `CASE 2` case the first THEN is passed over and the second WHEN
// matches, so neither 1/0 nor $missing is evaluated. The chosen branch is handed on as it is,
// which is how `THEN m` can end as an unresolved alias.
TEST(GqlEval, CaseTakesOneBranch) {
  const Fixture f;
  run_table(f, {
      {"CASE null WHEN null THEN 1 ELSE 2 END", "2"},
      {"CASE WHEN 1 THEN 2 END", "sem: boolean operators require boolean or null operands @10"},
      {"CASE WHEN false THEN 1 END", "null"},
      {"CASE WHEN null THEN 1 ELSE 2 END", "2"},
      {"CASE 2 WHEN 1 THEN 1/0 WHEN 2 THEN 'two' WHEN 1/0 THEN 3 ELSE $missing END", "'two'"},
      {"CASE 1 WHEN 1.0 THEN 'one' END", "'one'"},
      {"CASE WHEN true THEN m END", "unresolved m Node"},
      {"CASE WHEN false THEN m ELSE n.name END", "'Ann'"},
      {"CASE n WHEN n2 THEN 1 WHEN n THEN 2 END", "2"},
      {"CASE m WHEN 1 THEN 2 END", "sem: alias 'm' (Node) cannot be used as an implicit scalar value @5"},
      {"CASE 1 WHEN 'a' THEN 2 ELSE 3 END", "3"},
      {"CASE $nan WHEN 1 THEN 2 END", "op: graph row non-finite floats are not valid in comparison contexts"},
  });
}

// The argument count is checked before any argument is evaluated: `abs(1, 1/0)` reports the count
// and not the division. Function names match in any case, but messages repeat the spelling used,
// as with 'ABS'. String lengths and positions count characters and not bytes: 'héllo' has size 5
// though é takes two bytes in UTF-8.
TEST(GqlEval, ScalarFunctions) {
  const Fixture f;
  run_table(f, {
      {"COALESCE(null, 1, 1/0)", "1"},
      {"coalesce(null, null)", "null"},
      {"coalesce()", "sem: function 'coalesce' expects at least one argument @0"},
      {"coalesce(null, n)", "sem: scalar function expects scalar, list, map, or null input @15"},
      {"coalesce(m, 1)", "sem: alias 'm' (Node) cannot be used as an implicit scalar value @9"},
      {"coalesce(null, $nan)", "op: graph row scalar function result must be finite"},
      {"SUBSTRING('abc', 1)", "'bc'"},
      {"substring('abc', 0, 1)", "'a'"},
      {"substring('héllo', 1, 3)", "'éll'"},
      {"substring('abc')", "sem: function 'substring' expects two or three arguments @0"},
      {"ABS(1, 2)", "sem: function 'ABS' expects exactly one argument @0"},
      {"abs(1, 1/0)", "sem: function 'abs' expects exactly one argument @0"},
      {"abs(-3)", "3"},
      {"abs($nan)", "op: graph row numeric expression must be finite"},
      {"toString(true)", "'true'"},
      {"toString(0.1)", "'0.1'"},
      {"toInteger('12')", "12"},
      {"toFloat(2)", "2f"},
      {"upper('straße')", "'STRASSE'"},
      {"lower('ÀB')", "'àb'"},
      {"size('héllo')", "5u"},
      {"size([1, 2])", "2u"},
      {"size(null)", "null"},
      {"head([1, 2])", "1"},
      {"last([])", "null"},
      {"trim('  a ')", "'a'"},
      {"size(n)", "sem: scalar function expects scalar, list, map, or null input @5"},
      {"size(m)", "sem: alias 'm' (Node) cannot be used as an implicit scalar value @5"},
  });
}

// A field that belongs to the other element kind is either null, as in `type(n)` and `labels(r)`,
// or an error, as in `elementKey(r)` and `validFrom(n)`. The foo cases pin the order of checks:
// argument count, then whether the argument is an alias, then whether that alias is known, and the
// function name last.
TEST(GqlEval, MetadataAndEndpointCalls) {
  const Fixture f;
  run_table(f, {
      {"id(n)", "1u"},
      {"labels(n)", "['Person']"},
      {"type(r)", "'KNOWS'"},
      {"weight(r)", "0.5f"},
      {"createdAt(n)", "null"},
      {"type(n)", "null"},
      {"labels(r)", "null"},
      {"ID(ENDNODE(r))", "2u"},
      {"id(startNode(r))", "1u"},
      {"id(startNode(n))", "sem: startNode()/endNode() inside id() expects an edge alias @0"},
      {"id(endNode(x))", "sem: startNode()/endNode() inside id() expects an edge alias @0"},
      {"foo(1, 2)", "sem: GQL scalar functions expect one argument @0"},
      {"foo(1)", "sem: GQL scalar functions expect a bound alias argument @0"},
      {"foo(n)", "sem: unsupported GQL scalar function @0"},
      {"foo(x)", "sem: unknown alias during GQL function evaluation @0"},
      {"elementKey(r)", "sem: metadata function target does not support this metadata field @0"},
      {"validFrom(n)", "sem: metadata function target does not support this metadata field @0"},
      {"weight(p)", "sem: metadata function target does not support this metadata field @0"},
      {"id(s)", "sem: metadata function target does not support this metadata field @0"},
  });
}

TEST(GqlEval, BooleanOperandsAndElementComparison) {
  const Fixture f;
  // The result has two layers: the outer one holds an error, the inner one is empty for null.
  // Hence `*r` asks whether there is a truth value and `**r` reads it.
  auto truth = [&](std::string_view text) -> std::string {
    auto r = eval_boolean_operand(parse_expr(text), f.context());
    if (!r) return error_text(r.error());
    return *r ? (**r ? "true" : "false") : "null";
  };
  EXPECT_EQ(truth("1 < 2"), "true");
  EXPECT_EQ(truth("n.age = 1"), "null");
  EXPECT_EQ(truth("n.name"), "sem: boolean operators require boolean or null operands @0");
  EXPECT_EQ(truth("m"), "sem: alias 'm' (Node) cannot be used as an implicit scalar value @0");

  // Elements compare field by field; nested floats by IEEE equality.
  GraphNodeValue a = node(3, "A");
  a.props.emplace();
  a.props->emplace("x", query::GraphValue::float64(std::nan("")));
  const GqlValue with_nan = GqlValue::node(a);
  // The same object stands on both sides and still compares unequal, since a NaN never equals
  // itself. A shortcut on identity would make this true.
  EXPECT_EQ(value_text(compare_element_operands(GqlBinaryOp::Eq, with_nan, with_nan)), "false");
  GraphNodeValue b = node(3, "A");
  // The weight is the only difference from the fresh node it is compared with, and it is enough to
  // make them unequal.
  b.weight = 1.0f;
  EXPECT_EQ(value_text(compare_element_operands(GqlBinaryOp::Eq, GqlValue::node(b), GqlValue::node(node(3, "A")))),
            "false");
  GraphPathValue p{{1, 2}, {5}, std::nullopt, std::nullopt};
  EXPECT_EQ(value_text(compare_element_operands(GqlBinaryOp::Eq, GqlValue::path(p), GqlValue::path(p))), "true");
  GraphPathValue q = p;
  // q differs from p in this one field, which p leaves unset, so a path with its nodes filled in
  // is not equal to the same path without them.
  q.nodes = std::vector<GraphNodeValue>{node(1, "A"), node(2, "B")};
  EXPECT_EQ(value_text(compare_element_operands(GqlBinaryOp::Eq, GqlValue::path(p), GqlValue::path(q))), "false");
  // Elements have no order, so >= is null even for operands that are equal; it does not fall back
  // on equality.
  EXPECT_EQ(value_text(compare_element_operands(GqlBinaryOp::Ge, GqlValue::path(p), GqlValue::path(p))), "null");

  // Stored properties nest up to a thousand levels; equality follows them
  // all without recursing (in a child on a small stack).
  auto deep_node = [](int64_t leaf) {
    query::GraphValue v = query::GraphValue::int64(leaf);
    // Each pass wraps the value so far in a one-item list, putting the leaf under 1000 lists.
    // Values built from leaves 1 and 2 differ only at the bottom, so the comparison has to go all
    // the way down to tell them apart.
    for (int i = 0; i < 1000; ++i) {
      query::GraphValue::List l;
      l.push_back(std::move(v));
      v = query::GraphValue::list(std::move(l));
    }
    GraphNodeValue n = node(8, "D");
    n.props.emplace();
    n.props->emplace("deep", std::move(v));
    return GqlValue::list({GqlValue::node(std::move(n))});
  };
  // Built before the child starts, so that just the comparisons and their texts run on the small
  // stack. d1 and d1_again are separate trees with equal content.
  const GqlValue d1 = deep_node(1), d1_again = deep_node(1), d2 = deep_node(2);
  EXPECT_EQ(velstrand::testing::run_in_small_stack_child([&] {
              const bool same = value_text(compare_element_operands(GqlBinaryOp::Eq, d1, d1_again)) == "true";
              const bool differ = value_text(compare_element_operands(GqlBinaryOp::Eq, d1, d2)) == "false";
              return same && differ ? 0 : 1;
            }),
            0);
}

// Random expression text over the fixture's aliases and parameters.
std::string random_expr(std::mt19937_64& rng, int depth) {
  // Includes atoms that fail by themselves, such as $missing and x, and extreme numbers such as
  // $imin and the largest int64, so that overflow and error paths turn up inside larger
  // expressions.
  static const char* const atoms[] = {"1", "-1", "0", "2.5", "'a'", "'ab'", "null", "true", "false", "$five",
                                      "$nan", "$u63", "$imin", "$list", "$map", "$missing", "n", "n2", "m", "r",
                                      "p", "s", "x", "n.name", "m.name", "[]", "{}", "9223372036854775807"};
  static const char* const binary[] = {" AND ", " OR ", " + ", " - ", " * ", " / ", " = ", " <> ", " < ",
                                       " >= ", " IN ", " STARTS WITH ", " CONTAINS "};
  static const char* const unary_calls[] = {"toString", "toInteger", "abs", "round", "upper", "size", "head",
                                            "id", "labels", "type", "weight", "elementKey", "coalesce"};
  auto sub = [&] { return random_expr(rng, depth + 1); };
  // Ends the recursion: depths 0 to 3 may still combine expressions, and from depth 4 on only
  // atoms are returned.
  if (depth > 3) return atoms[rng() % std::size(atoms)];
  switch (rng() % 9) {
    case 0:
    case 1: return atoms[rng() % std::size(atoms)];
    case 2: return "(" + sub() + binary[rng() % std::size(binary)] + sub() + ")";
    // NOT takes a whole comparison, so it stands in parentheses of its own.
    case 3: return rng() % 2 ? "(NOT (" + sub() + "))" : "-(" + sub() + ")";
    case 4: return "(" + sub() + (rng() % 2 ? " IS NULL)" : " IS NOT NULL)");
    case 5: return std::string(unary_calls[rng() % std::size(unary_calls)]) + "(" + sub() + ")";
    // Half the time there is an operand after CASE, which compares it with the WHEN value;
    // otherwise the WHEN has to be a truth value itself.
    case 6: return "CASE " + (rng() % 2 ? sub() : std::string()) + " WHEN " + sub() + " THEN " + sub() + " ELSE " +
                   sub() + " END";
    case 7: return "[" + sub() + ", " + sub() + "]";
    // The map has the key k alone, so looking up j covers the missing key, which gives null.
    default: return "{k: " + sub() + "}." + (rng() % 2 ? "k" : "j");
  }
}

// Mostly true, false or null, sometimes an error.
std::string random_truth(std::mt19937_64& rng) {
  // The final "1" is the entry that is not a truth value and brings in the errors. The others
  // settle to true, false or null on the fixture's row; `m.name = 'b'`, for one, is null because
  // m.name is absent.
  static const char* const truths[] = {"true", "false", "null", "n.name IS NULL", "m.name IS NULL",
                                       "n.name STARTS WITH 'A'", "m.name = 'b'", "$five < 2", "1 IN $list",
                                       "n = n2", "n IN [n2, null]", "1"};
  const char* first = truths[rng() % std::size(truths)];
  // Two times in three the plain text is returned; otherwise it is joined with a second one by AND
  // or OR.
  if (rng() % 3) return first;
  return std::string("(") + first + (rng() % 2 ? " AND " : " OR ") + truths[rng() % std::size(truths)] + ")";
}

// Random expressions give a value, an unresolved alias or one of the
// evaluator's error kinds, never anything else; and where both forms
// evaluate, NOT (a AND b) equals (NOT a) OR (NOT b), the three-valued way.
TEST(GqlEval, RandomExpressionsKeepToTheirOutcomes) {
  const Fixture f;
  // The fixed seed and the standard's exact definition of this generator repeat the same number
  // sequence on each run, so a failure can be reproduced.
  std::mt19937_64 rng(65);
  size_t values = 0, compared = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = random_expr(rng, 0);
    const Result<GqlEvalOutcome> r = eval_gql_expr(parse_expr(text), f.context());
    if (r) {
      ++values;
    } else {
      const EngineErrorKind kind = r.error().kind();
      EXPECT_TRUE(kind == EngineErrorKind::InvalidOperation || kind == EngineErrorKind::GqlSemantic ||
                  kind == EngineErrorKind::GqlParameter)
          << text << ": " << r.error().to_string();
    }
    const std::string a = random_truth(rng), b = random_truth(rng);
    // Both operands are wrapped in parentheses because NOT would otherwise take in a whole
    // comparison. For a = null and b = false, the left side is NOT false, so true, and the right
    // side is null OR true, also true.
    const std::string lhs = f.eval("NOT ((" + a + ") AND (" + b + "))");
    const std::string rhs = f.eval("(NOT (" + a + ")) OR (NOT (" + b + "))");
    const bool lhs_value = lhs == "true" || lhs == "false" || lhs == "null";
    const bool rhs_value = rhs == "true" || rhs == "false" || rhs == "null";
    // Error texts are left out because the two forms word them differently: with a = 1 and b =
    // true, the left form fails in AND with a "sem:" text and the right one in NOT with an "op:"
    // text.
    if (lhs_value && rhs_value) {
      EXPECT_EQ(lhs, rhs) << a << " | " << b;
      ++compared;
    }
  }
  // These floors keep the test from passing emptily, for example if nearly all random texts ended
  // in errors and the comparison above was hardly ever reached.
  EXPECT_GT(values, 300u);
  EXPECT_GT(compared, 1500u);
}

// A parsed tree near the parser's nesting cap evaluates (on the deep
// stack, as callers with deep trees run it), and a hand-built deeper one
// is refused at the cap rather than followed. The evaluations run in a
// child on a small stack, so that a stack overflow fails the test; the
// trees are built and dropped here.
TEST(GqlEval, DepthIsBoundedByTheNestingCap) {
  const Fixture f;
  std::string text;
  // Adds kGqlMaxNesting - 8 NOTs, leaving a margin below the cap. With the cap of 1024 that is
  // 1016, an even number, so the expected value is true; an odd count would make it false.
  for (size_t i = 0; i + 8 < kGqlMaxNesting; ++i) text += "NOT ";
  text += "true";
  const GqlExpr parsed = parse_expr(text);

  GqlExpr built;
  built.node = GqlExpr::Literal{GqlLiteral{true}};
  // Offsets count from the start of the statement and error texts are relative to the expression,
  // so a hand-built node needs the prefix length to be reported at @0.
  built.span.offset = kPrefix.size();
  for (size_t i = 0; i < kGqlMaxNesting + 10; ++i) {
    GqlExpr outer;
    // The tree so far moves into the new outer node, which then becomes the tree again. No copies
    // are made, and the result is 10 levels over the cap before the leaf is counted.
    outer.node = GqlExpr::Unary{GqlUnaryOp::Not, Box<GqlExpr>(std::move(built))};
    outer.span.offset = kPrefix.size();
    built = std::move(outer);
  }
  auto eval_deep = [&](const GqlExpr& e) {
    // Both trees are run with the cap as the stated depth, so the taller one relies on the
    // evaluator's own nesting check to stop it.
    return outcome_text(run_gql_walk(kGqlMaxNesting, [&] { return eval_gql_expr(e, f.context()); }));
  };
  EXPECT_EQ(velstrand::testing::run_in_small_stack_child([&] {
              // The two checks come back as one number, so a failure does not say which of them
              // was wrong.
              return eval_deep(parsed) == "true" &&
                             eval_deep(built) == "sem: GQL expression nests deeper than 1024 levels @0"
                         ? 0
                         : 1;
            }),
            0);
}

}  // namespace gql_eval_test
