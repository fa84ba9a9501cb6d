/*
 * Builds three messages of one shape, what was found first and what was expected after it; the
 * caller's texts go in as they are, without quoting or escaping.
 */
#include "core/decode_errors.h"

#include <fmt/format.h>

namespace velstrand {

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length_text(uint64_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

}  // namespace velstrand
