// The JSON document model's values and the strict RFC 8259 parser that builds
// them, with the line and column of every value.
#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "manifest/json_value.h"
#include "util/result.h"
#include "util/utf8.h"

namespace velstrand {

std::string JsonError::to_string() const {
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

JsonValue JsonValue::null() { return JsonValue(); }
JsonValue JsonValue::boolean(bool b) { return holding<JsonKind::Bool>(b); }
JsonValue JsonValue::uint(uint64_t u) { return holding<JsonKind::UInt>(u); }
// Non-negative numbers are stored as UInt, so a value built here has kind Int only when it is
// negative. unsigned_within relies on this when it reports an Int as out of range without looking
// at it.
JsonValue JsonValue::integer(int64_t i) {
  if (i >= 0) return uint(static_cast<uint64_t>(i));
  return holding<JsonKind::Int>(i);
}
JsonValue JsonValue::number(double f) { return holding<JsonKind::Float>(f); }
JsonValue JsonValue::string(std::string s) { return holding<JsonKind::String>(std::move(s)); }
JsonValue JsonValue::array(Array items) { return holding<JsonKind::Array>(std::move(items)); }
JsonValue JsonValue::object(Object members) { return holding<JsonKind::Object>(std::move(members)); }

// Gives 0.0 for a value that is not a number, so callers that must tell the two apart check
// is_number() first, as json_f32 and json_f64 do. Integers beyond 2^53 may be rounded.
double JsonValue::as_double() const {
  switch (kind()) {
    case JsonKind::UInt: return static_cast<double>(as_uint());
    case JsonKind::Int: return static_cast<double>(as_int());
    case JsonKind::Float: return as_float();
    default: return 0.0;
  }
}

// The loop runs on after a match so that the last of several equal keys wins. The result is null
// for a missing key or a non-object, and otherwise points into this value, so it lasts no longer
// than the value does.
const JsonValue* JsonValue::find(std::string_view key) const {
  const JsonValue* found = nullptr;
  if (!is_object()) return found;
  for (const auto& m : as_object()) {
    if (m.key == key) found = &m.value;
  }
  return found;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A recursive descent parser over one cursor, i_. value() looks at the next character and hands
// over to a method for that form, and array() and object() call value() again for their contents.
// The first error ends the parse and is passed up unchanged, so no method restores the cursor or
// the depth on failure.
class Parser {
 public:
  Parser(std::string_view text, uint32_t depth_limit) : s_(text), remaining_depth_(depth_limit) {}

  JsonResult<JsonValue> document() {
    auto v = value();
    if (!v) return v;
    skip_ws();
    if (i_ < s_.size()) return fail_here("trailing characters");
    return v;
  }

 private:
  // Position of the character at index `i` (which is on the current line).
  JsonPos at(size_t i) const {
    // Columns start at 1 and count bytes, so a two-byte character takes two columns. An index
    // before line_start_ would wrap around.
    return {line_, static_cast<uint32_t>(i - line_start_ + 1)};
  }
  // Position after everything consumed so far.
  JsonPos consumed() const { return {line_, static_cast<uint32_t>(i_ - line_start_)}; }

  std::unexpected<JsonError> fail_here(std::string_view msg) const {
    // At the end of input there is no character to point at, so the position falls back to the
    // last one consumed.
    return json_error(std::string(msg), i_ < s_.size() ? at(i_) : consumed());
  }
  // What the input ended inside of, for the end-of-input message.
  enum class Inside : uint8_t { Value, String, List, Object };
  static std::string_view eof_message(Inside what) {
    switch (what) {
      case Inside::Value: return "EOF while parsing a value";
      case Inside::String: return "EOF while parsing a string";
      case Inside::List: return "EOF while parsing a list";
      case Inside::Object: return "EOF while parsing an object";
    }
    return {};
  }
  bool at_end() const { return i_ >= s_.size(); }
  std::unexpected<JsonError> fail_eof(Inside what) const {
    // The message depends on what was expected next: "[1" ends inside a list at column 2, while
    // "[1," ends where a value should start, at column 3.
    return json_error(std::string(eof_message(what)), consumed());
  }
  // Entering an array or object: fails once the nesting reaches the limit.
  // leave() gives the level back when the container is complete.
  bool enter() { return --remaining_depth_ != 0; }
  // Without this, siblings would add up as if nested. With a limit of 3, [[],[]] parses because
  // the first inner list returns its level, while [[[]]] fails at the third bracket.
  void leave() { ++remaining_depth_; }
  std::unexpected<JsonError> fail_depth() const { return fail_here("recursion limit exceeded"); }
  std::unexpected<JsonError> fail_code_point() const { return fail_here("invalid unicode code point"); }
  std::unexpected<JsonError> fail_lone_surrogate() const {
    return fail_here("lone leading surrogate in hex escape");
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      // This is the one place where the line advances. That suffices because a raw newline inside
      // a string is refused as a control character. A lone carriage return just counts as a
      // column.
      if (c == '\n') {
        ++i_;
        ++line_;
        line_start_ = i_;
      } else if (c == ' ' || c == '\t' || c == '\r') {
        ++i_;
      } else {
        break;
      }
    }
  }

  JsonResult<JsonValue> value() {
    skip_ws();
    if (at_end()) return fail_eof(Inside::Value);
    // Taken after the whitespace, so it marks the first character of the value itself.
    JsonPos begin = at(i_);
    JsonResult<JsonValue> out;
    switch (s_[i_]) {
      case 'n': out = literal("null", JsonValue::null()); break;
      case 't': out = literal("true", JsonValue::boolean(true)); break;
      case 'f': out = literal("false", JsonValue::boolean(false)); break;
      case '"': {
        std::string str;
        auto ok = string_body(str);
        if (!ok) return std::unexpected(ok.error());
        out = JsonValue::string(std::move(str));
        break;
      }
      case '[': out = array(); break;
      case '{': out = object(); break;
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) {
          out = number();
        } else {
          return fail_here("expected value");
        }
    }
    if (!out) return out;
    // The methods above build values without positions, so both are stamped here. The end is the
    // column of the last character, inclusive: "12" at the start of a line has begin 1 and end 2.
    // For a container that spans lines, the end lies on the closing bracket's line.
    out->begin = begin;
    out->end = {line_, static_cast<uint32_t>(i_ - line_start_)};
    return out;
  }

  // Checks the letters of the word and not what follows them. In "[nullx]" the null is accepted
  // and after_item then fails at the x.
  JsonResult<JsonValue> literal(std::string_view word, JsonValue v) {
    for (char expected : word) {
      if (at_end()) return fail_eof(Inside::Value);
      if (s_[i_] != expected) return fail_here("expected ident");
      ++i_;
    }
    return v;
  }

  // Called with s_[i_] == '"'; leaves i_ after the closing quote.
  JsonResult<void> string_body(std::string& out) {
    // Steps over the opening quote. Text is appended to `out`, which both callers pass in empty.
    ++i_;
    while (true) {
      // Plain ASCII is copied in whole runs; the scan stops at a quote, a backslash, a control
      // character or a non-ASCII byte, each of which is handled below.
      size_t run = i_;
      while (i_ < s_.size()) {
        auto c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (at_end()) return fail_eof(Inside::String);
      auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c < 0x20) return fail_here("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        // A length of 0 marks a malformed sequence; otherwise the bytes are copied unchanged, so
        // strings hold UTF-8.
        size_t n = utf8_sequence_length(s_, i_);
        if (n == 0) return fail_code_point();
        out.append(s_.data() + i_, n);
        i_ += n;
        continue;
      }
      // Backslash escape.
      ++i_;
      if (at_end()) return fail_eof(Inside::String);
      char e = s_[i_];
      if (auto plain = json_short_escape(e)) {
        out.push_back(*plain);
        ++i_;
        continue;
      }
      switch (e) {
        case 'u': {
          ++i_;
          uint32_t cp = VS_TRY(hex4());
          if (cp >= 0xd800 && cp <= 0xdbff) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u') {
              return fail_lone_surrogate();
            }
            i_ += 2;
            uint32_t lo = VS_TRY(hex4());
            if (lo < 0xdc00 || lo > 0xdfff) return fail_lone_surrogate();
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          } else if (cp >= 0xdc00 && cp <= 0xdfff) {
            // A trailing surrogate with no leading one before it is not a code point and could not
            // be encoded as UTF-8.
            return fail_code_point();
          }
          append_utf8(out, cp);
          continue;  // hex4 already moved past the digits
        }
        default: return fail_here("invalid escape");
      }
      ++i_;
    }
  }

  // Four hex digits at i_; leaves i_ after them.
  JsonResult<uint32_t> hex4() {
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) return fail_eof(Inside::String);
      int d = hex_digit(s_[i_]);
      if (d < 0) return fail_here("invalid escape");
      v = (v << 4) | static_cast<uint32_t>(d);
      ++i_;
    }
    return v;
  }

  // Checks the JSON number grammar by hand and then picks the kind. A literal with a fraction or
  // exponent becomes a Float even when it is whole, so the integer readers refuse 1.0 and 1e3.
  JsonResult<JsonValue> number() {
    size_t start = i_;
    bool negative = false;
    if (s_[i_] == '-') {
      negative = true;
      ++i_;
    }
    if (at_end()) return fail_eof(Inside::Value);
    if (!is_digit(s_[i_])) return fail_here("invalid number");
    size_t int_start = i_;
    // A leading zero must stand alone, so 0 and 0.5 pass and 01 fails at the 1.
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && is_digit(s_[i_])) return fail_here("invalid number");
    } else {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    size_t int_end = i_;
    bool is_integer = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      is_integer = false;
      ++i_;
      if (at_end()) return fail_eof(Inside::Value);
      if (!is_digit(s_[i_])) return fail_here("invalid number");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      is_integer = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (at_end()) return fail_eof(Inside::Value);
      if (!is_digit(s_[i_])) return fail_here("invalid number");
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    }
    if (is_integer) {
      uint64_t mag = 0;
      bool overflow = false;
      for (size_t k = int_start; k < int_end; ++k) {
        auto d = static_cast<uint64_t>(s_[k] - '0');
        // Tests before multiplying, so mag cannot wrap. For 18446744073709551615 the last step
        // compares 1844674407370955161 with the same number and passes; with a final 6 the bound
        // drops by one and overflow is set.
        if (mag > (UINT64_MAX - d) / 10) {
          overflow = true;
          break;
        }
        mag = mag * 10 + d;
      }
      if (!overflow) {
        if (!negative) return JsonValue::uint(mag);
        // The literal -0 becomes the unsigned 0 and loses its sign, whereas -0.0 goes through
        // float_literal and keeps it.
        if (mag == 0) return JsonValue::uint(0);
        // The extra 1 admits INT64_MIN, whose magnitude does not fit in int64_t. Subtracting in
        // unsigned arithmetic and casting afterwards avoids negating such a value as signed.
        if (mag <= static_cast<uint64_t>(INT64_MAX) + 1) {
          return JsonValue::integer(static_cast<int64_t>(0 - mag));
        }
      }
    }
    // Integers too large for 64 bits also end up here and become Floats: 18446744073709551616 is
    // kept as a double and not rejected.
    return float_literal(start, int_start, int_end);
  }

  // The literal s_[start, i_) as a double, correctly rounded.
  JsonResult<JsonValue> float_literal(size_t start, size_t int_start, size_t int_end) {
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    double d = 0;
    auto r = std::from_chars(first, last, d);
    // from_chars reports overflow and underflow with the same code and leaves d untouched, so the
    // digits must decide which of the two it was.
    if (r.ec == std::errc::result_out_of_range) {
      // Overflow is an error; underflow rounds to a signed zero.
      if (decimal_magnitude_positive(int_start, int_end)) {
        return json_error("number out of range", at(i_ - 1));
      }
      d = s_[start] == '-' ? -0.0 : 0.0;
    } else if (r.ec != std::errc() || r.ptr != last) {
      return json_error("invalid number", at(start));
    }
    if (!std::isfinite(d)) return json_error("number out of range", at(i_ - 1));
    return JsonValue::number(d);
  }

  // Whether the literal ending at i_ is at least 1 in magnitude, judged from
  // its digits and exponent (only consulted when conversion went out of range).
  bool decimal_magnitude_positive(size_t int_start, size_t int_end) const {
    // Position of the first non-zero digit relative to the decimal point.
    int64_t lead = 0;
    // `lead` is the power of ten of the first non-zero digit: 3 for 1234, -3 for 0.00123.
    bool found = false;
    for (size_t k = int_start; k < int_end; ++k) {
      if (s_[k] != '0') {
        lead = static_cast<int64_t>(int_end - k) - 1;
        found = true;
        break;
      }
    }
    size_t k = int_end;
    if (k < i_ && s_[k] == '.') {
      ++k;
      int64_t pos = -1;
      for (; k < i_ && is_digit(s_[k]); ++k, --pos) {
        if (!found && s_[k] != '0') {
          lead = pos;
          found = true;
        }
      }
    }
    // With no non-zero digit the value is zero, whatever its exponent.
    if (!found) return false;
    int64_t exp = 0;
    if (k < i_ && (s_[k] == 'e' || s_[k] == 'E')) {
      ++k;
      bool neg = false;
      // number() has already checked the grammar, so a digit is known to follow the sign and these
      // reads stay inside the literal.
      if (s_[k] == '+' || s_[k] == '-') neg = s_[k++] == '-';
      for (; k < i_; ++k) {
        // Growth stops once the exponent reaches 1e9, which keeps it below 1e10 and far from
        // int64_t overflow however many digits the input has.
        if (exp < 1'000'000'000) exp = exp * 10 + (s_[k] - '0');
      }
      if (neg) exp = -exp;
    }
    // 1e400 gives 0 + 400 and counts as overflow; 0.001e-400 gives -3 - 400 and counts as
    // underflow.
    return lead + exp >= 0;
  }

  JsonResult<JsonValue> array() {
    // Checked before the bracket is consumed, so a depth error points at the bracket that went too
    // deep.
    if (!enter()) return fail_depth();
    ++i_;
    JsonValue::Array items;
    skip_ws();
    if (at_end()) return fail_eof(Inside::List);
    if (s_[i_] == ']') {
      ++i_;
      leave();
      return JsonValue::array(std::move(items));
    }
    while (true) {
      auto item = value();
      if (!item) return item;
      items.push_back(std::move(*item));
      if (VS_TRY(after_item(Inside::List, ']', "expected `,` or `]`"))) break;
    }
    leave();
    return JsonValue::array(std::move(items));
  }

  // After an item of a list or object: true at its closing bracket, false
  // past a comma that another item follows, the error otherwise.
  JsonResult<bool> after_item(Inside inside, char close, std::string_view expected) {
    skip_ws();
    if (at_end()) return fail_eof(inside);
    const char c = s_[i_];
    if (c == close) {
      ++i_;
      return true;
    }
    if (c != ',') return fail_here(expected);
    ++i_;
    skip_ws();
    // Caught here because array() would otherwise report a missing value and object() a missing
    // key. If the input ends after the comma, the result is false and the caller's next step
    // reports the end.
    if (i_ < s_.size() && s_[i_] == close) return fail_here("trailing comma");
    return false;
  }

  JsonResult<JsonValue> object() {
    if (!enter()) return fail_depth();
    ++i_;
    JsonValue::Object members;
    skip_ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      leave();
      return JsonValue::object(std::move(members));
    }
    while (true) {
      skip_ws();
      if (at_end()) return fail_eof(Inside::Object);
      if (s_[i_] != '"') return fail_here("key must be a string");
      JsonMember m;
      auto ok = string_body(m.key);
      if (!ok) return std::unexpected(ok.error());
      // Recorded before whitespace is skipped, so it is the column of the closing quote. Errors
      // about the key, such as a duplicate field, are reported there.
      m.key_end = consumed();
      skip_ws();
      if (at_end()) return fail_eof(Inside::Object);
      if (s_[i_] != ':') return fail_here("expected `:`");
      ++i_;
      auto v = value();
      if (!v) return v;
      m.value = std::move(*v);
      // Members keep their input order and duplicates stay in; each consumer decides what a
      // repeated key means.
      members.push_back(std::move(m));
      if (VS_TRY(after_item(Inside::Object, '}', "expected `,` or `}`"))) break;
    }
    leave();
    return JsonValue::object(std::move(members));
  }

  std::string_view s_;
  size_t i_ = 0;
  uint32_t line_ = 1;
  // Index of the first byte of the current line; columns are measured from it.
  size_t line_start_ = 0;
  // Levels left before the limit, lowered by enter() and raised by leave().
  uint32_t remaining_depth_;
};

}  // namespace

// The text is needed only during the call, since strings and keys are copied into the result. A
// depth_limit of 1 admits scalars alone, because the first bracket already uses it up.
JsonResult<JsonValue> parse_json(std::string_view text, uint32_t depth_limit) {
  return Parser(text, depth_limit).document();
}

}  // namespace velstrand
