// Reserved-word recognition: by the word's length first, then by a
// case-folded comparison against the few words of that length.
#include <array>

#include "gql/gql_tokens.h"

namespace velstrand::gql {

namespace {

// The position of a word is its GqlKeyword value, cast both ways below, so this table and the enum
// must keep the same order. Words must be in upper case, since only the input is folded.
constexpr std::array<std::string_view, kGqlKeywordCount> kWords = {
    "ALTER",   "AND",      "AS",     "ASC",      "BY",       "CALL",   "CASE",   "CONTAINS",
    "CONSTRAINT", "CREATE", "DELETE", "DESC",    "DETACH",   "DISTINCT", "DROP", "ELSE",
    "END",     "ENDS",     "EXISTS", "FALSE",    "FOREACH",  "GRAPH",  "IN",     "INDEX",
    "IS",      "LIMIT",    "LOAD",   "MATCH",    "MERGE",    "NOT",    "NULL",   "OFFSET",
    "ON",      "OPTIONAL", "OR",     "ORDER",    "REMOVE",   "RETURN", "SET",    "SHOW",
    "SKIP",    "STARTS",   "TRUE",   "THEN",     "UNION",    "UNWIND", "USE",    "WHERE",
    "WHEN",    "WITH",
};

// Folds ASCII letters only: 'a' is 97 and becomes 65, 'A'. Other bytes pass unchanged.
constexpr char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Both words must have the same length, because only the first one bounds the loop. The length
// buckets ensure this.
bool equals_folded(std::string_view word, std::string_view upper_word) {
  for (size_t i = 0; i < word.size(); ++i) {
    if (upper(word[i]) != upper_word[i]) return false;
  }
  return true;
}

// For each length 2..10, the keyword ids of that length.
struct ByLength {
  // Indexed by word length, with slots 0 and 1 left empty. The longest word, CONSTRAINT, has 10
  // letters and sets the size of 11.
  std::array<std::array<uint8_t, kGqlKeywordCount>, 11> ids{};
  std::array<uint8_t, 11> count{};
  constexpr ByLength() {
    for (size_t i = 0; i < kWords.size(); ++i) {
      size_t n = kWords[i].size();
      // ALTER, id 0, goes to ids[5][0], and the next five-letter word, FALSE, id 19, to ids[5][1].
      // A longer keyword needs larger arrays and a wider range in gql_keyword_of.
      ids[n][count[n]++] = static_cast<uint8_t>(i);
    }
  }
};
constexpr ByLength kByLength;

// Indexed by the GqlTokenKind value, so the order must follow that enum.
constexpr std::array<std::string_view, 31> kKindNames = {
    "Identifier", "Keyword", "Integer", "Float",  "String", "LParen", "RParen", "LBracket",
    "RBracket",   "LBrace",  "RBrace",  "Colon",  "Comma",  "Dot",    "Dollar", "Semicolon",
    "Eq",         "NotEq",   "Lt",      "Le",     "Gt",     "Ge",     "Minus",  "Arrow",
    "LeftArrow",  "Star",    "Pipe",    "Plus",   "PlusEq", "Slash",  "Eof",
};

}  // namespace

std::optional<GqlKeyword> gql_keyword_of(std::string_view word) {
  // Also keeps the length within the bounds of the tables read next.
  if (word.size() < 2 || word.size() > 10) return std::nullopt;
  const auto& ids = kByLength.ids[word.size()];
  for (uint8_t i = 0; i < kByLength.count[word.size()]; ++i) {
    if (equals_folded(word, kWords[ids[i]])) return static_cast<GqlKeyword>(ids[i]);
  }
  return std::nullopt;
}

// Returns the upper-case spelling, whatever case the query used.
std::string_view gql_keyword_text(GqlKeyword k) { return kWords[static_cast<size_t>(k)]; }

std::string_view gql_token_kind_name(GqlTokenKind k) { return kKindNames[static_cast<size_t>(k)]; }

}  // namespace velstrand::gql
