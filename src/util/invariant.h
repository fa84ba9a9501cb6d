// Broken internal invariants stop the engine: they are programming errors,
// never errors returned to users.
#pragma once

#include <string_view>

namespace velstrand {

// Prints "velstrand: broken invariant: {what}" to standard error and aborts.
[[noreturn]] void engine_invariant_failed(std::string_view what);

}  // namespace velstrand
