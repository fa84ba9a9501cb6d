// parse_gql: the two cheap checks (a zero depth limit, an oversized text),
// then the lexer and the statement parser.
//
// The parser recurses once per nested construct, and a nested body (CALL or
// EXISTS) costs several frames of clause and expression parsers; the nesting
// counter bounds the recursion at kGqlMaxNesting levels, which is more stack
// than a caller's thread can be assumed to have. A statement whose brackets
// and CASE expressions nest deeper than kGqlCallerStackNesting is therefore
// parsed on a thread of its own with a stack sized for the ceiling. The
// statement records the height the parser met, for the later walks.
#include <fmt/format.h>

#include "gql/syntax/gql_deep_stack.h"
#include "gql/syntax/gql_lexer.h"
#include "gql/syntax/gql_options.h"
#include "gql/syntax/gql_parse.h"
#include "gql/syntax/gql_parser.h"
#include "util/thread_storage.h"

namespace velstrand::gql {

namespace {

// The deepest nesting of brackets and CASE ... END in the token list: an
// upper bound on the parser's recursion, in levels.
uint64_t token_nesting(const std::vector<GqlToken>& tokens) {
  uint64_t depth = 0, deepest = 0;
  for (const GqlToken& t : tokens) {
    int step = t.bracket_step();
    if (t.is_keyword(GqlKeyword::Case)) step = 1;
    if (t.is_keyword(GqlKeyword::End)) step = -1;
    if (step > 0) {
      deepest = std::max(deepest, ++depth);
    } else if (step < 0 && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

// The token list of the last statement parsed on this thread, kept empty
// for the next one: it is one allocation of several kilobytes, which costs
// more than any other allocation of a short parse (a request of that size
// first merges the allocator's freed small blocks). The list of a long
// statement is not kept.
constexpr size_t kKeptTokenCapacity = 256;
thread_local ThreadScratch<std::vector<GqlToken>> t_token_buffer;

}  // namespace

Result<GqlStatement> parse_gql(std::string_view text, const GqlParseLimits& limits) {
  if (limits.max_ast_depth == 0) {
    size_t first = text.empty() ? 0 : std::min(utf8_char_length(static_cast<unsigned char>(text[0])), text.size());
    return Err(EngineError::gql_parse("max_ast_depth must be at least 1", SourceSpan{0, first, 1, 1}));
  }
  if (text.size() > limits.max_query_bytes) {
    SourceSpan span{limits.max_query_bytes, text.size() - limits.max_query_bytes, 1, 1};
    gql_position_at(text, limits.max_query_bytes, span.line, span.column);
    return Err(EngineError::gql_parse(
        fmt::format("query exceeds max_query_bytes of {} bytes", limits.max_query_bytes), span));
  }
  std::vector<GqlToken> tokens = VS_TRY(lex_gql(text, std::move(t_token_buffer.get())));
  uint64_t nesting = token_nesting(tokens);
  GqlParser parser(std::move(tokens), text, limits);
  Result<GqlStatement> out = run_gql_walk(nesting, [&] { return parse_gql_statement(parser); });
  if (out) {
    out->height = std::max(nesting, parser.deepest());
    out->pattern_pieces = parser.pattern_pieces();
    out->pattern_pieces_span = parser.pattern_pieces_span();
  }
  std::vector<GqlToken> used = parser.release_tokens();
  used.clear();
  if (used.capacity() <= kKeptTokenCapacity) t_token_buffer.get() = std::move(used);
  return out;
}

GqlParseLimits gql_parse_limits(const GqlOptions& o) {
  return GqlParseLimits{o.max_query_bytes, o.max_ast_depth, o.max_literal_items};
}

}  // namespace velstrand::gql
