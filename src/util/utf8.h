#pragma once

// The rule of well-formed UTF-8 that every reader of stored or given text
// applies: a lead byte fixes the sequence's length and the range of its
// second byte (which shuts out overlong forms, surrogates and code points
// above U+10FFFF); every later byte is a continuation byte 0x80..0xbf.

#include <cstddef>
#include <string_view>

namespace velstrand {

struct Utf8Lead {
  size_t length = 0;  // 1 for ASCII, 2..4, or 0: not a lead byte
  unsigned char second_lo = 0x80;
  unsigned char second_hi = 0xbf;
};

constexpr Utf8Lead utf8_lead(unsigned char c) {
  if (c < 0x80) return {1};
  if (c >= 0xc2 && c <= 0xdf) return {2};
  if (c >= 0xe0 && c <= 0xef) {
    return {3, static_cast<unsigned char>(c == 0xe0 ? 0xa0 : 0x80),
            static_cast<unsigned char>(c == 0xed ? 0x9f : 0xbf)};
  }
  if (c >= 0xf0 && c <= 0xf4) {
    return {4, static_cast<unsigned char>(c == 0xf0 ? 0x90 : 0x80),
            static_cast<unsigned char>(c == 0xf4 ? 0x8f : 0xbf)};
  }
  return {0};
}

// Length of the well-formed UTF-8 sequence starting at s[i] (i < s.size()),
// or 0 when none starts there.
size_t utf8_sequence_length(std::string_view s, size_t i);

}  // namespace velstrand
