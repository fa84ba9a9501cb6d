// The mutation row evaluator over a row whose aliases a small fake access
// answers: the rules it shares with the read evaluator hold, and its own
// (aliases the statement does not bind are Null, elements compare by id,
// alias functions and its refusal texts) differ where they should.
#include "gql/session/gql_row_eval.h"

#include <gtest/gtest.h>

#include <map>

#include "gql/syntax/gql_parser.h"
#include "gql_eval_test_util.h"
#include "query/expr/gql_bridge.h"

namespace gql_row_eval_test {

using namespace velstrand;
using namespace velstrand::gql;
using namespace gql_eval_test_util;
using query::GraphEdgeValue;
using query::GraphNodeValue;

// Fields not set here, such as weight and the validity times, stay empty and read back as null.
// The cases for validFrom(n) rely on that.
GqlValue node(NodeId id, const char* name) {
  GraphNodeValue n;
  n.id = id;
  n.labels = std::vector<std::string>{"P"};
  n.props.emplace();
  n.props->emplace("name", query::GraphValue::string(name));
  return GqlValue::node(std::move(n));
}

// n and m are nodes, n2 a second view of n's id with other fields, e an
// edge from n to m, s a scalar; everything else is unbound.
class FakeRow final : public GqlRowAccess {
 public:
  // n and n2 share id 1 but have different names, so n = n2 is true only if nodes are compared by
  // id. The ids inside e match those of n and m, and endpoint_id must keep giving the same two.
  FakeRow() {
    values_.emplace("n", node(1, "Ann"));
    values_.emplace("n2", node(1, "Other"));
    values_.emplace("m", node(2, "Bob"));
    GraphEdgeValue e;
    e.id = 7;
    e.from = 1;
    e.to = 2;
    e.label = "KNOWS";
    values_.emplace("e", GqlValue::edge(e));
    values_.emplace("s", GqlValue::int64(5));
  }

  Result<GqlValue> alias_value(std::string_view alias) const override {
    // The lookup takes a string_view without making a string, which works because the map is
    // declared with std::less<>.
    const auto it = values_.find(alias);
    return it == values_.end() ? GqlValue::null() : it->second;
  }
  // Only nodes have properties in this row. The scalar s is bound, yet s.x is null just as x.name
  // is for an unbound x.
  Result<GqlValue> alias_property(std::string_view alias, std::string_view key) const override {
    const auto it = values_.find(alias);
    if (it == values_.end()) return GqlValue::null();
    if (const auto* n = std::get_if<query::GraphBox<GraphNodeValue>>(&it->second.v)) {
      return query::gql_node_property(**n, key, {});
    }
    return GqlValue::null();
  }
  Result<GqlValue> endpoint_id(std::string_view alias, GqlEndpoint endpoint) const override {
    // Anything but the edge has no endpoints. id(startNode(n)) therefore passes a null on to id
    // and gives null instead of an error.
    if (alias != "e") return GqlValue::null();
    return GqlValue::uint64(endpoint == GqlEndpoint::Start ? 1 : 2);
  }
  Result<GqlValue> alias_function(std::string_view lowered, std::string_view alias) const override {
    const auto it = values_.find(alias);
    if (it == values_.end()) return GqlValue::null();
    if (const auto* n = std::get_if<query::GraphBox<GraphNodeValue>>(&it->second.v)) {
      if (lowered == "labels") return GqlValue::list({GqlValue::string("P")});
      // A name that is no metadata field falls through to the null at the end. The refusal
      // expected for foo(n) must then come from the evaluator, not from this fake.
      if (const auto field = gql_metadata_field_from_name(lowered)) return node_metadata_value(**n, *field);
    }
    if (const auto* e = std::get_if<query::GraphBox<GraphEdgeValue>>(&it->second.v)) {
      if (const auto field = gql_metadata_field_from_name(lowered)) return edge_metadata_value(**e, *field);
    }
    return GqlValue::null();
  }

 private:
  std::map<std::string, GqlValue, std::less<>> values_;
};

std::string eval(std::string_view text) {
  const FakeRow row;
  GqlParamMap params;
  // The one parameter supplied; $p and $missing are left out so that touching them gives an error.
  params.emplace("five", PropValue::int64(5));
  const Result<GqlValue> r = eval_row_scalar_expr(parse_expr(text), params, row);
  if (!r) {
    if (r.error().is(EngineErrorKind::GqlSemantic) &&
        r.error().semantic_code() == GqlSemanticCode::InvalidPropertyAccess) {
      // Property access errors get their own tag so that the table can tell them from other
      // semantic errors. Subtracting the prefix length makes the offset count from the start of
      // the expression, so (1).x reports 0.
      return fmt::format("sem5: {} @{}", r.error().message(), r.error().span().offset - kPrefix.size());
    }
    return error_text(r.error());
  }
  return value_text(*r);
}

TEST(GqlRowEval, ExpressionsOverAMutationRow) {
  struct Case {
    const char* expr;
    const char* expected;
  };
  // Several cases show what is not evaluated. "true OR 1" stops at true, while "false OR 1"
  // reaches the 1 and refuses it at offset 9. coalesce returns 2 before $missing is read, and
  // labels(n, 1/0) ignores its second argument. A list goes from left to right, so $missing is
  // reported and 1/0 is not. Null follows three-valued logic: 1 IN [2, NULL] is null but 1 IN [1,
  // NULL] is true, and CASE NULL WHEN NULL takes the ELSE. An element on the left of IN gives null
  // for a right side that is no list, where a number gives an error.
  const Case cases[] = {
      {"$p", "param p GqlParamValue: missing parameter '$p' @0"},
      {"[1, $missing, 1/0]", "param missing GqlParamValue: missing parameter '$missing' @4"},
      {"{a: 1, a: 2}", "{a: 2}"},
      {"{b: 1, a: $five}", "{a: 5, b: 1}"},
      {"NULL.x", "null"},
      {"{a: 1}.b", "null"},
      {"(1).x", "sem5: property access requires a map or bound alias @0"},
      {"n.name", "'Ann'"},
      {"x.name", "null"},
      {"x", "null"},
      {"s", "5"},
      {"s.x", "null"},
      {"true OR 1", "true"},
      {"false OR 1", "sem: boolean operators require boolean or null operands @9"},
      {"NULL AND false", "false"},
      {"NULL OR true", "true"},
      {"NULL AND true", "null"},
      {"n IS NULL", "false"},
      {"[] IS NULL", "false"},
      {"x IS NULL", "true"},
      {"CASE NULL WHEN NULL THEN 1 ELSE 2 END", "2"},
      {"CASE WHEN false THEN 1 END", "null"},
      {"CASE n WHEN n2 THEN 'same id' END", "'same id'"},
      {"-n", "sem: unary scalar expression requires scalar or null input @1"},
      {"n + 1", "sem: scalar operator requires scalar, list, map, or null operands @0"},
      {"n = m", "false"},
      {"n = n2", "true"},
      {"n < m", "null"},
      {"n IN 5", "null"},
      {"n IN [m, n2]", "true"},
      {"1 IN 5", "op: graph row IN requires a list right-hand operand"},
      {"1 IN [2, NULL]", "null"},
      {"1 IN [1, NULL]", "true"},
      {"count(n)", "sem: aggregate functions are not supported in mutation RETURN @0"},
      {"EXISTS { MATCH (a) RETURN a }", "sem: GQL mutation RETURN does not support subquery expressions @0"},
      {"TOFLOAT(1)", "1f"},
      {"toFloat(1)", "1f"},
      {"coalesce(NULL, 2, $missing)", "2"},
      {"coalesce(n, 1)", "sem: function 'coalesce' expects scalar, list, map, or null input @9"},
      {"size(e)", "sem: function 'size' expects scalar, list, map, or null input @5"},
      {"substring('abc')", "sem: function 'substring' expects two or three arguments @0"},
      {"coalesce()", "sem: function 'coalesce' expects at least one argument @0"},
      {"id(startNode(e))", "1u"},
      {"id(endNode(e))", "2u"},
      {"id(startNode(n))", "null"},
      {"id(n)", "1u"},
      {"weight(e)", "null"},
      {"validFrom(n)", "null"},
      {"labels(n, 1/0)", "['P']"},
      {"foo(1)", "sem: function 'foo' expects a bound alias argument @0"},
      {"foo(n)", "sem: unsupported GQL scalar function @0"},
  };
  for (const Case& c : cases) EXPECT_EQ(eval(c.expr), c.expected) << c.expr;
}

TEST(GqlRowEval, FunctionArgumentsAndMetadata) {
  const FakeRow row;
  const GqlParamMap params;
  // The function name serves the error text only: the argument comes back as Ann, not in capitals,
  // because nothing applies upper to it.
  EXPECT_EQ(eval_row_function_argument(parse_expr("n.name"), "upper", params, row).value().as_string(), "Ann");
  // A whole node is refused as an argument, although a property of a node is accepted.
  EXPECT_EQ(eval_row_function_argument(parse_expr("m"), "upper", params, row).error().message(),
            "function 'upper' expects scalar, list, map, or null input");

  // The operand has two layers, a Result around an optional bool. An empty optional is the unknown
  // truth value and prints as null, which keeps it apart from false and from an error.
  auto truth = [&](std::string_view text) {
    const auto r = eval_boolean_operand(parse_expr(text), params, row);
    return r ? (*r ? (**r ? "true" : "false") : "null") : r.error().message();
  };
  // x is unbound, so x.a is null and comparing null with 1 is unknown, not false.
  EXPECT_EQ(truth("x.a = 1"), "null");
  EXPECT_EQ(truth("n.name STARTS WITH 'A'"), "true");
  EXPECT_EQ(truth("n.name"), "boolean operators require boolean or null operands");

  // With only key and weight set, the checks show that an id left unset reads as null and not as
  // 0.
  GraphNodeValue n;
  n.key = "k";
  n.weight = 0.5f;
  EXPECT_EQ(value_text(node_metadata_value(n, GqlMetadataField::ElementKey)), "'k'");
  EXPECT_EQ(value_text(node_metadata_value(n, GqlMetadataField::Weight)), "0.5f");
  EXPECT_EQ(value_text(node_metadata_value(n, GqlMetadataField::Id)), "null");
  EXPECT_EQ(value_text(node_metadata_value(n, GqlMetadataField::ValidTo)), "null");
  GraphEdgeValue e;
  // The largest end time must come out as a plain number. It is not turned into null as if the
  // edge had no end set.
  e.valid_to = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(value_text(edge_metadata_value(e, GqlMetadataField::ValidTo)), "9223372036854775807");
  EXPECT_EQ(value_text(edge_metadata_value(e, GqlMetadataField::ElementKey)), "null");
}

}  // namespace gql_row_eval_test
