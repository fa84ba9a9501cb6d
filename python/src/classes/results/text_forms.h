// The text forms of the result classes' reprs. Each repr template says which
// form fills which placeholder:
//   integer     decimal (fmt's {}), booleans as the lower-case words true/false
//   quoted      "…" with \" \\ \t \r \n \0 and \u{hex} for unprintable characters
//   text list   [ quoted, quoted ]
//   plain float shortest round-trip digits, positional, no ".0" when integral
//   fixed float exactly rounded to N digits after the point (ties to even)
//   debug float positional with at least one fractional digit inside
//               [1e-4, 1e16) or zero, else shortest mantissa and exponent
//   optional    None, or Some(value) with a float in the debug form
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velstrand::py {

inline const char* bool_word(bool b) { return b ? "true" : "false"; }

std::string quoted_text(std::string_view text);
std::string text_list(std::span<const std::string> items);
std::string plain_float(double v);
std::string fixed_float(double v, int digits);
std::string debug_float(double v);

std::string optional_int(const std::optional<int64_t>& v);
std::string optional_uint(const std::optional<uint64_t>& v);
std::string optional_float(const std::optional<double>& v);
std::string optional_text(const std::optional<std::string>& v);

}  // namespace velstrand::py
