// Text quoted for a message, as the debug forms of keys and names show it.
#pragma once

#include <string>
#include <string_view>

namespace velstrand {

// `text` in double quotes with backslash escapes for quotes, backslashes,
// \n, \r, \t and NUL, and \u{hex} for the other control characters and
// DEL: "a\"b". Other bytes are kept as they are.
std::string quoted_text(std::string_view text);

// What NUL becomes: `\0`, as quoted_text writes it, or `\u{0}` like the
// other control characters.
enum class NulEscape : bool { Backslash0, Unicode };

// Appends `text` with quoted_text's escapes and without the quotes.
void append_quoted_escapes(std::string& out, std::string_view text, NulEscape nul = NulEscape::Backslash0);

}  // namespace velstrand
