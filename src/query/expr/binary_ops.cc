// The operators in code order: logic, comparisons and equality, IN,
// arithmetic (float, then the integer cases), string predicates.
#include "query/expr/binary_ops.h"

#include <bit>
#include <cmath>
#include <limits>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "core/value_keys.h"
#include "query/expr/numbers.h"
#include "query/expr/value_errors.h"

namespace velstrand::query {

namespace {

bool is_bool_or_null(const RowValue& v) { return v.kind() == RowValueKind::Null || v.kind() == RowValueKind::Bool; }

bool is_non_finite(const RowValue& v) { return v.kind() == RowValueKind::Float && !std::isfinite(v.as_float()); }

// The left operand has to be a non-deciding one, as apply_logical_operator arranges: false or Null
// for Or, true or Null for And. The right value alone then settles the result or hands it back to
// the left.
Result<RowValue> apply_logic(GraphBinaryOp op, const RowValue& left, const RowValue& right) {
  if (!is_bool_or_null(left) || !is_bool_or_null(right)) return Err(boolean_operands_error());
  // With a non-deciding left, a Null right leaves the answer open: false Or Null and true And Null
  // are both Null.
  if (right.is_null()) return RowValue::null();
  // A false right leaves the left as the answer, so Null Or false stays Null and false Or false
  // stays false.
  if (op == GraphBinaryOp::Or) return right.as_bool() ? RowValue::boolean(true) : left;
  return right.as_bool() ? left : RowValue::boolean(false);
}

// Here Null equals Null, so [null] and [null] are equal, while apply_comparison answers Null
// before it gets here when an operand itself is Null. The depth counts the lists and maps already
// entered.
Result<bool> equal_at(const RowValue& a, const RowValue& b, size_t depth) {
  // This runs before the kinds are looked at, so a NaN against a String is an error rather than
  // false. The recursion repeats it for nested elements.
  if (is_non_finite(a) || is_non_finite(b)) return Err(non_finite_comparison_error());
  if (a.is_number() || b.is_number()) {
    // Numbers must be settled before the kind test below, which would call Int 1 and Float 1.0
    // different. Both operands are finite numbers once this line is passed, which the dereferences
    // on the next line count on.
    if (!a.is_number() || !b.is_number()) return false;
    return compare_canonical_numbers(*row_canonical_number(a), *row_canonical_number(b)) == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case RowValueKind::Null: return true;
    case RowValueKind::Bool: return a.as_bool() == b.as_bool();
    case RowValueKind::String: return a.as_string() == b.as_string();
    case RowValueKind::Bytes: return a.as_bytes() == b.as_bytes();
    case RowValueKind::Node: return a.as_node().id == b.as_node().id;
    case RowValueKind::Edge: return a.as_edge().id == b.as_edge().id;
    case RowValueKind::Path:
      return a.as_path().node_ids == b.as_path().node_ids && a.as_path().edge_ids == b.as_path().edge_ids;
    case RowValueKind::List: {
      const auto& x = a.as_list();
      const auto& y = b.as_list();
      // Size is compared before depth, so two lists of different length at the nesting limit are
      // unequal rather than an error. Lists of equal length fail there, even when both are empty.
      if (x.size() != y.size()) return false;
      if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
      for (size_t i = 0; i < x.size(); ++i) {
        // The first difference ends the walk, so a later non-finite element may go unseen: [1,
        // NaN] against [2, NaN] is false, but [1, NaN] against [1, NaN] is an error.
        if (!VS_TRY(equal_at(x[i], y[i], depth + 1))) return false;
      }
      return true;
    }
    case RowValueKind::Map: {
      const auto& x = a.as_map();
      const auto& y = b.as_map();
      if (x.size() != y.size()) return false;
      if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
      // The sizes already match, so finding every key of x in y proves that the key sets are the
      // same; no second pass from y is needed.
      for (const auto& [k, v] : x) {
        auto it = y.find(k);
        if (it == y.end()) return false;
        if (!VS_TRY(equal_at(v, it->second, depth + 1))) return false;
      }
      return true;
    }
    default: return false;
  }
}

// Strings and byte arrays share this by being viewed as characters. string_view orders characters
// as unsigned bytes, so 0x80 sorts after 0x7f, and a prefix sorts before the longer value: "ab"
// before "abc".
template <typename T>
int compare_bytes(const T& a, const T& b) {
  const std::string_view x(reinterpret_cast<const char*>(a.data()), a.size());
  const std::string_view y(reinterpret_cast<const char*>(b.data()), b.size());
  const int r = x.compare(y);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

bool is_list_or_map(const RowValue& v) { return v.kind() == RowValueKind::List || v.kind() == RowValueKind::Map; }

std::string_view order_op_symbol(GraphBinaryOp op) {
  switch (op) {
    case GraphBinaryOp::Lt: return "<";
    case GraphBinaryOp::Le: return "<=";
    case GraphBinaryOp::Gt: return ">";
    // This stands for Ge. Eq and Neq have returned from apply_comparison before an ordering error
    // can be built.
    default: return ">=";
  }
}

// The two kinds as written, and where the comparison stands when the tree
// came from a text.
EngineError unorderable_error(GraphBinaryOp op, const RowValue& left, const RowValue& right, SourceSpan at) {
  std::string message = fmt::format("graph row ordering comparison is not supported for these values: {} {} {}",
                                    row_value_kind_name(left.kind()), order_op_symbol(op),
                                    row_value_kind_name(right.kind()));
  // A line of 0 means there is no place to report, and the message ends after the kinds.
  if (at.line > 0) fmt::format_to(std::back_inserter(message), ", at line {}, column {}", at.line, at.column);
  return EngineError::invalid_operation(std::move(message));
}

// Ordering works in two steps: the chain of kind tests reduces the pair to a sign r, and the last
// switch reads that sign for the operator. For 3 <= 5, r is -1 and r <= 0 gives true.
Result<RowValue> apply_comparison(GraphBinaryOp op, const RowValue& left, const RowValue& right, SourceSpan at) {
  // Null is answered before the finiteness test, so Null against NaN is Null and not an error.
  if (left.is_null() || right.is_null()) return RowValue::null();
  if (is_non_finite(left) || is_non_finite(right)) return Err(non_finite_comparison_error());
  if (op == GraphBinaryOp::Eq || op == GraphBinaryOp::Neq) {
    const bool eq = VS_TRY(values_equal(left, right));
    return RowValue::boolean(op == GraphBinaryOp::Eq ? eq : !eq);
  }
  int r = 0;
  if (left.kind() == right.kind() && left.kind() == RowValueKind::Int) {
    r = left.as_int() < right.as_int() ? -1 : (left.as_int() > right.as_int() ? 1 : 0);
  } else if (left.kind() == right.kind() && left.kind() == RowValueKind::Float) {
    r = left.as_float() < right.as_float() ? -1 : (left.as_float() > right.as_float() ? 1 : 0);  // both finite
  } else if (left.is_number() && right.is_number()) {
    // Two UInts and pairs of mixed kinds come here. Converting to double instead would round Int
    // 2^53 + 1 to 2^53 and make it equal to that float.
    r = compare_canonical_numbers(*row_canonical_number(left), *row_canonical_number(right));
  } else if (left.kind() == RowValueKind::Bool && right.kind() == RowValueKind::Bool) {
    // As integers false is 0 and true is 1, so false orders before true.
    r = static_cast<int>(left.as_bool()) - static_cast<int>(right.as_bool());
  } else if (left.kind() == RowValueKind::String && right.kind() == RowValueKind::String) {
    r = compare_bytes(left.as_string(), right.as_string());
  } else if (left.kind() == RowValueKind::Bytes && right.kind() == RowValueKind::Bytes) {
    r = compare_bytes(left.as_bytes(), right.as_bytes());
  } else if (is_list_or_map(left) || is_list_or_map(right)) {
    // One list or map operand is enough for this error, whatever the other kind is. It is tested
    // before Path, so a List against a Path reports the list text.
    return Err(list_map_not_orderable_error());
  } else if (left.kind() == RowValueKind::Path || right.kind() == RowValueKind::Path) {
    return Err(EngineError::invalid_operation("graph row path values support equality but not arbitrary comparison"));
  } else {
    return Err(unorderable_error(op, left, right, at));
  }
  switch (op) {
    case GraphBinaryOp::Lt: return RowValue::boolean(r < 0);
    case GraphBinaryOp::Le: return RowValue::boolean(r <= 0);
    case GraphBinaryOp::Gt: return RowValue::boolean(r > 0);
    default: return RowValue::boolean(r >= 0);
  }
}

// --- arithmetic ---

Result<void> check_arithmetic_operand(const RowValue& v) {
  if (v.kind() == RowValueKind::Float && !std::isfinite(v.as_float())) {
    return Err(must_be_finite_error("graph row numeric expression"));
  }
  if (!v.is_number()) return Err(numeric_operands_error());
  return {};
}

// The operand must have passed check_arithmetic_operand, because any kind other than Int and UInt
// is read as a float. Since -0.0 == 0.0, dividing by -0.0 also counts as division by zero.
bool is_zero(const RowValue& v) {
  switch (v.kind()) {
    case RowValueKind::Int: return v.as_int() == 0;
    case RowValueKind::UInt: return v.as_uint() == 0;
    default: return v.as_float() == 0.0;
  }
}

Result<RowValue> apply_float(GraphBinaryOp op, const RowValue& left, const RowValue& right) {
  constexpr std::string_view kInput = "graph row float arithmetic input";
  // Integer operands become doubles here; if either conversion fails, its error is returned before
  // any arithmetic is done.
  const double x = VS_TRY(exact_float_of(left, kInput));
  const double y = VS_TRY(exact_float_of(right, kInput));
  double r = 0;
  switch (op) {
    case GraphBinaryOp::Add: r = x + y; break;
    case GraphBinaryOp::Sub: r = x - y; break;
    case GraphBinaryOp::Mul: r = x * y; break;
    // This is Div, and y is not zero: apply_arithmetic has turned away a zero divisor.
    default: r = x / y; break;
  }
  // Finite inputs can still leave the range of a double, as 1e308 * 10 does, so the result needs
  // its own test.
  if (!std::isfinite(r)) {
    return Err(must_be_finite_error(op == GraphBinaryOp::Div ? "graph row division result" : "graph row arithmetic result"));
  }
  return RowValue::float64(r);
}

// Division needs no word here, since it goes to apply_float and never reaches the integer code.
const char* operation_word(GraphBinaryOp op) {
  switch (op) {
    case GraphBinaryOp::Add: return "addition";
    case GraphBinaryOp::Sub: return "subtraction";
    default: return "multiplication";
  }
}

using i128 = __int128;

i128 wide(const RowValue& v) {
  return v.kind() == RowValueKind::Int ? static_cast<i128>(v.as_int()) : static_cast<i128>(v.as_uint());
}

// The result kind follows the operand kinds. Two Ints give an Int; two UInts give a UInt, except
// for a negative difference; a mixed pair gives an Int where it fits and a UInt above that.
Result<RowValue> apply_integer(GraphBinaryOp op, const RowValue& left, const RowValue& right) {
  const bool li = left.kind() == RowValueKind::Int;
  const bool ri = right.kind() == RowValueKind::Int;
  if (li && ri) {
    int64_t r = 0;
    const int64_t a = left.as_int();
    const int64_t b = right.as_int();
    // The builtins report overflow instead of running into undefined signed arithmetic. The result
    // is not widened to UInt: the largest Int plus Int 1 fails, although a UInt could hold the
    // sum.
    const bool overflow = op == GraphBinaryOp::Add   ? __builtin_add_overflow(a, b, &r)
                          : op == GraphBinaryOp::Sub ? __builtin_sub_overflow(a, b, &r)
                                                     : __builtin_mul_overflow(a, b, &r);
    if (overflow) return Err(integer_overflow_error(operation_word(op)));
    return RowValue::int64(r);
  }
  if (!li && !ri) {
    const uint64_t a = left.as_uint();
    const uint64_t b = right.as_uint();
    if (op == GraphBinaryOp::Sub) {
      if (a >= b) return RowValue::uint64(a - b);
      const uint64_t below = b - a;
      // A difference of exactly 2^63 is let through, because the smallest Int is -2^63.
      if (below > (uint64_t{1} << 63)) return Err(integer_overflow_error("integer arithmetic"));
      // Unsigned wraparound forms the negative value: 3 - 5 has below = 2, 0 - 2 wraps to 2^64 -
      // 2, and the cast reads that as -2.
      return RowValue::int64(static_cast<int64_t>(0 - below));
    }
    uint64_t r = 0;
    const bool overflow = op == GraphBinaryOp::Add ? __builtin_add_overflow(a, b, &r) : __builtin_mul_overflow(a, b, &r);
    if (overflow) return Err(integer_overflow_error(operation_word(op)));
    return RowValue::uint64(r);
  }
  // Int with UInt: exact in 128 bits (|product| < 2^127).
  const i128 a = wide(left);
  const i128 b = wide(right);
  const i128 r = op == GraphBinaryOp::Add ? a + b : (op == GraphBinaryOp::Sub ? a - b : a * b);
  const i128 two63 = static_cast<i128>(1) << 63;
  // Int is tried first, so Int 1 + UInt 2 is the Int 3. UInt is used just from 2^63 up to 2^64 -
  // 1; anything beyond either end is an overflow.
  if (r >= -two63 && r < two63) return RowValue::int64(static_cast<int64_t>(r));
  if (r >= two63 && r < two63 * 2) return RowValue::uint64(static_cast<uint64_t>(r));
  return Err(integer_overflow_error("integer arithmetic"));
}

// Because the operands are examined in turn, Null + "a" is Null, but "a" + Null fails on the
// string before the Null is seen.
Result<RowValue> apply_arithmetic(GraphBinaryOp op, const RowValue& left, const RowValue& right) {
  if (left.is_null()) return RowValue::null();
  VS_TRY(check_arithmetic_operand(left));
  if (right.is_null()) return RowValue::null();
  VS_TRY(check_arithmetic_operand(right));
  if (op == GraphBinaryOp::Div) {
    // Tested ahead of the division so that 1 / 0 gets this text and not the one for a non-finite
    // result.
    if (is_zero(right)) return Err(EngineError::invalid_operation("graph row division by zero"));
    // Two integers also divide as floats: 7 / 2 is 3.5 and 6 / 2 is the Float 3.0.
    return apply_float(op, left, right);
  }
  if (left.kind() == RowValueKind::Float || right.kind() == RowValueKind::Float) return apply_float(op, left, right);
  return apply_integer(op, left, right);
}

Result<RowValue> apply_string_predicate(GraphBinaryOp op, const RowValue& left, const RowValue& right) {
  // Null wins over the kind check, so Null against an Int is Null and not an error.
  if (left.is_null() || right.is_null()) return RowValue::null();
  if (left.kind() != RowValueKind::String || right.kind() != RowValueKind::String) {
    return Err(EngineError::invalid_operation("graph row string predicates require string or null operands"));
  }
  const std::string_view text = left.as_string();
  // Both views borrow from the operands, which outlive this call. An empty part matches every text
  // under all three predicates.
  const std::string_view part = right.as_string();
  switch (op) {
    case GraphBinaryOp::StartsWith: return RowValue::boolean(text.starts_with(part));
    case GraphBinaryOp::EndsWith: return RowValue::boolean(text.ends_with(part));
    default: return RowValue::boolean(text.find(part) != std::string_view::npos);
  }
}

}  // namespace

// The position `at` is passed to the comparisons alone, which use it in the ordering error. The
// enumerators listed all return from the switch, so the final error is for an op value outside
// them.
Result<RowValue> apply_binary_operator(GraphBinaryOp op, const RowValue& left, const RowValue& right,
                                       SourceSpan at) {
  switch (op) {
    case GraphBinaryOp::Or:
    case GraphBinaryOp::And: return apply_logic(op, left, right);
    case GraphBinaryOp::Eq:
    case GraphBinaryOp::Neq:
    case GraphBinaryOp::Lt:
    case GraphBinaryOp::Le:
    case GraphBinaryOp::Gt:
    case GraphBinaryOp::Ge: return apply_comparison(op, left, right, at);
    case GraphBinaryOp::In: return value_in_list(left, right);
    case GraphBinaryOp::Add:
    case GraphBinaryOp::Sub:
    case GraphBinaryOp::Mul:
    case GraphBinaryOp::Div: return apply_arithmetic(op, left, right);
    case GraphBinaryOp::StartsWith:
    case GraphBinaryOp::EndsWith:
    case GraphBinaryOp::Contains: return apply_string_predicate(op, left, right);
  }
  return Err(EngineError::invalid_operation("graph row binary operator is unknown"));
}

Result<RowValue> apply_unary_operator(GraphUnaryOp op, const RowValue& operand) {
  if (operand.is_null()) return RowValue::null();
  if (op == GraphUnaryOp::Not) {
    if (operand.kind() != RowValueKind::Bool) return Err(boolean_operands_error());
    return RowValue::boolean(!operand.as_bool());
  }
  // Any op other than Not is handled as negation from here on.
  switch (operand.kind()) {
    case RowValueKind::Int:
      // The smallest Int is -2^63, and its negation 2^63 is one more than an Int can hold.
      if (operand.as_int() == std::numeric_limits<int64_t>::min()) return Err(integer_overflow_error("negation"));
      return RowValue::int64(-operand.as_int());
    case RowValueKind::UInt:
      if (operand.as_uint() > (uint64_t{1} << 63)) return Err(integer_overflow_error("negation"));
      // The subtraction wraps in unsigned arithmetic and the cast gives the negative Int: UInt 5
      // becomes -5, and UInt 2^63 becomes the smallest Int.
      return RowValue::int64(static_cast<int64_t>(0 - operand.as_uint()));
    case RowValueKind::Float:
      if (!std::isfinite(operand.as_float())) return Err(must_be_finite_error("graph row numeric expression"));
      return RowValue::float64(-operand.as_float());
    default: return Err(numeric_operands_error());
  }
}

Result<bool> values_equal(const RowValue& a, const RowValue& b) { return equal_at(a, b, 0); }

// A Null left is answered before the right is checked, so Null IN 5 is Null rather than an error.
// Traced: 2 IN [1, null, 2] is true, 3 IN [1, null] is Null, and 3 IN [] is false.
Result<RowValue> value_in_list(const RowValue& left, const RowValue& right) {
  if (left.is_null() || right.is_null()) return RowValue::null();
  if (right.kind() != RowValueKind::List) {
    return Err(EngineError::invalid_operation("graph row IN requires a list right-hand operand"));
  }
  bool saw_null = false;
  for (const auto& e : right.as_list()) {
    if (e.is_null()) {
      saw_null = true;
      continue;
    }
    // An error from an element ends the search, so order matters: 1 IN [NaN, 1] fails, while 1 IN
    // [1, NaN] is true before the NaN is reached.
    if (VS_TRY(values_equal(left, e))) return RowValue::boolean(true);
  }
  return saw_null ? RowValue::null() : RowValue::boolean(false);
}

Result<std::optional<int>> compare_numeric_values(const RowValue& a, const RowValue& b) {
  // Checked before the kinds, so a NaN paired with a String is an error, not an empty result.
  if (is_non_finite(a) || is_non_finite(b)) return Err(non_finite_comparison_error());
  if (!a.is_number() || !b.is_number()) return std::optional<int>();
  return std::optional<int>(compare_canonical_numbers(*row_canonical_number(a), *row_canonical_number(b)));
}

}  // namespace velstrand::query
