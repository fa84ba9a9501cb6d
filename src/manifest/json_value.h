// A general JSON document model and its parser. Used for the database
// manifest and for the JSON property maps of the binding.
//
// The parser is strict RFC 8259 JSON over UTF-8 text: no comments, no
// trailing commas, no NaN literals. Every value remembers where it stood in
// the text so that callers that decode records from it can report their own
// errors "at line {} column {}" like the parser does. Objects keep their
// members in document order, repeated keys included: whether a repeated key
// is an error (a record field) or the later one wins (a name-keyed map) is
// the decoder's decision, not the parser's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/msgpack.h"  // is_valid_utf8
#include "util/variant_alt.h"

namespace velstrand {

// The character a one-letter JSON string escape stands for (the letter after
// the backslash: '"', '\\', '/', b, f, n, r, t), or nothing for any other.
inline std::optional<char> json_short_escape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

// A place in the text: 1-based line, and the number of bytes of that line
// up to and including the character the position names (so the 1-based
// column of that character; 0 when nothing of the line has been read).
struct JsonPos {
  uint32_t line = 1;
  uint32_t column = 0;
  bool operator==(const JsonPos&) const = default;
};

// A reader's failure: a message and where it was detected. Displayed as
// "{message} at line {line} column {column}".
struct JsonError {
  std::string message;
  JsonPos pos;

  std::string to_string() const;
  bool operator==(const JsonError&) const = default;
};

template <typename T = void>
using JsonResult = std::expected<T, JsonError>;

inline std::unexpected<JsonError> json_error(std::string message, JsonPos pos) {
  return std::unexpected(JsonError{std::move(message), pos});
}

// Integers without fraction or exponent are kept exactly: non-negative ones
// as UInt when they fit 64 bits, negative ones as Int when they fit 64 bits;
// every other number is a Float.
enum class JsonKind : uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

struct JsonMember;

class JsonValue {
 public:
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;

  JsonValue() = default;
  static JsonValue null();
  static JsonValue boolean(bool b);
  static JsonValue uint(uint64_t u);
  static JsonValue integer(int64_t i);  // non-negative values become UInt
  static JsonValue number(double f);
  static JsonValue string(std::string s);
  static JsonValue array(Array items);
  static JsonValue object(Object members);

  JsonKind kind() const { return static_cast<JsonKind>(v_.index()); }
  bool is_null() const { return kind() == JsonKind::Null; }
  bool is_string() const { return kind() == JsonKind::String; }
  bool is_array() const { return kind() == JsonKind::Array; }
  bool is_object() const { return kind() == JsonKind::Object; }
  bool is_number() const {
    auto k = kind();
    return k == JsonKind::UInt || k == JsonKind::Int || k == JsonKind::Float;
  }

  bool as_bool() const { return alt<JsonKind::Bool>(v_); }
  uint64_t as_uint() const { return alt<JsonKind::UInt>(v_); }
  int64_t as_int() const { return alt<JsonKind::Int>(v_); }
  double as_float() const { return alt<JsonKind::Float>(v_); }
  // Any number as a double (integers rounded to nearest).
  double as_double() const;
  const std::string& as_string() const { return alt<JsonKind::String>(v_); }
  const Array& as_array() const { return alt<JsonKind::Array>(v_); }
  Array& as_array() { return alt<JsonKind::Array>(v_); }
  const Object& as_object() const { return alt<JsonKind::Object>(v_); }
  Object& as_object() { return alt<JsonKind::Object>(v_); }

  // The last member named `key`; null when there is none or this is no object.
  const JsonValue* find(std::string_view key) const;

  // Where the value starts (its first character) and ends (its last
  // character) in the parsed text; both {1, 0} for built values.
  JsonPos begin;
  JsonPos end;

 private:
  // The factories emplace into a null value rather than building the variant
  // in place: GCC 12 with sanitizers reports a false maybe-uninitialized on
  // the in-place form.
  template <JsonKind K, typename T>
  static JsonValue holding(T&& x) {
    JsonValue v;
    v.v_.template emplace<static_cast<size_t>(K)>(std::forward<T>(x));
    return v;
  }

  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  JsonPos key_end;  // the closing quote of the key
};

// Nesting of arrays and objects that the parser accepts: 127 levels; the
// 128th fails with "recursion limit exceeded".
inline constexpr uint32_t kJsonDepthLimit = 128;

// Parses exactly one JSON value; only space, tab, line feed and carriage
// return may follow it ("trailing characters" otherwise). Strings must be
// valid UTF-8 ("invalid unicode code point").
JsonResult<JsonValue> parse_json(std::string_view text, uint32_t depth_limit = kJsonDepthLimit);

}  // namespace velstrand
