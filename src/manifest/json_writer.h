// A streaming JSON writer with the layout and number forms of the manifest:
//
// - Pretty: every member and element on a line of its own, two spaces of
//   indentation per level, ": " after a key, an empty object or array as
//   "{}" or "[]" on its key's line, no line feed after the last bracket.
//   Compact: the same tokens without any whitespace.
// - Strings as UTF-8; only '"', '\\' and control characters are escaped
//   (\b \t \n \f \r, otherwise \u00xx in lower-case hex).
// - Integers in plain decimal. Floats as the shortest digits that read back
//   as the same value, placed by the decimal exponent E of the first digit:
//   whole numbers with E up to 12 (32-bit) or 15 (64-bit) as "d…d.0",
//   fractions with E in [0, n-1) as "d.d", small magnitudes with E from -6
//   (32-bit) or -5 (64-bit) up to -1 as "0.0…d", all others as "d.de+X";
//   zero as 0.0 or -0.0; NaN and infinities as null.
//
// The writer never fails on its own; a string that is not valid UTF-8 is
// written as given and recorded as the first error, which the caller must
// check before it uses the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/json_value.h"

namespace velstrand {

enum class JsonLayout : uint8_t { Pretty, Compact };

class JsonWriter {
 public:
  explicit JsonWriter(JsonLayout layout = JsonLayout::Pretty, size_t reserve = 128);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // The next value written is this member's value.
  void key(std::string_view name);

  void null_value();
  void bool_value(bool b);
  void uint_value(uint64_t u);
  void int_value(int64_t i);
  void f32_value(float f);
  void f64_value(double d);
  void string_value(std::string_view s);
  // A whole parsed or built value; floats use the 64-bit form.
  void value(const JsonValue& v);

  // A member and its value in one call; an absent optional value is null.
  void uint_member(std::string_view name, uint64_t u);
  void int_member(std::string_view name, int64_t i);
  void bool_member(std::string_view name, bool b);
  void string_member(std::string_view name, std::string_view s);
  void optional_uint_member(std::string_view name, std::optional<uint64_t> u);
  void optional_int_member(std::string_view name, std::optional<int64_t> i);
  void optional_f32_member(std::string_view name, std::optional<float> f);
  void optional_string_member(std::string_view name, const std::optional<std::string>& s);

  // The first string that was not valid UTF-8, described; none when the
  // text is sound.
  const std::optional<std::string>& error() const { return error_; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  // An object or array: its bracket, and the count of its items at its level.
  void open_level(char bracket);
  void close_level(char bracket);
  void before_value();
  template <typename T>
  void number_value(T v);
  void newline_indent();
  void write_escaped(std::string_view s);

  JsonLayout layout_;
  std::string out_;
  // Items written so far at each open level.
  std::vector<uint32_t> counts_;
  bool after_key_ = false;
  std::optional<std::string> error_;
};

// The float texts on their own (without quotes), as the writer writes them.
std::string format_json_f32(float f);
std::string format_json_f64(double d);

// `value` as compact JSON text.
std::string json_to_compact_string(const JsonValue& value);

}  // namespace velstrand
