/*
 * Tests the scalar functions through eval_scalar_function and, for coalesce, through a lazy form
 * that asks for arguments one at a time. Most cases are table rows run by run(), which compares
 * the outcome as text, so a value's kind, its digits and the wording of an error are all pinned.
 * The last text checks call the Unicode helpers directly, since they concern malformed bytes.
 * Null, non-finite floats and the limits of the integer types recur throughout as edge cases.
 */
#include "query/expr/scalar_functions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/expr/row_value_outcome.h"

#include "query/expr/unicode_text.h"

namespace velstrand::query {
namespace scalar_functions_test {

using V = RowValue;
using F = FunctionId;

V str(std::string s) { return V::string(std::move(s)); }
V list(std::vector<V> items) { return V::list(std::move(items)); }

std::string outcome(const Result<V>& r) { return row_value_test_util::row_value_outcome(r); }

// The arguments are already evaluated values, and expected is the text form of row_value_outcome:
// "Int 3" and "UInt 3" are therefore different results.
struct Case {
  const char* what;
  F f;
  std::vector<V> args;
  const char* expected;
};

void run(const std::vector<Case>& cases) {
  // A mismatch does not end the loop; the case's `what` is printed with it so that the row can be
  // found.
  for (const Case& c : cases) EXPECT_EQ(outcome(eval_scalar_function(c.f, c.args)), c.expected) << c.what;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// coalesce checks just the value it picks: with null, 1, node the result is 1 and the node goes
// unnoticed, but with null, node the node is refused. A NaN is found even inside a list. For head
// and last, an empty list gives null, while a node as the chosen element is refused although the
// list itself is a valid argument.
TEST(ScalarFunctions, ArityAndValueChecks) {
  run({
      {"coalesce()", F::Coalesce, {}, "graph row function coalesce expects at least one argument"},
      {"substring(x)", F::Substring, {str("x")}, "graph row function substring expects two or three arguments"},
      {"toString()", F::ToString, {}, "graph row function toString expects exactly one argument"},
      {"abs(1, 2)", F::Abs, {V::int64(1), V::int64(2)}, "graph row function abs expects exactly one argument"},
      {"element function", F::StartNode, {V::node(1)}, "graph row function startNode expects exactly one argument"},
      {"coalesce skips nulls", F::Coalesce, {V::null(), V::int64(1), V::node(3)}, "Int 1"},
      {"coalesce of nulls", F::Coalesce, {V::null(), V::null()}, "null"},
      {"coalesce of a node", F::Coalesce, {V::null(), V::node(3)},
       "graph row function coalesce expects scalar, list, map, or null input"},
      {"coalesce of a list with NaN", F::Coalesce, {list({V::float64(kNaN)})},
       "graph row scalar function result must be finite"},
      {"head of []", F::Head, {list({})}, "null"},
      {"head", F::Head, {list({V::int64(4), V::int64(5)})}, "Int 4"},
      {"last", F::Last, {list({V::int64(4), V::int64(5)})}, "Int 5"},
      {"head of a node", F::Head, {list({V::node(1)})}, "graph row function head expects scalar, list, map, or null input"},
      {"last of a text", F::Last, {str("ab")}, "graph row function last expects list or null input"},
      {"head of null", F::Head, {V::null()}, "null"},
  });
}

// Floats turn into text as plain decimals without an exponent: 1e21 becomes a 1 with 21 zeros and
// 1.5e-7 becomes 0.00000015. A whole float loses its point, so 2.0 reads as 2, and negative zero
// keeps its sign.
TEST(ScalarFunctions, Conversions) {
  // Every text that fails as an integer gives this one message, whether it has blanks, lacks
  // digits, has a point or is out of range. The value 9223372036854775808 is one more than the
  // largest int64, while the smallest, with its minus sign, is accepted.
  const char* kIntText = "graph row function to_integer expects a base-10 integer string";
  // Numbers convert only if nothing is lost. As integers, 3.0 passes, 3.5 is not rounded, and
  // 9.3e18 lies above 2^63, about 9.22e18. As floats, 2^53 passes but 2^53 + 1 falls between two
  // doubles; 2^63 is a power of two and exact, while 2^64 - 1 is not. Text is read first and then
  // checked for being finite: 1e999 and NaN fail the second step, abc and 0x10 the first, and
  // 1e-999 shrinks to 0 and is accepted.
  run({
      {"toString(2.0)", F::ToString, {V::float64(2.0)}, "String '2'"},
      {"toString(0.1)", F::ToString, {V::float64(0.1)}, "String '0.1'"},
      {"toString(-0.0)", F::ToString, {V::float64(-0.0)}, "String '-0'"},
      {"toString(1e21)", F::ToString, {V::float64(1e21)}, "String '1000000000000000000000'"},
      {"toString(1.5e-7)", F::ToString, {V::float64(1.5e-7)}, "String '0.00000015'"},
      {"toString(123.25)", F::ToString, {V::float64(-123.25)}, "String '-123.25'"},
      {"toString(true)", F::ToString, {V::boolean(true)}, "String 'true'"},
      {"toString(-5)", F::ToString, {V::int64(-5)}, "String '-5'"},
      {"toString(u64 max)", F::ToString, {V::uint64(std::numeric_limits<uint64_t>::max())}, "String '18446744073709551615'"},
      {"toString(NaN)", F::ToString, {V::float64(kNaN)}, "to_string float input must be finite"},
      {"toString([])", F::ToString, {list({})},
       "graph row function to_string expects a scalar numeric, boolean, string, or null value"},
      {"toInteger('+5')", F::ToInteger, {str("+5")}, "Int 5"},
      {"toInteger('-0')", F::ToInteger, {str("-0")}, "Int 0"},
      {"toInteger(min)", F::ToInteger, {str("-9223372036854775808")}, "Int -9223372036854775808"},
      {"toInteger(' 5')", F::ToInteger, {str(" 5")}, kIntText},
      {"toInteger('5 ')", F::ToInteger, {str("5 ")}, kIntText},
      {"toInteger('')", F::ToInteger, {str("")}, kIntText},
      {"toInteger('+')", F::ToInteger, {str("+")}, kIntText},
      {"toInteger(2^63)", F::ToInteger, {str("9223372036854775808")}, kIntText},
      {"toInteger('1.0')", F::ToInteger, {str("1.0")}, kIntText},
      {"toInteger(3.0)", F::ToInteger, {V::float64(3.0)}, "Int 3"},
      {"toInteger(-2^63 float)", F::ToInteger, {V::float64(-9223372036854775808.0)}, "Int -9223372036854775808"},
      {"toInteger(3.5)", F::ToInteger, {V::float64(3.5)}, "graph row function to_integer expects an integral float in i64 range"},
      {"toInteger(9.3e18)", F::ToInteger, {V::float64(9.3e18)}, "graph row function to_integer expects an integral float in i64 range"},
      {"toInteger(inf)", F::ToInteger, {V::float64(kInf)}, "to_integer float input must be finite"},
      {"toInteger(true)", F::ToInteger, {V::boolean(true)}, "graph row function to_integer expects numeric, string, or null input"},
      {"toInteger(2^63u)", F::ToInteger, {V::uint64(uint64_t{1} << 63)}, "graph row function to_integer cannot represent uint value as int"},
      {"toInteger(7u)", F::ToInteger, {V::uint64(7)}, "Int 7"},
      {"toFloat(2^53)", F::ToFloat, {V::int64(int64_t{1} << 53)}, "Float 9007199254740992"},
      {"toFloat(2^53+1)", F::ToFloat, {V::int64((int64_t{1} << 53) + 1)},
       "to_float integer input cannot represent integer value exactly as float"},
      {"toFloat(u64 max)", F::ToFloat, {V::uint64(std::numeric_limits<uint64_t>::max())},
       "to_float unsigned integer input cannot represent unsigned integer value exactly as float"},
      {"toFloat(2^63u)", F::ToFloat, {V::uint64(uint64_t{1} << 63)}, "Float 9.2233720368547758e+18"},
      {"toFloat('1e999')", F::ToFloat, {str("1e999")}, "to_float string result must be finite"},
      {"toFloat('-1e999')", F::ToFloat, {str("-1e999")}, "to_float string result must be finite"},
      {"toFloat('1e-999')", F::ToFloat, {str("1e-999")}, "Float 0"},
      {"toFloat('NaN')", F::ToFloat, {str("NaN")}, "to_float string result must be finite"},
      {"toFloat('-Infinity')", F::ToFloat, {str("-Infinity")}, "to_float string result must be finite"},
      {"toFloat('abc')", F::ToFloat, {str("abc")}, "graph row function to_float expects a finite float string"},
      {"toFloat(' 1')", F::ToFloat, {str(" 1")}, "graph row function to_float expects a finite float string"},
      {"toFloat('1e')", F::ToFloat, {str("1e")}, "graph row function to_float expects a finite float string"},
      {"toFloat('.')", F::ToFloat, {str(".")}, "graph row function to_float expects a finite float string"},
      {"toFloat('0x10')", F::ToFloat, {str("0x10")}, "graph row function to_float expects a finite float string"},
      {"toFloat('+.5')", F::ToFloat, {str("+.5")}, "Float 0.5"},
      {"toFloat('5.')", F::ToFloat, {str("5.")}, "Float 5"},
      {"toFloat('-2.5E+2')", F::ToFloat, {str("-2.5E+2")}, "Float -250"},
      {"toFloat('0.1')", F::ToFloat, {str("0.1")}, "Float 0.10000000000000001"},
      {"toFloat(true)", F::ToFloat, {V::boolean(true)}, "graph row function to_float expects numeric, string, or null input"},
      {"toFloat(NaN)", F::ToFloat, {V::float64(kNaN)}, "to_float float input must be finite"},
      {"toFloat(null)", F::ToFloat, {V::null()}, "null"},
  });
}

// round takes halves away from zero, so 2.5 gives 3 and -2.5 gives -3, while the nearest double
// below 2.5 gives 2. floor goes towards negative infinity, so -0.5 gives -1.
TEST(ScalarFunctions, Rounding) {
  const char* kOperands = "graph row numeric operators require numeric or null operands";
  // Integers pass through the rounding functions with their kind unchanged: 7 stays Int and 7u
  // stays UInt. abs of the smallest int64 is an error because 2^63 does not fit in an int64.
  // Neither a boolean nor a numeric text counts as a number, and null gives null.
  run({
      {"round(-2.5)", F::Round, {V::float64(-2.5)}, "Float -3"},
      {"round(2.5)", F::Round, {V::float64(2.5)}, "Float 3"},
      {"round(below 2.5)", F::Round, {V::float64(std::nextafter(2.5, 0.0))}, "Float 2"},
      {"floor(-0.5)", F::Floor, {V::float64(-0.5)}, "Float -1"},
      {"ceil(0.25)", F::Ceil, {V::float64(0.25)}, "Float 1"},
      {"floor(7)", F::Floor, {V::int64(7)}, "Int 7"},
      {"ceil(7u)", F::Ceil, {V::uint64(7)}, "UInt 7"},
      {"round(NaN)", F::Round, {V::float64(kNaN)}, "graph row numeric expression must be finite"},
      {"abs(min)", F::Abs, {V::int64(std::numeric_limits<int64_t>::min())}, "graph row integer absolute value overflowed"},
      {"abs(-3)", F::Abs, {V::int64(-3)}, "Int 3"},
      {"abs(-0.5)", F::Abs, {V::float64(-0.5)}, "Float 0.5"},
      {"abs(-inf)", F::Abs, {V::float64(-kInf)}, "graph row numeric expression must be finite"},
      {"abs(text)", F::Abs, {str("1")}, kOperands},
      {"round(true)", F::Round, {V::boolean(true)}, kOperands},
      {"floor(null)", F::Floor, {V::null()}, "null"},
  });
}

// Positions and sizes count characters, not bytes. The accented word takes six bytes but has size
// 5, and substring from 1 with length 3 returns three characters in four bytes.
TEST(ScalarFunctions, TextByCharacters) {
  // "h\u00e9llo": the accented letter is two bytes.
  const std::string hello = "h\xc3\xa9llo";
  // Null wins over bad types: substring(1, 1.0, null) is null, although neither the value nor the
  // start is valid. A length of 2^64 - 1 added to start 1 would wrap to 0, so the end has to
  // saturate for 'bc' to come out. Case mapping can change the length, as with sharp s to SS, and
  // depends on position: a capital sigma that ends a word of several letters takes the final form,
  // while one standing alone does not. The literal before "e" is split because a hex escape would
  // otherwise take the e as another digit.
  run({
      {"substring by characters", F::Substring, {str(hello), V::int64(1), V::int64(3)}, "String '\xc3\xa9ll'"},
      {"substring to the end", F::Substring, {str(hello), V::uint64(2)}, "String 'llo'"},
      {"start past the end", F::Substring, {str("abc"), V::int64(5)}, "String ''"},
      {"saturating length", F::Substring, {str("abc"), V::int64(1), V::uint64(std::numeric_limits<uint64_t>::max())}, "String 'bc'"},
      {"null length", F::Substring, {str("abc"), V::int64(1), V::null()}, "null"},
      {"null before a bad start", F::Substring, {V::int64(1), V::float64(1.0), V::null()}, "null"},
      {"not a text", F::Substring, {V::int64(1), V::int64(0)}, "graph row function substring expects a string value"},
      {"negative start", F::Substring, {str("abc"), V::int64(-1)},
       "graph row function substring start expects a non-negative integer"},
      {"float start", F::Substring, {str("abc"), V::float64(1.0)},
       "graph row function substring start expects a non-negative integer"},
      {"negative length", F::Substring, {str("abc"), V::int64(0), V::int64(-2)},
       "graph row function substring length expects a non-negative integer"},
      {"size of a text", F::Size, {str(hello)}, "UInt 5"},
      {"size of a list", F::Size, {list({V::null(), V::null()})}, "UInt 2"},
      {"size of an int", F::Size, {V::int64(5)}, "graph row function size expects string, list, map, or null input"},
      {"upper sharp s", F::Upper, {str("stra\xc3\x9f" "e")}, "String 'STRASSE'"},
      {"upper ascii", F::Upper, {str("abc-Z")}, "String 'ABC-Z'"},
      {"lower final sigma", F::Lower, {str("\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3")},
       "String '\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xcf\x83'"},
      {"lower sigma before a letter", F::Lower, {str("\xce\xa3\xce\x91")}, "String '\xcf\x83\xce\xb1'"},
      {"lower dotted capital I", F::Lower, {str("\xc4\xb0")}, "String 'i\xcc\x87'"},
      {"lower of an int", F::Lower, {V::int64(1)}, "graph row function lower expects string or null input"},
      {"trim unicode spaces", F::Trim, {str("\xe3\x80\x80 a b\t\xc2\xa0")}, "String 'a b'"},
      {"trim all space", F::Trim, {str(" \n ")}, "String ''"},
      {"trim of bytes", F::Trim, {V::bytes({' '})}, "graph row function trim expects string or null input"},
  });
  // Malformed bytes count as characters and pass through.
  EXPECT_EQ(utf8_char_count("a\xff" "b"), 3u);
  // The stray byte is kept as it is, and the valid two-byte letter after it is still mapped to
  // upper case.
  EXPECT_EQ(unicode_upper("\xff\xc3\xa9"), "\xff\xc3\x89");
  // The two bytes are the start of an unfinished three-byte sequence. Each counts as one
  // character, so starting at 1 leaves the second byte, and the length 5 is cut to what remains.
  EXPECT_EQ(utf8_substring("\xe2\x82", 1, 5), "\x82");
}

TEST(ScalarFunctions, CoalesceEvaluatesOnlyUpToTheFirstValue) {
  // Records the index of each argument asked for, which shows the order of evaluation and where it
  // stops.
  std::vector<size_t> evaluated;
  const std::vector<V> args{V::null(), V::int64(1), V::node(3)};
  auto eval = [&](size_t i) -> Result<V> {
    evaluated.push_back(i);
    return args[i];
  };
  EXPECT_EQ(outcome(eval_coalesce_lazily(args.size(), eval)), "Int 1");
  // Index 2 is absent: the search ended at the 1, so the node, which coalesce would refuse, was
  // not evaluated.
  EXPECT_EQ(evaluated, (std::vector<size_t>{0, 1}));
  // The list has to be emptied here, or the indexes of the first call would hide whether the call
  // without arguments evaluates anything.
  evaluated.clear();
  EXPECT_EQ(outcome(eval_coalesce_lazily(0, eval)), "graph row function coalesce expects at least one argument");
  EXPECT_TRUE(evaluated.empty());
  // NaN is not null, so it ends the search at the first argument and then fails the finite check;
  // coalesce does not move on to the second.
  auto nan_first = [&](size_t) -> Result<V> { return V::float64(kNaN); };
  EXPECT_EQ(outcome(eval_coalesce_lazily(2, nan_first)), "graph row scalar function result must be finite");
}

}  // namespace scalar_functions_test
}  // namespace velstrand::query
