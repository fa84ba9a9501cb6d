// Text quoted for a message, as the debug forms of keys and names show it.
#pragma once

#include <string>
#include <string_view>

namespace velstrand {

// `text` in double quotes with backslash escapes for quotes, backslashes,
// \n, \r, \t and NUL, and \u{hex} for the other control characters and
// DEL: "a\"b". Other bytes are kept as they are.
std::string quoted_text(std::string_view text);

}  // namespace velstrand
