// The decimal text of an unsigned 64-bit value as tagged literals write it
// ({"type": "uint", "value": "..."}): an optional '+', then one or more
// ASCII digits and nothing else, at most 18446744073709551615.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velstrand {

std::optional<uint64_t> parse_u64_decimal_text(std::string_view text);

}  // namespace velstrand
