// Text by characters (Unicode scalar values) for the string functions:
// counting, cutting, trimming and the full case mappings.
//
// Text is UTF-8. A byte that does not start a well-formed sequence counts as
// one character of its own and passes through every function unchanged, so
// no input is refused or lost.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velstrand::query {

// Whether every byte belongs to a well-formed sequence.
bool utf8_valid(std::string_view text);
uint64_t utf8_char_count(std::string_view text);
// The characters from `start` (counted from 0) on, at most `length` of them;
// empty when `start` is at or past the end.
std::string_view utf8_substring(std::string_view text, uint64_t start, uint64_t length);
// Without leading and trailing White_Space characters.
std::string_view unicode_trim(std::string_view text);
// The default full case mappings (a sharp s upper-cases to SS); lower-casing
// applies the final-sigma rule.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace velstrand::query
