// The scalar functions in code order, after the arity and value checks and
// the number and text helpers they share.
#include "query/expr/scalar_functions.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "query/expr/function_table.h"
#include "query/expr/numbers.h"
#include "query/expr/shared_helpers.h"
#include "query/expr/unicode_text.h"
#include "query/expr/value_errors.h"

namespace velstrand::query {

namespace {

// Evaluates one scalar function on arguments that are already values. eval_scalar_function first
// checks the argument count, which is what lets the helpers index args without bounds tests, then
// switches to one helper per family. The conversion helpers hand strings to strict parsers that
// return nullopt on bad text, and the helpers turn that into an error. Every helper answers Null
// for a Null input, and failures travel back as Result errors through VS_TRY. Nothing here keeps
// state between calls.
EngineError function_expects(FunctionId f, std::string_view what) {
  return EngineError::invalid_operation(fmt::format("graph row function {} expects {}", graph_function_name(f), what));
}

// `depth` counts the lists and maps around this value. The limit is tested only on containers, so
// a scalar may sit at depth kMaxRequestNesting while a list or map there fails, even an empty one.
// Testing before descending also bounds the recursion. The first refused element in iteration
// order decides the error.
Result<void> check_value_at(FunctionId f, const RowValue& value, size_t depth) {
  switch (value.kind()) {
    case RowValueKind::Float:
      if (!std::isfinite(value.as_float())) return Err(must_be_finite_error("graph row scalar function result"));
      return {};
    case RowValueKind::List:
    case RowValueKind::Map:
      if (depth >= kMaxRequestNesting) return Err(value_nesting_error());
      if (value.kind() == RowValueKind::List) {
        for (const auto& e : value.as_list()) VS_TRY(check_value_at(f, e, depth + 1));
      } else {
        for (const auto& [k, e] : value.as_map()) VS_TRY(check_value_at(f, e, depth + 1));
      }
      return {};
    case RowValueKind::Node:
    case RowValueKind::Edge:
    case RowValueKind::Path: return Err(function_expects(f, "scalar, list, map, or null input"));
    // Null, Bool, Int, UInt, String and Bytes need no look inside.
    default: return {};
  }
}

// --- numbers ---

Result<RowValue> to_string(const RowValue& v) {
  switch (v.kind()) {
    case RowValueKind::Null: return RowValue::null();
    case RowValueKind::Bool: return RowValue::string(v.as_bool() ? "true" : "false");
    case RowValueKind::Int: return RowValue::string(std::to_string(v.as_int()));
    case RowValueKind::UInt: return RowValue::string(std::to_string(v.as_uint()));
    case RowValueKind::Float:
      // This must come before the formatting: float_to_plain_text looks for an 'e' in the digits,
      // and "inf" and "nan" have none.
      if (!std::isfinite(v.as_float())) return Err(must_be_finite_error("to_string float input"));
      return RowValue::string(float_to_plain_text(v.as_float()));
    case RowValueKind::String: return v;
    // Bytes is refused here along with the containers and the graph elements.
    default:
      return Err(invalid("graph row function to_string expects a scalar numeric, boolean, string, or null value"));
  }
}

// An optional sign and one or more ASCII digits that fit an i64.
std::optional<int64_t> parse_integer_text(std::string_view s) {
  // The digits are gathered as an unsigned magnitude with the sign kept aside, because the lowest
  // i64 has a magnitude one larger than the highest i64 and could not be built as a positive
  // signed number.
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  // Empty text and a lone sign end here. Leading zeros are accepted: "007" gives 7.
  if (i == s.size()) return std::nullopt;
  uint64_t magnitude = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // Catches text too long for 64 bits before the magnitude wraps; values between the i64 limit
    // and 2^64 are left to the limit below.
    if (__builtin_mul_overflow(magnitude, 10, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(s[i] - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return std::nullopt;
  // Negating in unsigned arithmetic avoids signed overflow: for "-9223372036854775808" the
  // magnitude is 2^63, 0 - 2^63 wraps to 2^63, and the cast reads that as the lowest i64.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<RowValue> to_integer(const RowValue& v) {
  switch (v.kind()) {
    case RowValueKind::Null:
    case RowValueKind::Int: return v;
    case RowValueKind::UInt:
      if (v.as_uint() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return Err(invalid("graph row function to_integer cannot represent uint value as int"));
      }
      return RowValue::int64(static_cast<int64_t>(v.as_uint()));
    case RowValueKind::Float: {
      const double f = v.as_float();
      if (!std::isfinite(f)) return Err(must_be_finite_error("to_integer float input"));
      // -2^63 <= f < 2^63, both exact as doubles.
      if (f != std::trunc(f) || f < -9223372036854775808.0 || f >= 9223372036854775808.0) {
        return Err(invalid("graph row function to_integer expects an integral float in i64 range"));
      }
      // The cast is defined only because the range was tested first. 3.0 gives 3 and -0.0 gives 0,
      // while 3.5 never gets here.
      return RowValue::int64(static_cast<int64_t>(f));
    }
    case RowValueKind::String: {
      // Strings do not pass through a float, so "3.0" and "1e3" are refused although the Float 3.0
      // converts.
      auto i = parse_integer_text(v.as_string());
      if (!i) return Err(invalid("graph row function to_integer expects a base-10 integer string"));
      return RowValue::int64(*i);
    }
    default: return Err(invalid("graph row function to_integer expects numeric, string, or null input"));
  }
}

// Only `a` is folded, so `b` has to be lower case already, as the literals passed by
// parse_float_text are.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const char c = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
    if (c != b[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal literal (sign; digits with an optional point and fraction, one
// digit at least; an optional exponent) rounded to the nearest double, or
// one of the words inf, infinity and nan. None when the text is neither;
// a non-finite double for the words and for literals past the largest
// double.
std::optional<double> parse_float_text(std::string_view s) {
  // Works in two passes: a scan that accepts exactly the allowed grammar and notes the decimal
  // size of the number, then from_chars for the correctly rounded value. The scan cannot be
  // dropped: the '+' is skipped by hand below, so from_chars alone would read "+-1" as -1.
  size_t i = 0;
  const bool negative = i < s.size() && s[i] == '-';
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string_view body = s.substr(i);
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  // A sign in front of nan is accepted and has no effect.
  if (equals_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  size_t j = 0;
  size_t digits = 0;
  int64_t point_shift = 0;  // decimal exponent of the first nonzero digit, before the exponent part
  bool seen_nonzero = false;
  bool after_point = false;
  for (; j < body.size(); ++j) {
    const char c = body[j];
    if (is_digit(c)) {
      ++digits;
      if (c != '0' && !seen_nonzero) seen_nonzero = true;
      // For a nonzero literal, the part before the exponent ends up in [10^(point_shift-1),
      // 10^point_shift): "123.4" gives 3, "0.5" gives 0 and "0.004" gives -2. `seen_nonzero` has
      // to be set before these two lines, or the first nonzero digit would be counted wrongly.
      if (!after_point && seen_nonzero) ++point_shift;
      if (after_point && !seen_nonzero) --point_shift;
    } else if (c == '.' && !after_point) {
      after_point = true;
    } else {
      break;
    }
  }
  // Refuses "", "." and "e5", while "5." and ".5" have the one digit they need.
  if (digits == 0) return std::nullopt;
  int64_t exponent = 0;
  if (j < body.size()) {
    if (body[j] != 'e' && body[j] != 'E') return std::nullopt;
    ++j;
    bool exp_negative = false;
    if (j < body.size() && (body[j] == '+' || body[j] == '-')) exp_negative = body[j++] == '-';
    // An exponent mark needs digits, so "1e" and "1e+" are refused.
    if (j == body.size()) return std::nullopt;
    for (; j < body.size(); ++j) {
      if (!is_digit(body[j])) return std::nullopt;
      // The cap keeps the multiplication from overflowing on a long run of exponent digits. It is
      // still so far beyond the range of a double that it does not change which way such a literal
      // goes out of range.
      exponent = std::min<int64_t>(exponent * 10 + (body[j] - '0'), int64_t{1} << 40);
    }
    if (exp_negative) exponent = -exponent;
  }
  double value = 0;
  // from_chars takes a leading '-' but not a leading '+', so the plus is stepped over.
  const char* first = s.data() + (s.size() > 0 && s[0] == '+' ? 1 : 0);
  const auto r = std::from_chars(first, s.data() + s.size(), value);
  // from_chars reports too large and too small with the same code and leaves `value` untouched, so
  // the size noted by the scan decides. "1e400" gives 1 + 400 = 401, an infinity; "1e-400" gives 1
  // - 400 = -399, a zero that keeps its sign.
  if (r.ec == std::errc::result_out_of_range) {
    // Past the largest double, or below the smallest, which rounds to zero.
    const bool overflow = point_shift + exponent > 0;
    const double magnitude = overflow ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

Result<RowValue> to_float(const RowValue& v) {
  switch (v.kind()) {
    case RowValueKind::Null: return v;
    case RowValueKind::Int:
    case RowValueKind::UInt:
      // An integer without an exact double is an error, not a rounded result: 2^53 converts, 2^53
      // + 1 does not. The two texts let the message tell Int from UInt.
      return RowValue::float64(VS_TRY(exact_float_of(v, "to_float integer input", "to_float unsigned integer input")));
    case RowValueKind::Float:
      if (!std::isfinite(v.as_float())) return Err(must_be_finite_error("to_float float input"));
      return v;
    case RowValueKind::String: {
      auto f = parse_float_text(v.as_string());
      if (!f) return Err(invalid("graph row function to_float expects a finite float string"));
      // "inf", "nan" and "1e400" are well-formed for the parser, so they are refused here with a
      // different message from text such as "abc".
      if (!std::isfinite(*f)) return Err(must_be_finite_error("to_float string result"));
      return RowValue::float64(*f);
    }
    default: return Err(invalid("graph row function to_float expects numeric, string, or null input"));
  }
}

// Integers keep their kind, and the three rounding functions return them unchanged; only Abs of a
// negative Int computes anything.
Result<RowValue> numeric_unary(FunctionId f, const RowValue& v) {
  switch (v.kind()) {
    case RowValueKind::Null: return v;
    case RowValueKind::Int:
      if (f == FunctionId::Abs && v.as_int() < 0) {
        // The lowest i64 has no positive counterpart, so negating it would be signed overflow.
        if (v.as_int() == std::numeric_limits<int64_t>::min()) return Err(integer_overflow_error("absolute value"));
        return RowValue::int64(-v.as_int());
      }
      return v;
    case RowValueKind::UInt: return v;
    case RowValueKind::Float: {
      const double x = v.as_float();
      if (!std::isfinite(x)) return Err(must_be_finite_error("graph row numeric expression"));
      double r = 0;
      switch (f) {
        case FunctionId::Abs: return RowValue::float64(std::fabs(x));
        case FunctionId::Floor: r = std::floor(x); break;
        case FunctionId::Ceil: r = std::ceil(x); break;
        // Stands for Round, the only other function the dispatcher sends here: 2.5 gives 3 and
        // -2.5 gives -3.
        default: r = std::round(x); break;  // halves away from zero
      }
      if (!std::isfinite(r)) return Err(must_be_finite_error("graph row numeric rounding result"));
      return RowValue::float64(r);
    }
    default: return Err(numeric_operands_error());
  }
}

// --- text and collections ---

Result<RowValue> text_unary(FunctionId f, const RowValue& v) {
  if (v.is_null()) return v;
  if (v.kind() != RowValueKind::String) return Err(function_expects(f, "string or null input"));
  switch (f) {
    case FunctionId::Lower: return RowValue::string(unicode_lower(v.as_string()));
    case FunctionId::Upper: return RowValue::string(unicode_upper(v.as_string()));
    // Trim is the only function left at this point, so another function routed here needs its own
    // case.
    default: return RowValue::string(std::string(unicode_trim(v.as_string())));
  }
}

// `what` names both the function and the argument, as in "substring start". Floats are refused
// even when integral, so 2.0 is no valid position.
Result<uint64_t> non_negative_integer(const RowValue& v, std::string_view what) {
  if (v.kind() == RowValueKind::UInt) return v.as_uint();
  if (v.kind() == RowValueKind::Int && v.as_int() >= 0) return static_cast<uint64_t>(v.as_int());
  return Err(EngineError::invalid_operation(fmt::format("graph row function {} expects a non-negative integer", what)));
}

Result<RowValue> substring(std::span<const RowValue> args) {
  // Null is looked for in all arguments before any type is checked, so a Null start gives Null
  // even when the first argument is not a string.
  for (const auto& a : args) {
    if (a.is_null()) return RowValue::null();
  }
  if (args[0].kind() != RowValueKind::String) return Err(invalid("graph row function substring expects a string value"));
  const uint64_t start = VS_TRY(non_negative_integer(args[1], "substring start"));
  // With two arguments the largest length stands for "to the end of the text".
  uint64_t length = std::numeric_limits<uint64_t>::max();
  if (args.size() == 3) length = VS_TRY(non_negative_integer(args[2], "substring length"));
  return RowValue::string(std::string(utf8_substring(args[0].as_string(), start, length)));
}

Result<RowValue> size(const RowValue& v) {
  switch (v.kind()) {
    case RowValueKind::Null: return v;
    // Characters are counted, not bytes: "é" takes two bytes in UTF-8 but has size 1.
    case RowValueKind::String: return RowValue::uint64(utf8_char_count(v.as_string()));
    case RowValueKind::List: return RowValue::uint64(v.as_list().size());
    case RowValueKind::Map: return RowValue::uint64(v.as_map().size());
    default: return Err(invalid("graph row function size expects string, list, map, or null input"));
  }
}

Result<RowValue> head_or_last(FunctionId f, const RowValue& v) {
  if (v.is_null()) return v;
  if (v.kind() != RowValueKind::List) return Err(function_expects(f, "list or null input"));
  const auto& list = v.as_list();
  // front() and back() are undefined on an empty list, so it answers Null first.
  if (list.empty()) return RowValue::null();
  const RowValue& e = f == FunctionId::Head ? list.front() : list.back();
  // Only the element handed out is checked: head of [1, NaN] is 1, while last of the same list
  // fails.
  VS_TRY(check_function_value(f, e));
  return e;
}

}  // namespace

std::string_view graph_function_name(FunctionId f) {
  // Relies on Last being the highest enumerator; a larger value gets a placeholder name and never
  // reaches function_info.
  return f <= FunctionId::Last ? function_info(f).name : "unknown";
}

// Depends on the enum order, with the element functions first and Relationships the last of them.
// A function inserted in the wrong place would be classed wrongly.
bool is_element_function(FunctionId f) { return f <= FunctionId::Relationships; }

Result<void> check_function_arity(FunctionId f, size_t argument_count) {
  const FunctionInfo& info = function_info(f);
  // The kind is tested before the count, so an element function is refused even when it is given
  // exactly one argument.
  if (info.kind != FunctionKind::Value) return Err(function_expects(f, arity_phrase(FunctionArity::One)));
  if (!accepts_argument_count(info.arity, argument_count)) return Err(function_expects(f, arity_phrase(info.arity)));
  return {};
}

Result<void> check_function_value(FunctionId f, const RowValue& value) { return check_value_at(f, value, 0); }

Result<RowValue> eval_scalar_function(FunctionId f, std::span<const RowValue> args) {
  VS_TRY(check_function_arity(f, args.size()));
  switch (f) {
    case FunctionId::Coalesce:
      // Arguments after the first non-Null one are not checked, so a NaN behind a usable value
      // does no harm.
      for (const auto& a : args) {
        if (a.is_null()) continue;
        VS_TRY(check_function_value(f, a));
        return a;
      }
      return RowValue::null();
    case FunctionId::ToString: return to_string(args[0]);
    case FunctionId::ToInteger: return to_integer(args[0]);
    case FunctionId::ToFloat: return to_float(args[0]);
    case FunctionId::Abs:
    case FunctionId::Floor:
    case FunctionId::Ceil:
    case FunctionId::Round: return numeric_unary(f, args[0]);
    case FunctionId::Lower:
    case FunctionId::Upper:
    case FunctionId::Trim: return text_unary(f, args[0]);
    case FunctionId::Substring: return substring(args);
    case FunctionId::Size: return size(args[0]);
    case FunctionId::Head:
    case FunctionId::Last: return head_or_last(f, args[0]);
    default: return Err(function_expects(f, "exactly one argument"));  // element functions: refused by the arity check
  }
}

// The value must be finite; both callers' path through to_string tests that first.
std::string float_to_plain_text(double value) {
  // The shortest round-trip digits in scientific form, d.ddde±x, laid out
  // again without the exponent.
  char buf[64];
  // The buffer is ample: the longest shortest-form double in this notation takes 24 characters.
  // The plain form can run to hundreds of digits, so it is built in a string.
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exponent = 0;
  // Integer from_chars reads '-' but not '+', so a plus sign in the exponent is skipped.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
  std::string out;
  // The sign is set aside so that zeros can go in front of the digits. It also keeps negative zero
  // as "-0".
  if (!mantissa.empty() && mantissa[0] == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // 0.00123 is 1.23e-03: digits "123", point -2, giving "0." + "00" + "123". 1500 is 1.5e+03:
  // digits "15", point 4, giving "15" + "00". 12.5 is 1.25e+01: digits "125", point 2, giving "12"
  // + "." + "5".
  const int64_t point = static_cast<int64_t>(exponent) + 1;  // digits before the decimal point
  const auto n = static_cast<int64_t>(digits.size());
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<size_t>(point));
  }
  return out;
}

}  // namespace velstrand::query
