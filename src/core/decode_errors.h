// The texts of the decode errors every stored form reports alike, whether
// it is read as MessagePack or as JSON: a value of the wrong type, a value
// out of its range, a sequence or map of the wrong length. `found` says what
// was read ("integer `5`", "sequence", ...), `expected` what the field takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velstrand {

std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(uint64_t n, std::string_view expected);

}  // namespace velstrand
