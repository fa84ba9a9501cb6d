// Operators on evaluated row values: the second step of Or and And, the six
// comparisons, IN, the four arithmetic operators, the three string
// predicates, and the unary Not and Neg.
//
// Numbers compare and mix by exact value across Int, UInt and Float (Int
// 2^53 + 1 is not the float 2^53; -0.0 equals 0). A Null operand gives Null
// unless a rule below says otherwise, and every misuse is an
// InvalidOperation with a fixed text, never a silent Null. A NaN or infinite
// float fails every comparison, Eq and Neq included.
#pragma once

#include <cstdint>
#include <optional>

#include "query/expr/graph_expr.h"
#include "query/expr/graph_value.h"
#include "query/expr/value_errors.h"
#include "util/result.h"

namespace velstrand::query {


// Or and And: the caller has already answered for a deciding left operand
// (true for Or, false for And) without evaluating the right one; this is
// called with the remaining left values. Both must be Bool or Null ("graph
// row boolean operators require boolean or null operands", left first).
// Comparisons: Null on either side gives Null; then "graph row non-finite
// floats are not valid in comparison contexts"; Lt, Le, Gt and Ge order two
// numbers, two Bools, two Strings or two Bytes, and fail otherwise ("graph
// row list and map values are not orderable", then "graph row path values
// support equality but not arbitrary comparison", else "graph row ordering
// comparison is not supported for these values: {left kind} {op} {right
// kind}", followed by ", at line {}, column {}" when `at` is the
// comparison's place in a text). Arithmetic: the left
// operand is examined first (a Null left gives Null without looking at the
// right); Div always gives a Float; integer results are exact or fail with
// "graph row integer {} overflowed". String predicates compare bytes.
Result<RowValue> apply_binary_operator(GraphBinaryOp op, const RowValue& left, const RowValue& right,
                                       SourceSpan at = {});

// Not: Null stays Null, a Bool is negated, anything else fails with the
// boolean-operands text. Neg: Null stays Null; an Int or UInt becomes the
// Int of its negation ("graph row integer negation overflowed" where there
// is none: the smallest Int, a UInt above 2^63); a finite Float is negated;
// a non-finite one fails with "graph row numeric expression must be
// finite", anything else with the numeric-operands text.
Result<RowValue> apply_unary_operator(GraphUnaryOp op, const RowValue& operand);

// Equality as Eq sees it: numbers by value, nodes and edges by id, paths by
// their id lists, lists element-wise, maps by key and value. Fails on a
// non-finite float met on the way and past kMaxValueNesting.
Result<bool> values_equal(const RowValue& a, const RowValue& b);

// IN: Null left gives Null; the right must be a List (or Null, giving Null:
// else "graph row IN requires a list right-hand operand"); true at the first
// equal element, else Null when the list held a Null, else false.
Result<RowValue> value_in_list(const RowValue& left, const RowValue& right);

// Exact order of two numbers (-1, 0, 1); none when either is not a number;
// the comparison-context error for a NaN or infinite float.
Result<std::optional<int>> compare_numeric_values(const RowValue& a, const RowValue& b);

// Or and And with the right operand evaluated only when it can matter:
// `eval_right()` (returning Result<RowValue>) is never called when the left
// decides (true for Or, false for And) or is neither Bool nor Null (the
// boolean-operands error).
template <typename EvalRight>
Result<RowValue> apply_logical_operator(GraphBinaryOp op, const RowValue& left, EvalRight&& eval_right) {
  if (left.kind() == RowValueKind::Bool && left.as_bool() == (op == GraphBinaryOp::Or)) return left;
  if (!left.is_null() && left.kind() != RowValueKind::Bool) return Err(boolean_operands_error());
  const RowValue right = VS_TRY(eval_right());
  return apply_binary_operator(op, left, right);
}

}  // namespace velstrand::query
