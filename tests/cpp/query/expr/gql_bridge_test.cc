/*
 * Checks how GQL values are compared, combined, converted and read from nodes. Small builders
 * create each GqlValue by variant index, and the tests read results back by the same indices, so a
 * reordering of the variant would break both ends. Comparison yields a GqlValue directly, with
 * null for an unknown answer. The binary operators instead return a result holding an optional,
 * which separates an error, an operand pair left to the caller and a computed value.
 */
#include "query/expr/gql_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velstrand::query {
namespace gql_bridge_test {

// Raw operator codes, passed unchanged to the bridge, so they have to agree with the numbering it
// uses. A code it does not know, such as 99 below, is reported as an error.
constexpr uint8_t kAdd = 2, kDiv = 5, kEq = 6, kNeq = 7, kLt = 8, kGe = 11, kIn = 12, kContains = 15;

template <size_t I, typename... Args>
GqlValue gql(Args&&... args) {
  GqlValue g;
  g.v.emplace<I>(std::forward<Args>(args)...);
  return g;
}
// A default-constructed GqlValue holds alternative 0, which text() prints as "null".
GqlValue null() { return {}; }
GqlValue boolean(bool b) { return gql<1>(b); }
GqlValue i64(int64_t v) { return gql<2>(v); }
GqlValue u64(uint64_t v) { return gql<3>(v); }
GqlValue f64(double v) { return gql<4>(v); }
GqlValue str(std::string s) { return gql<5>(std::move(s)); }
GqlValue list(GqlValue::List l) { return gql<7>(std::move(l)); }
GqlValue node(std::optional<NodeId> id) {
  GraphNodeValue n;
  n.id = id;
  return gql<9>(std::move(n));
}

// "null", "true", "false" or the variant index of another value.
std::string text(const GqlValue& g) {
  // Values other than null and bools show only their index, so a comparison that wrongly returned
  // an integer would fail as "variant 2" instead of throwing from std::get.
  if (g.v.index() == 0) return "null";
  if (g.v.index() == 1) return std::get<1>(g.v) ? "true" : "false";
  return "variant " + std::to_string(g.v.index());
}

TEST(GqlBridge, ComparisonIsGqlNative) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    uint8_t op;
    GqlValue left, right;
    const char* expected;
  };
  // The numeric rows use values that a plain cast would get wrong. Converting 2^53 + 1 to double
  // rounds it to 2^53 and would report equality; converting the unsigned 2^63 to int64 gives a
  // negative number, which would rank below the int64 maximum. For membership, 1 in [null, 2] is
  // null, since the null might have matched, while 1 in [2] is a plain false.
  const Case cases[] = {
      {"bools do not order", kLt, boolean(true), boolean(false), "null"},
      {"NaN equals nothing", kEq, f64(nan), f64(nan), "false"},
      {"NaN does not order", kLt, f64(nan), i64(1), "null"},
      {"numbers by exact value", kEq, i64(3), f64(3.0), "true"},
      {"uint above int", kGe, u64(uint64_t{1} << 63), i64(std::numeric_limits<int64_t>::max()), "true"},
      {"2^53 + 1 is not the float 2^53", kEq, i64((int64_t{1} << 53) + 1), f64(9007199254740992.0), "false"},
      {"strings by bytes", kLt, str("ab"), str("b"), "true"},
      {"shorter string first", kLt, str("a"), str("ab"), "true"},
      {"string against a number", kLt, str("a"), i64(1), "null"},
      {"null", kEq, null(), null(), "null"},
      {"nodes by id", kEq, node(4), node(4), "true"},
      {"nodes without ids", kEq, node(std::nullopt), node(std::nullopt), "true"},
      {"nodes of different ids", kNeq, node(4), node(5), "true"},
      {"in a non-list", kIn, i64(1), i64(1), "null"},
      {"in a list", kIn, i64(1), list({str("x"), f64(1.0)}), "true"},
      {"in a list with a null", kIn, i64(1), list({null(), i64(2)}), "null"},
      {"not in a list", kIn, i64(1), list({i64(2)}), "false"},
      {"node in a list", kIn, node(4), list({node(3), node(4)}), "true"},
      {"lists pairwise", kEq, list({i64(1), str("a")}), list({f64(1.0), str("a")}), "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(text(eval_comparison(c.op, c.left, c.right)), c.expected) << c.what;
}

TEST(GqlBridge, BinaryOperatorsThroughTheGraphRowOperators) {
  // The graph-row Lt orders bools where the GQL-native comparison does not.
  const auto lt = eval_binary_expr(kLt, boolean(false), boolean(true)).value();
  // The outer value() has already ruled out an error; this checks that the optional is filled
  // before it is dereferenced.
  ASSERT_TRUE(lt);
  EXPECT_EQ(text(*lt), "true");
  const auto sum = eval_binary_expr(kAdd, i64(2), u64(3)).value();
  ASSERT_TRUE(sum);
  // Mixed int64 and uint64 operands give a signed integer here, alternative 2.
  EXPECT_EQ(std::get<2>(sum->v), 5);
  // Dividing two integers gives a double, so 1 / 4 is 0.25 and is not truncated to 0.
  const auto quotient = eval_binary_expr(kDiv, i64(1), i64(4)).value();
  EXPECT_EQ(std::get<4>(quotient->v), 0.25);
  // Checks only that the result is a bool, not which one.
  EXPECT_EQ(eval_binary_expr(kContains, str("abc"), str("b")).value().value().v.index(), 1u);
  // Errors of the operator come through unchanged.
  EXPECT_EQ(eval_binary_expr(kAdd, i64(std::numeric_limits<int64_t>::max()), i64(1)).error().message(),
            "graph row integer addition overflowed");
  EXPECT_EQ(eval_binary_expr(kDiv, i64(1), i64(0)).error().message(), "graph row division by zero");
  EXPECT_EQ(eval_binary_expr(99, i64(1), i64(0)).error().message(), "unknown GQL binary operator code 99");
  // An element on either side, or inside a list, is left to the caller.
  EXPECT_FALSE(eval_binary_expr(kEq, node(1), i64(1)).value());
  // EXPECT_FALSE tests for an empty optional, not a false answer: an optional holding a GQL false
  // would still count as true. The node sits inside the list here, so looking at the top-level
  // operands alone would miss it.
  EXPECT_FALSE(eval_binary_expr(kIn, i64(1), list({node(1)})).value());
}

TEST(GqlBridge, Conversions) {
  GqlValue::Map m;
  m.emplace("a", i64(1));
  m.emplace("b", list({str("x"), null()}));
  const GqlValue map = gql<8>(std::move(m));
  const std::optional<RowValue> row = gql_value_to_row_value(map).value();
  ASSERT_TRUE(row);
  const GqlValue back = row_value_to_gql_value(*row, SourceSpan{}).value();
  // The map contains a null, so this equality treats null as equal to null, unlike kEq above,
  // which answers null.
  EXPECT_TRUE(gql_values_equal(map, back));
  const SourceSpan span{3, 1, 4, 1};
  // The node follows an ordinary integer inside a list, so the conversion has to check elements
  // and fail as a whole rather than return a partial list.
  const auto element = row_value_to_gql_value(RowValue::list({RowValue::int64(1), RowValue::node(5)}), span);
  ASSERT_FALSE(element);
  EXPECT_TRUE(element.error().is(EngineErrorKind::GqlSemantic));
  EXPECT_EQ(element.error().message(), "scalar expression produced a graph element value");
  // Past the nesting cap: an error, not a deep recursion; equality walks
  // any depth.
  GqlValue deep = i64(1);
  // Starts from a scalar and wraps it kMaxRequestNesting + 1 times, which is one list level more
  // than the cap. Moving the value into each new list avoids copying the whole chain on every
  // pass.
  for (size_t i = 0; i < kMaxRequestNesting + 1; ++i) deep = list({std::move(deep)});
  EXPECT_EQ(gql_value_to_row_value(deep).error().message(), value_nesting_error().message());
  EXPECT_TRUE(gql_values_equal(deep, deep));
  // One level deeper than deep, so the two differ only at the bottom, where the integer 1 meets a
  // list. The last check builds a separate list around the same content, so equality has to come
  // from structure rather than identity.
  const GqlValue deeper = list({deep});
  EXPECT_FALSE(gql_values_equal(deep, deeper));
  EXPECT_TRUE(gql_values_equal(deeper, list({deep})));
}

TEST(GqlBridge, NodeProperty) {
  // The three lookups cover a key that is present, a key absent from loaded props, and a node
  // whose props were never set. Both kinds of absence give null and not an error. The props have
  // to be created with emplace() before anything is inserted through them.
  GraphNodeValue loaded;
  loaded.props.emplace();
  loaded.props->emplace("age", GraphValue::int64(30));
  EXPECT_EQ(std::get<2>(gql_node_property(loaded, "age", {}).value().v), 30);
  EXPECT_EQ(text(gql_node_property(loaded, "nope", {}).value()), "null");
  EXPECT_EQ(text(gql_node_property(GraphNodeValue{}, "age", {}).value()), "null");
}

}  // namespace gql_bridge_test
}  // namespace velstrand::query
