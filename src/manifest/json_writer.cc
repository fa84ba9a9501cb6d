// A streaming JSON writer with the layout and number forms of the manifest.
#include "manifest/json_writer.h"

#include <charconv>
#include <cmath>
#include <system_error>
#include <type_traits>

namespace velstrand {

namespace {

// Shortest round-trip decimal digits of a finite, non-zero value and the
// decimal exponent of the first digit.
struct Decimal {
  bool negative = false;
  // Only the first n digits are set, without sign, point or terminator. The value 0.0015 is held
  // as digits 15, n 2 and exp -3.
  char digits[32];
  int n = 0;
  int exp = 0;
};

// std::to_chars picks the shortest digits, and the rest only takes its text apart: -150 comes out
// as "-1.5e+02", which yields negative, digits 15, n 2 and exp 2. The value must be finite,
// because the text of an infinity has no exponent to read.
template <typename F>
Decimal shortest_decimal(F v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') d.digits[d.n++] = *p;
  }
  // Scientific output of the shortest form carries no trailing zeros, but
  // strip them anyway so the digit count is exact.
  while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;
  ++p;  // 'e'
  bool neg_exp = *p == '-';
  ++p;  // sign
  int e = 0;
  // The exponent has at least two digits in this text, so "e-07" is read as 7 and the leading zero
  // is not carried into the output.
  for (; p < r.ptr; ++p) e = e * 10 + (*p - '0');
  d.exp = neg_exp ? -e : e;
  return d;
}

// `min_fixed_exp`: the smallest exponent still written as "0.0…d";
// `max_whole_exp`: the largest exponent written in positional form.
template <typename F>
void format_float(std::string& out, F v, int min_fixed_exp, int max_whole_exp) {
  // Negative zero also compares equal to 0, so signbit is what keeps its sign.
  if (v == 0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  Decimal d = shortest_decimal(v);
  if (d.negative) out.push_back('-');
  const int n = d.n;
  const int e = d.exp;
  if (e >= 0 && e <= max_whole_exp) {
    // All digits lie before the point. 150 has digits 15 and e 2, so one zero is added for
    // "150.0". The ".0" makes the parser read a Float again, where "150" would come back as a
    // UInt.
    if (n - 1 <= e) {
      out.append(d.digits, n);
      out.append(static_cast<size_t>(e - n + 1), '0');
      out += ".0";
    } else {
      // The point falls inside the digits: 12345 with e 2 gives "123.45".
      out.append(d.digits, e + 1);
      out.push_back('.');
      out.append(d.digits + e + 1, n - e - 1);
    }
  } else if (e < 0 && e >= min_fixed_exp) {
    // Digits 15 with e -3 need two zeros after the point, which gives "0.0015".
    out += "0.";
    out.append(static_cast<size_t>(-e - 1), '0');
    out.append(d.digits, n);
  } else {
    // Digits 15 with e 20 give "1.5e+20". A single digit takes no point, as in "1e-7", and the
    // exponent alone still marks the number as a Float.
    out.push_back(d.digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(d.digits + 1, n - 1);
    }
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, e < 0 ? -e : e);
    out.append(buf, r.ptr);
  }
}

// An integer in decimal; a float with the bounds of its width (a float's
// shortest form has fewer digits), a NaN or an infinity as null.
template <typename T>
void append_json_number(std::string& out, T v) {
  if constexpr (std::is_integral_v<T>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
  } else if (!std::isfinite(v)) {
    // JSON has no spelling for these values, so they read back as Null and not as a number.
    out += "null";
  } else if constexpr (std::is_same_v<T, float>) {
    // The value must stay a float down to std::to_chars: 0.1f is written as "0.1", but widened to
    // double first it would be "0.10000000149011612". The bounds differ too: one millionth is
    // "0.000001" here and "1e-6" as a double.
    format_float(out, v, -6, 12);
  } else {
    format_float(out, v, -5, 15);
  }
}

}  // namespace

std::string format_json_f32(float f) {
  std::string out;
  append_json_number(out, f);
  return out;
}

std::string format_json_f64(double d) {
  std::string out;
  append_json_number(out, d);
  return out;
}

JsonWriter::JsonWriter(JsonLayout layout, size_t reserve) : layout_(layout) {
  out_.reserve(reserve);
}

// The depth is the number of open levels at the time of the call, so callers must push or pop
// counts_ with that in mind.
void JsonWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(counts_.size() * 2, ' ');
}

// Every value passes through here first. After key() the comma and line break are already written,
// so only the flag is cleared; at the top level there is nothing to separate.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  // An element of an array.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (layout_ == JsonLayout::Pretty) newline_indent();
}

void JsonWriter::key(std::string_view name) {
  // Needs an open level, so a key may only be written between begin_object and end_object. The
  // member is counted here, and before_value does not count it again.
  if (counts_.back()++ > 0) out_.push_back(',');
  if (layout_ == JsonLayout::Pretty) newline_indent();
  write_escaped(name);
  out_ += layout_ == JsonLayout::Pretty ? ": " : ":";
  after_key_ = true;
}

void JsonWriter::open_level(char bracket) {
  // Must run before the push: it counts the new container as an item of its parent and places the
  // comma there, not in the new level.
  before_value();
  out_.push_back(bracket);
  counts_.push_back(0);
}

void JsonWriter::close_level(char bracket) {
  uint32_t n = counts_.back();
  // Popping before the indentation puts the closing bracket in line with the parent's items. With
  // no items no line break is written, so the result is "{}" or "[]".
  counts_.pop_back();
  if (n > 0 && layout_ == JsonLayout::Pretty) newline_indent();
  out_.push_back(bracket);
}

void JsonWriter::begin_object() { open_level('{'); }
void JsonWriter::end_object() { close_level('}'); }
void JsonWriter::begin_array() { open_level('['); }
void JsonWriter::end_array() { close_level(']'); }

void JsonWriter::null_value() {
  before_value();
  out_ += "null";
}

void JsonWriter::bool_value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void JsonWriter::uint_member(std::string_view name, uint64_t u) {
  key(name);
  uint_value(u);
}

void JsonWriter::int_member(std::string_view name, int64_t i) {
  key(name);
  int_value(i);
}

void JsonWriter::bool_member(std::string_view name, bool b) {
  key(name);
  bool_value(b);
}

void JsonWriter::string_member(std::string_view name, std::string_view s) {
  key(name);
  string_value(s);
}

// The key is written even when the value is absent, so the member appears as null and is not left
// out.
void JsonWriter::optional_uint_member(std::string_view name, std::optional<uint64_t> u) {
  key(name);
  u ? uint_value(*u) : null_value();
}

void JsonWriter::optional_int_member(std::string_view name, std::optional<int64_t> i) {
  key(name);
  i ? int_value(*i) : null_value();
}

void JsonWriter::optional_f32_member(std::string_view name, std::optional<float> f) {
  key(name);
  f ? f32_value(*f) : null_value();
}

void JsonWriter::optional_string_member(std::string_view name,
                                        const std::optional<std::string>& s) {
  key(name);
  s ? string_value(*s) : null_value();
}

template <typename T>
void JsonWriter::number_value(T v) {
  before_value();
  append_json_number(out_, v);
}

void JsonWriter::uint_value(uint64_t u) { number_value(u); }
void JsonWriter::int_value(int64_t i) { number_value(i); }
void JsonWriter::f32_value(float f) { number_value(f); }
void JsonWriter::f64_value(double d) { number_value(d); }

void JsonWriter::string_value(std::string_view s) {
  before_value();
  write_escaped(s);
}

void JsonWriter::write_escaped(std::string_view s) {
  // Only the first failure is kept, and writing goes on regardless, so error() can be checked once
  // at the end.
  if (!error_ && !is_valid_utf8(s)) error_ = "string is not valid UTF-8";
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  size_t run = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Unsigned, so that the bytes of multi-byte UTF-8 characters compare as 0x80 and above and are
    // copied unchanged; as negative chars they would be taken for control characters.
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the plain bytes collected since the last escape in one piece. For a"b this appends a,
    // then the escaped quote, and the append after the loop adds b.
    out_.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out_ += "\\\""; break;
      case '\\': out_ += "\\\\"; break;
      case '\b': out_ += "\\b"; break;
      case '\t': out_ += "\\t"; break;
      case '\n': out_ += "\\n"; break;
      case '\f': out_ += "\\f"; break;
      case '\r': out_ += "\\r"; break;
      default:
        out_ += "\\u00";
        out_.push_back(kHex[c >> 4]);
        out_.push_back(kHex[c & 0xf]);
    }
  }
  out_.append(s.data() + run, s.size() - run);
  out_.push_back('"');
}

// Recurses once per nesting level. Members keep their stored order, and repeated keys are written
// as often as they occur.
void JsonWriter::value(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null: null_value(); break;
    case JsonKind::Bool: bool_value(v.as_bool()); break;
    case JsonKind::UInt: uint_value(v.as_uint()); break;
    case JsonKind::Int: int_value(v.as_int()); break;
    case JsonKind::Float: f64_value(v.as_float()); break;
    case JsonKind::String: string_value(v.as_string()); break;
    case JsonKind::Array:
      begin_array();
      for (const auto& item : v.as_array()) value(item);
      end_array();
      break;
    case JsonKind::Object:
      begin_object();
      for (const auto& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      break;
  }
}

std::string json_to_compact_string(const JsonValue& value) {
  JsonWriter w(JsonLayout::Compact);
  w.value(value);
  return w.take();
}

}  // namespace velstrand
