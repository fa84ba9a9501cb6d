// The text forms of the result classes' reprs.
#include "classes/text_forms.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdint>

namespace velstrand::py {

namespace {

// Characters that the quoted form writes as \u{...}: controls, separators
// other than the blank, format characters, private use and noncharacters.
bool is_unprintable(uint32_t c) {
  // Covers the C0 controls, then DEL together with the C1 controls; the blank 0x20 itself stays
  // printable.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case 0xa0: case 0xad: case 0x61c: case 0x6dd: case 0x70f: case 0x8e2: case 0x1680:
    case 0x180e: case 0x2028: case 0x2029: case 0x202f: case 0x205f: case 0x3000: case 0xfeff:
    case 0x110bd: case 0x110cd: case 0xe0001:
      return true;
    default: break;
  }
  if (c >= 0x600 && c <= 0x605) return true;
  if (c >= 0x2000 && c <= 0x200f) return true;
  if (c >= 0x202a && c <= 0x202e) return true;
  if (c >= 0x2060 && c <= 0x206f) return true;
  if (c >= 0xe000 && c <= 0xf8ff) return true;
  if (c >= 0xfff9 && c <= 0xfffb) return true;
  // The mask ignores bit 0 and everything above bit 15, so one test covers the last two code
  // points of each plane: 0x1ffff & 0xfffe is 0xfffe.
  if ((c & 0xfffe) == 0xfffe) return true;  // U+xxFFFE, U+xxFFFF
  if (c >= 0xfdd0 && c <= 0xfdef) return true;
  if (c >= 0x13430 && c <= 0x1343f) return true;
  if (c >= 0x1bca0 && c <= 0x1bca3) return true;
  if (c >= 0x1d173 && c <= 0x1d17a) return true;
  if (c >= 0xe0020 && c <= 0xe007f) return true;
  if (c >= 0xf0000) return true;  // supplementary private use planes
  return false;
}

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as themselves so
// that a repr never fails (stored texts are valid UTF-8).
uint32_t next_code_point(std::string_view s, size_t& i, size_t& len) {
  auto b = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> int {
    // A sequence cut off by the end of the text gives -1, the same as a byte that is not a
    // continuation, so nothing past the end is read.
    if (i + k >= s.size()) return -1;
    auto c = static_cast<unsigned char>(s[i + k]);
    return (c & 0xc0) == 0x80 ? (c & 0x3f) : -1;
  };
  if (b < 0x80) {
    len = 1;
    return b;
  }
  // n is the number of continuation bytes the lead byte announces, and the shifted mask keeps the
  // lead's payload bits. For 0xc3 0xa9, n is 1, the lead gives 0x03, and (0x03 << 6) | 0x29 is
  // 0xe9.
  int n = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : b >= 0xc0 ? 1 : 0;
  uint32_t cp = b & (0x3f >> n);
  for (int k = 1; k <= n; ++k) {
    int c = cont(static_cast<size_t>(k));
    // A broken sequence consumes its lead byte only, so the next call starts again at the byte
    // right after it.
    if (c < 0) {
      len = 1;
      return b;
    }
    cp = (cp << 6) | static_cast<uint32_t>(c);
  }
  len = static_cast<size_t>(n) + 1;
  return cp;
}

// With no precision given, to_chars writes the fewest digits that read back as the same double.
// Fixed notation of a very large or very small double takes over 300 characters, hence the buffer
// size.
std::string shortest(double v, std::chars_format format) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, format);
  return std::string(buf, res.ptr);
}

// Fills `out` and returns true for NaN and the infinities; a finite value leaves `out` untouched.
// The float forms call it first and return `out` at once on true.
bool non_finite(double v, std::string& out) {
  if (std::isnan(v)) {
    out = "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out = v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

}  // namespace

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    uint32_t c = next_code_point(text, i, len);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_unprintable(c)) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          // Copies the source bytes instead of encoding the code point again.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// An empty list gives [], and two items give ["a", "b"], each escaped by quoted_text.
std::string text_list(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted_text(items[i]);
  }
  out += "]";
  return out;
}

// Never uses an exponent and adds no fraction to whole numbers: 1.0 gives 1.
std::string plain_float(double v) {
  std::string out;
  if (non_finite(v, out)) return out;
  return shortest(v, std::chars_format::fixed);
}

std::string fixed_float(double v, int digits) {
  std::string out;
  if (non_finite(v, out)) return out;
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, digits);
  return std::string(buf, res.ptr);
}

std::string debug_float(double v) {
  std::string out;
  if (non_finite(v, out)) return out;
  double mag = std::fabs(v);
  // Zero needs its own test because its magnitude lies below the lower bound. The upper bound is
  // exclusive, so 1e16 already takes the exponent form.
  if (v == 0.0 || (mag >= 1e-4 && mag < 1e16)) {
    out = shortest(v, std::chars_format::fixed);
    // Keeps a whole number recognisable as a float: 3.0 comes back as "3" and leaves as "3.0".
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
  }
  // "1.5e+20" -> "1.5e20", "1e-05" -> "1e-5".
  std::string sci = shortest(v, std::chars_format::scientific);
  size_t e = sci.find('e');
  out = sci.substr(0, e + 1);
  std::string_view exp = std::string_view(sci).substr(e + 1);
  if (!exp.empty() && (exp.front() == '+' || exp.front() == '-')) {
    // A minus sign is kept and a plus sign dropped; both are then cut off so that the zero
    // stripping starts at the digits.
    if (exp.front() == '-') out.push_back('-');
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out.append(exp);
  return out;
}

std::string optional_int(const std::optional<int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
std::string optional_uint(const std::optional<uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : "None";
}
// The inner value takes the debug form, so 1.0 gives Some(1.0) and not Some(1).
std::string optional_float(const std::optional<double>& v) {
  return v ? fmt::format("Some({})", debug_float(*v)) : "None";
}
std::string optional_text(const std::optional<std::string>& v) {
  return v ? fmt::format("Some({})", quoted_text(*v)) : "None";
}

}  // namespace velstrand::py
