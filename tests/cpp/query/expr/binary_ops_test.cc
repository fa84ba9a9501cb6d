/*
 * Pins the results and exact error messages of the binary and unary operators on row values. Most
 * tests are tables: each case is applied, its result or error is flattened to text by outcome, and
 * that text is compared with the expected one. Together the tables fix null handling, the order in
 * which operands are checked, exact comparison across number types, and which type an arithmetic
 * result takes. The last test covers the lazy form of AND and OR, where the right operand is a
 * callable that must not run once the left side has settled the outcome.
 */
#include "query/expr/binary_ops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/expr/row_value_outcome.h"

namespace velstrand::query {
namespace binary_ops_test {

using V = RowValue;
using Op = GraphBinaryOp;

V list(std::vector<V> items) { return V::list(std::move(items)); }
V str(std::string s) { return V::string(std::move(s)); }
V map1(std::string k, V v) {
  V::Map m;
  m.emplace(std::move(k), std::move(v));
  return V::map(std::move(m));
}
V path(std::vector<NodeId> nodes, std::vector<EdgeId> edges) {
  RowPathValue p;
  p.node_ids = std::move(nodes);
  p.edge_ids = std::move(edges);
  return V::path(std::move(p));
}

// Gives one string for success and failure alike: a numeric result carries its type, as in "Int
// -2" or "Float 2", and an error gives its message. A case can therefore tell Int 2 from UInt 2.
std::string outcome(const Result<V>& r) { return row_value_test_util::row_value_outcome(r); }

struct Case {
  const char* what;
  Op op;
  V left;
  V right;
  const char* expected;
};

constexpr int64_t kMaxInt = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxUInt = std::numeric_limits<uint64_t>::max();
// One above kMaxInt and the magnitude of kMinInt: as an unsigned value it does not fit int64_t,
// but its negation does.
constexpr uint64_t k2p63 = uint64_t{1} << 63;
// The point past which double no longer holds each integer: 2^53 + 1 is the first it has to round.
const int64_t k2p53 = int64_t{1} << 53;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

void run(const std::vector<Case>& cases) {
  // The left side is a std::string, so the comparison is by content, not by pointer; what names
  // the failing case.
  for (const Case& c : cases) EXPECT_EQ(outcome(apply_binary_operator(c.op, c.left, c.right)), c.expected) << c.what;
}

// Three-valued logic: null means unknown, so null OR true is true and null AND false is false,
// while null OR false and null AND true stay null. Operand types are checked as well, so a string
// beside null is an error, not null.
TEST(BinaryOps, Logic) {
  const char* kBad = "graph row boolean operators require boolean or null operands";
  run({
      {"or: null, true", Op::Or, V::null(), V::boolean(true), "true"},
      {"or: false, false", Op::Or, V::boolean(false), V::boolean(false), "false"},
      {"or: null, false", Op::Or, V::null(), V::boolean(false), "null"},
      {"or: false, null", Op::Or, V::boolean(false), V::null(), "null"},
      {"and: true, true", Op::And, V::boolean(true), V::boolean(true), "true"},
      {"and: null, true", Op::And, V::null(), V::boolean(true), "null"},
      {"and: true, false", Op::And, V::boolean(true), V::boolean(false), "false"},
      {"and: null, false", Op::And, V::null(), V::boolean(false), "false"},
      {"and: int left", Op::And, V::int64(1), V::boolean(true), kBad},
      {"or: string right", Op::Or, V::null(), str("x"), kBad},
  });
}

// Numbers compare by exact value whatever their types. Converting 2^53 + 1 to double would round
// it to 2^53 and make the two look equal, and converting -1 to uint64_t would make it larger than
// 0u. A null operand settles the result before the finiteness check, so null = NaN is null, but
// NaN inside a list is still an error.
TEST(BinaryOps, ComparisonsAndEquality) {
  const char* kNonFinite = "graph row non-finite floats are not valid in comparison contexts";
  const char* kNotOrderable = "graph row list and map values are not orderable";
  // Equality between unlike kinds is false, whereas ordering them is an error. A list or map on
  // either side gives its own message, ahead of the one for paths. Nulls inside lists do match
  // each other, though null = null at the top level is null. Nodes are equal by id alone, so a
  // loaded node 7 equals a bare node 7. Strings order by unsigned bytes: 0xc3 is above 'z' (0x7a).
  run({
      {"1 = 1.0", Op::Eq, V::int64(1), V::float64(1.0), "true"},
      {"1 = 1u", Op::Eq, V::int64(1), V::uint64(1), "true"},
      {"2^53+1 = 2^53 float", Op::Eq, V::int64(k2p53 + 1), V::float64(9007199254740992.0), "false"},
      {"0.0 = -0.0", Op::Eq, V::float64(0.0), V::float64(-0.0), "true"},
      {"NaN = NaN", Op::Eq, V::float64(kNaN), V::float64(kNaN), kNonFinite},
      {"NaN <> 1", Op::Neq, V::float64(kNaN), V::int64(1), kNonFinite},
      {"1 < inf", Op::Lt, V::int64(1), V::float64(kInf), kNonFinite},
      {"null = NaN", Op::Eq, V::null(), V::float64(kNaN), "null"},
      {"NaN inside a list", Op::Eq, list({V::float64(kNaN)}), list({V::float64(kNaN)}), kNonFinite},
      {"1 = text", Op::Eq, V::int64(1), str("1"), "false"},
      {"1 <> text", Op::Neq, V::int64(1), str("1"), "true"},
      {"1 < text", Op::Lt, V::int64(1), str("1"),
       "graph row ordering comparison is not supported for these values: Int < String"},
      {"text >= bytes", Op::Ge, str("a"), V::bytes({'a'}),
       "graph row ordering comparison is not supported for these values: String >= Bytes"},
      {"nodes", Op::Le, V::node(1), V::node(2),
       "graph row ordering comparison is not supported for these values: Node <= Node"},
      {"lists", Op::Lt, list({}), list({}), kNotOrderable},
      {"map against path", Op::Ge, map1("a", V::int64(1)), path({1}, {}), kNotOrderable},
      {"paths", Op::Le, path({1}, {}), path({1}, {}), "graph row path values support equality but not arbitrary comparison"},
      {"[1, null] = [1, null]", Op::Eq, list({V::int64(1), V::null()}), list({V::int64(1), V::null()}), "true"},
      {"[1] = [1, 2]", Op::Eq, list({V::int64(1)}), list({V::int64(1), V::int64(2)}), "false"},
      {"{a: 1} = {a: 1.0}", Op::Eq, map1("a", V::int64(1)), map1("a", V::float64(1.0)), "true"},
      {"{a: 1} = {b: 1}", Op::Eq, map1("a", V::int64(1)), map1("b", V::int64(1)), "false"},
      {"nodes by id", Op::Eq, V::node(NodeEntry{7, GraphNodeValue{.key = "k"}}), V::node(7), "true"},
      {"node against edge", Op::Eq, V::node(7), V::edge(7), "false"},
      {"paths by ids", Op::Eq, path({1, 2}, {3}), path({1, 2}, {4}), "false"},
      {"null = null", Op::Eq, V::null(), V::null(), "null"},
      {"exact order", Op::Lt, V::float64(9007199254740992.0), V::int64(k2p53 + 1), "true"},
      {"i64 max < u64 max", Op::Lt, V::int64(kMaxInt), V::uint64(kMaxUInt), "true"},
      {"-1 < 0u", Op::Lt, V::int64(-1), V::uint64(0), "true"},
      {"1 <= 1.0", Op::Le, V::int64(1), V::float64(1.0), "true"},
      {"false < true", Op::Lt, V::boolean(false), V::boolean(true), "true"},
      {"strings by bytes", Op::Gt, str("\xc3\xa9"), str("z"), "true"},
      {"shorter first", Op::Ge, str("ab"), str("abc"), "false"},
      {"bytes", Op::Lt, V::bytes({1}), V::bytes({1, 0}), "true"},
  });
}

// A match wins over a null anywhere in the list; without a match, a null element turns false into
// null. A null on either side gives null before the right side is required to be a list, so null
// IN 5 is null but 2 IN 5 is an error.
TEST(BinaryOps, Membership) {
  // Elements are compared in order and the scan ends at the first match, so a NaN after the match
  // raises no error, while a NaN met before one does.
  run({
      {"2 in [1, null]", Op::In, V::int64(2), list({V::int64(1), V::null()}), "null"},
      {"2 in [2, null]", Op::In, V::int64(2), list({V::null(), V::float64(2.0)}), "true"},
      {"2 in []", Op::In, V::int64(2), list({}), "false"},
      {"null in 5", Op::In, V::null(), V::int64(5), "null"},
      {"2 in null", Op::In, V::int64(2), V::null(), "null"},
      {"2 in 5", Op::In, V::int64(2), V::int64(5), "graph row IN requires a list right-hand operand"},
      {"NaN element", Op::In, V::int64(2), list({V::float64(kNaN)}),
       "graph row non-finite floats are not valid in comparison contexts"},
      {"found before NaN", Op::In, V::int64(2), list({V::uint64(2), V::float64(kNaN)}), "true"},
      {"lists in lists", Op::In, list({V::int64(1)}), list({list({V::float64(1.0)})}), "true"},
  });
}

// The left operand is checked first: null + text is null at once, but text + null is an error.
// Division gives a Float even for 6 / 3, and negative zero counts as a zero divisor. An integer
// that enters float arithmetic must convert exactly, so 2^53 + 1 is refused rather than rounded.
TEST(BinaryOps, Arithmetic) {
  const char* kOperands = "graph row numeric operators require numeric or null operands";
  // Two unsigned operands give UInt unless the result is negative, when it becomes Int if it fits:
  // 0u - 2^63u is exactly kMinInt, and one more overflows. Signed and unsigned mixed give Int
  // where the result fits and UInt above that: -1 + 1u is Int 0, 2^63u + 0 stays UInt. The bounds
  // apply to the final result, so (2^63 - 1) - (2^64 - 1) = -2^63 is accepted.
  run({
      {"null + text", Op::Add, V::null(), str("x"), "null"},
      {"text + null", Op::Add, str("x"), V::null(), kOperands},
      {"1 + text", Op::Add, V::int64(1), str("x"), kOperands},
      {"1 + null", Op::Add, V::int64(1), V::null(), "null"},
      {"NaN + 1", Op::Add, V::float64(kNaN), V::int64(1), "graph row numeric expression must be finite"},
      {"7 / 2", Op::Div, V::int64(7), V::int64(2), "Float 3.5"},
      {"6 / 3", Op::Div, V::int64(6), V::uint64(3), "Float 2"},
      {"1 / 0", Op::Div, V::int64(1), V::int64(0), "graph row division by zero"},
      {"1 / 0.0", Op::Div, V::int64(1), V::float64(0.0), "graph row division by zero"},
      {"1 / -0.0", Op::Div, V::int64(1), V::float64(-0.0), "graph row division by zero"},
      {"2^53+1 / 1", Op::Div, V::int64(k2p53 + 1), V::int64(1),
       "graph row float arithmetic input cannot represent integer value exactly as float"},
      {"u64 max / 1", Op::Div, V::uint64(kMaxUInt), V::int64(1),
       "graph row float arithmetic input cannot represent unsigned integer value exactly as float"},
      {"huge / tiny", Op::Div, V::float64(1e308), V::float64(1e-308), "graph row division result must be finite"},
      {"max + 1", Op::Add, V::int64(kMaxInt), V::int64(1), "graph row integer addition overflowed"},
      {"min - 1", Op::Sub, V::int64(kMinInt), V::int64(1), "graph row integer subtraction overflowed"},
      {"min * -1", Op::Mul, V::int64(kMinInt), V::int64(-1), "graph row integer multiplication overflowed"},
      {"3u - 5u", Op::Sub, V::uint64(3), V::uint64(5), "Int -2"},
      {"0u - 2^63u", Op::Sub, V::uint64(0), V::uint64(k2p63), "Int -9223372036854775808"},
      {"0u - (2^63+1)u", Op::Sub, V::uint64(0), V::uint64(k2p63 + 1), "graph row integer integer arithmetic overflowed"},
      {"5u - 3u", Op::Sub, V::uint64(5), V::uint64(3), "UInt 2"},
      {"u64 max + 1u", Op::Add, V::uint64(kMaxUInt), V::uint64(1), "graph row integer addition overflowed"},
      {"2^32u * 2^32u", Op::Mul, V::uint64(uint64_t{1} << 32), V::uint64(uint64_t{1} << 32),
       "graph row integer multiplication overflowed"},
      {"2^63u + 0", Op::Add, V::uint64(k2p63), V::int64(0), "UInt 9223372036854775808"},
      {"-1 + 1u", Op::Add, V::int64(-1), V::uint64(1), "Int 0"},
      {"-1 * 2^63u", Op::Mul, V::int64(-1), V::uint64(k2p63), "Int -9223372036854775808"},
      {"-2 * 2^63u", Op::Mul, V::int64(-2), V::uint64(k2p63), "graph row integer integer arithmetic overflowed"},
      {"max - u64 max", Op::Sub, V::int64(kMaxInt), V::uint64(kMaxUInt), "Int -9223372036854775808"},
      {"1 + 0.5", Op::Add, V::int64(1), V::float64(0.5), "Float 1.5"},
      {"2^53+1 + 0.5", Op::Add, V::int64(k2p53 + 1), V::float64(0.5),
       "graph row float arithmetic input cannot represent integer value exactly as float"},
      {"float overflow", Op::Mul, V::float64(1e308), V::int64(10), "graph row arithmetic result must be finite"},
      {"3 * 4", Op::Mul, V::int64(3), V::int64(-4), "Int -12"},
  });
}

TEST(BinaryOps, StringPredicates) {
  const char* kBad = "graph row string predicates require string or null operands";
  // A null on the left gives null even against an integer, so the right operand's type goes
  // unchecked there. Bytes do not count as a string, and an empty prefix matches.
  run({
      {"starts with empty", Op::StartsWith, str("abc"), str(""), "true"},
      {"starts with", Op::StartsWith, str("abc"), str("ab"), "true"},
      {"ends with", Op::EndsWith, str("abc"), str("ab"), "false"},
      {"contains", Op::Contains, str("abc"), str("bc"), "true"},
      {"contains null", Op::Contains, str("abc"), V::null(), "null"},
      {"null left", Op::StartsWith, V::null(), V::int64(1), "null"},
      {"int left", Op::Contains, V::int64(1), str("1"), kBad},
      {"bytes right", Op::EndsWith, str("a"), V::bytes({'a'}), kBad},
  });
}

TEST(BinaryOps, NumericComparisonAndDeepEquality) {
  // Three outcomes are kept apart: a sign for two numbers, an empty optional when one side is not
  // a number, and an error for NaN. Truncating 1.5 to an integer would report 1 and 1.5 as equal
  // instead of -1.
  EXPECT_EQ(*compare_numeric_values(V::uint64(1), V::float64(1.5)).value(), -1);
  EXPECT_FALSE(compare_numeric_values(V::uint64(1), str("a")).value().has_value());
  EXPECT_FALSE(compare_numeric_values(V::float64(kNaN), V::int64(1)));
  // Equality walks stop at the nesting cap with an error.
  V a = V::int64(1);
  V b = V::int64(1);
  // The <= wraps the integers kMaxRequestNesting + 1 times, one list deeper than the cap. Two
  // separate but equal values are built, so the walk finds no difference that would let it stop
  // early.
  for (size_t i = 0; i <= kMaxRequestNesting; ++i) {
    V::List la, lb;
    la.push_back(std::move(a));
    lb.push_back(std::move(b));
    a = V::list(std::move(la));
    b = V::list(std::move(lb));
  }
  EXPECT_EQ(values_equal(a, b).error().message(), "graph row value nests deeper than 64 levels");
  // Taking off the outer list leaves nesting exactly at the cap, which is still accepted.
  EXPECT_TRUE(values_equal(a.as_list()[0], b.as_list()[0]).value());
}

TEST(UnaryOps, NotAndNeg) {
  struct Case {
    const char* what;
    GraphUnaryOp op;
    V operand;
    const char* expected;
  };
  // Negating an unsigned value gives an Int, even for 0u. 2^63u becomes kMinInt, while 2^63 + 1
  // has no int64_t negation. Negating kMinInt overflows too, since 2^63 is one above kMaxInt. As
  // with the binary operators, null passes through and infinity is an error.
  const Case cases[] = {
      {"not null", GraphUnaryOp::Not, V::null(), "null"},
      {"not true", GraphUnaryOp::Not, V::boolean(true), "false"},
      {"not 1", GraphUnaryOp::Not, V::int64(1), "graph row boolean operators require boolean or null operands"},
      {"neg null", GraphUnaryOp::Neg, V::null(), "null"},
      {"neg 5", GraphUnaryOp::Neg, V::int64(5), "Int -5"},
      {"neg min", GraphUnaryOp::Neg, V::int64(kMinInt), "graph row integer negation overflowed"},
      {"neg 0u", GraphUnaryOp::Neg, V::uint64(0), "Int 0"},
      {"neg 2^63u", GraphUnaryOp::Neg, V::uint64(k2p63), "Int -9223372036854775808"},
      {"neg 2^63u + 1", GraphUnaryOp::Neg, V::uint64(k2p63 + 1), "graph row integer negation overflowed"},
      {"neg 0.5", GraphUnaryOp::Neg, V::float64(0.5), "Float -0.5"},
      {"neg inf", GraphUnaryOp::Neg, V::float64(kInf), "graph row numeric expression must be finite"},
      {"neg text", GraphUnaryOp::Neg, str("1"), "graph row numeric operators require numeric or null operands"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(apply_unary_operator(c.op, c.operand)), c.expected) << c.what;
}

TEST(BinaryOps, ShortCircuitsNeverEvaluateWhatTheySkip) {
  // Counts evaluations of the right operand across both kinds of callable below; each must run in
  // this scope because they hold the counter by reference.
  int calls = 0;
  auto right = [&](V v) {
    // The value is captured by copy because the returned callable outlives the parameter v.
    return [&calls, v]() -> Result<V> {
      ++calls;
      return v;
    };
  };
  // Returns an error as well as counting, so a wrongly evaluated right side shows up in the result
  // too.
  auto failing = [&]() -> Result<V> {
    ++calls;
    return Err(EngineError::invalid_operation("right operand evaluated"));
  };
  EXPECT_EQ(outcome(apply_logical_operator(Op::Or, V::boolean(true), failing)), "true");
  EXPECT_EQ(outcome(apply_logical_operator(Op::And, V::boolean(false), failing)), "false");
  // A left operand of the wrong type is refused before the right side runs; like the two decided
  // cases above, it must leave the counter at 0.
  EXPECT_EQ(outcome(apply_logical_operator(Op::And, V::int64(1), failing)),
            "graph row boolean operators require boolean or null operands");
  EXPECT_EQ(calls, 0);
  // Null does not settle either operator, nor does false for OR or true for AND, so the right side
  // has to run and can still change the answer.
  EXPECT_EQ(outcome(apply_logical_operator(Op::Or, V::null(), right(V::boolean(true)))), "true");
  EXPECT_EQ(outcome(apply_logical_operator(Op::Or, V::boolean(false), right(V::null()))), "null");
  EXPECT_EQ(outcome(apply_logical_operator(Op::And, V::null(), right(V::boolean(false)))), "false");
  EXPECT_EQ(outcome(apply_logical_operator(Op::And, V::boolean(true), right(V::null()))), "null");
  // An error from the right side is passed on unchanged.
  EXPECT_EQ(outcome(apply_logical_operator(Op::And, V::boolean(true), failing)), "right operand evaluated");
  // Four calls through right and one through failing; a second evaluation of the same operand
  // would push the count past 5.
  EXPECT_EQ(calls, 5);
}

}  // namespace binary_ops_test
}  // namespace velstrand::query
