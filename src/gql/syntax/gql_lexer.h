// The GQL lexer: one forward pass over a statement's UTF-8 text with one
// character of lookahead. On success the token list holds the tokens in text
// order and ends with exactly one Eof token; the first lexical error is
// returned as GqlParse with its span and no tokens.
//
// Positions: lines are separated by LF alone; a column counts characters
// (a CR, a tab and a multi-byte character each take one).
#pragma once

#include <string_view>
#include <vector>

#include "gql/syntax/gql_tokens.h"
#include "util/result.h"

namespace velstrand::gql {

// `text` must be valid UTF-8 (it comes from a Python str).
Result<std::vector<GqlToken>> lex_gql(std::string_view text);
// The same, with the tokens written into `buffer` (emptied first), whose
// storage a caller that lexes one statement after another hands back in.
Result<std::vector<GqlToken>> lex_gql(std::string_view text, std::vector<GqlToken> buffer);

// The line and column of the first character that starts at or after byte
// `offset` (or just past the last character when none does).
void gql_position_at(std::string_view text, uint64_t offset, uint32_t& line, uint32_t& column);

// Appends the UTF-8 form of a code point below U+10000.
void append_utf8(std::string& out, uint32_t code_point);

// The byte length (1 to 4) of the UTF-8 character whose first byte is `b`.
inline size_t utf8_char_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 1;
}

}  // namespace velstrand::gql
