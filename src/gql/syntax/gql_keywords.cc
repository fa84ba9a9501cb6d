// Reserved-word recognition: by the word's length and first letter, then by
// a case-folded comparison against the one or two words that share them.
#include <array>

#include "gql/syntax/gql_tokens.h"

namespace velstrand::gql {

namespace {

// A word's position is its GqlKeyword value: gql_keyword_of casts the index to the enum and
// gql_keyword_text indexes by it, so the order must match the enum's. Words are in upper case and
// 2 to 10 letters long, as the lookup table requires.
constexpr std::array<std::string_view, kGqlKeywordCount> kWords = {
    "ALTER",   "AND",      "AS",     "ASC",      "BY",       "CALL",   "CASE",   "CONTAINS",
    "CONSTRAINT", "CREATE", "DELETE", "DESC",    "DETACH",   "DISTINCT", "DROP", "ELSE",
    "END",     "ENDS",     "EXISTS", "FALSE",    "FOREACH",  "GRAPH",  "IN",     "INDEX",
    "IS",      "LIMIT",    "LOAD",   "MATCH",    "MERGE",    "NOT",    "NULL",   "OFFSET",
    "ON",      "OPTIONAL", "OR",     "ORDER",    "REMOVE",   "RETURN", "SET",    "SHOW",
    "SKIP",    "STARTS",   "TRUE",   "THEN",     "UNION",    "UNWIND", "USE",    "WHERE",
    "WHEN",    "WITH",
};

constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Both words must have the same length, which the table lookup ensures, and the second must
// already be in upper case.
bool equals_folded(std::string_view word, std::string_view upper_word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (upper(word[i]) != upper_word[i]) return false;
  }
  return true;
}

// For each length 2..10 and first letter, the keyword ids (at most
// kPerSlot share both).
constexpr size_t kPerSlot = 4;
// Filled at compile time, so a slot that needed more than kPerSlot words would stop the build.
// Eleven rows let a length index directly; rows 0 and 1 stay empty.
struct ByLengthAndLetter {
  std::array<std::array<std::array<uint8_t, kPerSlot>, 26>, 11> ids{};
  std::array<std::array<uint8_t, 26>, 11> count{};
  constexpr ByLengthAndLetter() {
    for (size_t i = 0; i < kWords.size(); ++i) {
      size_t n = kWords[i].size();
      size_t letter = static_cast<size_t>(kWords[i][0] - 'A');
      ids[n][letter][count[n][letter]++] = static_cast<uint8_t>(i);
    }
  }
};
constexpr ByLengthAndLetter kByLengthAndLetter;

// Indexed by the GqlTokenKind value, so it must keep the enum's order.
constexpr std::array<std::string_view, 31> kKindNames = {
    "Identifier", "Keyword", "Integer", "Float",  "String", "LParen", "RParen", "LBracket",
    "RBracket",   "LBrace",  "RBrace",  "Colon",  "Comma",  "Dot",    "Dollar", "Semicolon",
    "Eq",         "NotEq",   "Lt",      "Le",     "Gt",     "Ge",     "Minus",  "Arrow",
    "LeftArrow",  "Star",    "Pipe",    "Plus",   "PlusEq", "Slash",  "Eof",
};

}  // namespace

// For "with", length 4 and letter 22 give WHEN and WITH, and the comparison picks the second.
std::optional<GqlKeyword> gql_keyword_of(std::string_view word) {
  if (word.size() < 2 || word.size() > 10) return std::nullopt;
  char first = upper(word[0]);
  // Words may start with an underscore, which has no column in the table.
  if (first < 'A' || first > 'Z') return std::nullopt;
  size_t letter = static_cast<size_t>(first - 'A');
  const auto& ids = kByLengthAndLetter.ids[word.size()][letter];
  for (uint8_t i = 0; i < kByLengthAndLetter.count[word.size()][letter]; ++i) {
    if (equals_folded(word, kWords[ids[i]])) return static_cast<GqlKeyword>(ids[i]);
  }
  return std::nullopt;
}

std::string_view gql_keyword_text(GqlKeyword k) { return kWords[static_cast<size_t>(k)]; }

std::string_view gql_token_kind_name(GqlTokenKind k) { return kKindNames[static_cast<size_t>(k)]; }

}  // namespace velstrand::gql
