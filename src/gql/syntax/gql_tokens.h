// The tokens of a GQL statement: what the lexer produces and the parser reads.
// A token is its kind with its payload and the span of the text it came from.
// Only identifiers and string literals own text; a keyword token holds its
// id, and code that needs its spelling reads the span's bytes of the
// statement text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/engine_error.h"

namespace velstrand::gql {

// The ids are the tags of a token's payload and do not change.
enum class GqlTokenKind : uint8_t {
  Identifier = 0,
  Keyword = 1,
  Integer = 2,
  Float = 3,
  String = 4,
  LParen = 5,
  RParen = 6,
  LBracket = 7,
  RBracket = 8,
  LBrace = 9,
  RBrace = 10,
  Colon = 11,
  Comma = 12,
  Dot = 13,
  Dollar = 14,
  Semicolon = 15,
  Eq = 16,
  NotEq = 17,
  Lt = 18,
  Le = 19,
  Gt = 20,
  Ge = 21,
  Minus = 22,
  Arrow = 23,
  LeftArrow = 24,
  Star = 25,
  Pipe = 26,
  Plus = 27,
  PlusEq = 28,
  Slash = 29,
  Eof = 30,
};

// The fifty reserved words, recognised in any ASCII letter case. The ids are
// fixed (three places are out of alphabetical order on purpose).
enum class GqlKeyword : uint8_t {
  Alter, And, As, Asc, By, Call, Case, Contains, Constraint, Create,
  Delete, Desc, Detach, Distinct, Drop, Else, End, Ends, Exists, False,
  Foreach, Graph, In, Index, Is, Limit, Load, Match, Merge, Not,
  Null, Offset, On, Optional, Or, Order, Remove, Return, Set, Show,
  Skip, Starts, True, Then, Union, Unwind, Use, Where, When, With,
};
inline constexpr size_t kGqlKeywordCount = 50;

// The reserved word of `word` (any letter case), or nothing. Allocates
// nothing.
std::optional<GqlKeyword> gql_keyword_of(std::string_view word);
// The upper-case spelling of a keyword ("MATCH").
std::string_view gql_keyword_text(GqlKeyword k);
std::string_view gql_token_kind_name(GqlTokenKind k);

struct GqlToken {
  GqlTokenKind kind = GqlTokenKind::Eof;
  GqlKeyword keyword = GqlKeyword::Alter;  // Keyword only
  int64_t int_value = 0;                   // Integer only
  double float_value = 0;                  // Float only
  std::string text;                        // Identifier and String only
  SourceSpan span;

  bool is(GqlTokenKind k) const { return kind == k; }
  bool is_keyword(GqlKeyword k) const { return kind == GqlTokenKind::Keyword && keyword == k; }
  // +1 for '(', '[' or '{', -1 for ')', ']' or '}', 0 for any other token:
  // the step of the scans that track bracket depth ahead of the parser.
  int bracket_step() const {
    switch (kind) {
      case GqlTokenKind::LParen:
      case GqlTokenKind::LBracket:
      case GqlTokenKind::LBrace: return 1;
      case GqlTokenKind::RParen:
      case GqlTokenKind::RBracket:
      case GqlTokenKind::RBrace: return -1;
      default: return 0;
    }
  }
};

}  // namespace velstrand::gql
