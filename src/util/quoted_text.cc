/*
 * Escapes text byte by byte onto the end of a caller's string, which keeps what it already held.
 */
#include "util/quoted_text.h"

#include <fmt/format.h>

namespace velstrand {

void append_quoted_escapes(std::string& out, std::string_view text, NulEscape nul) {
  for (char c : text) {
    // Unsigned: where char is signed, a UTF-8 byte such as 0xc3 would be negative and count as
    // below 0x20.
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == '\0' && nul == NulEscape::Backslash0) {
          out += "\\0";
        } else if (u < 0x20 || u == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", u);
        } else {
          out.push_back(c);
        }
    }
  }
}

std::string quoted_text(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_quoted_escapes(out, text);
  out.push_back('"');
  return out;
}

}  // namespace velstrand
