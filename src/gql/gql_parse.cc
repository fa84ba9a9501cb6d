// parse_gql: the two cheap checks (a zero depth limit, an oversized text),
// then the lexer and the statement parser.
#include <fmt/format.h>

#include "gql/gql_lexer.h"
#include "gql/gql_options.h"
#include "gql/gql_parse.h"
#include "gql/gql_parser.h"

namespace velstrand::gql {

Result<GqlStatement> parse_gql(std::string_view text, const GqlParseLimits& limits) {
  if (limits.max_ast_depth == 0) {
    // The span covers the first whole character, clamped to the text in case a multi-byte
    // character is cut short. Empty text gives an empty span.
    size_t first = text.empty() ? 0 : std::min(utf8_char_length(static_cast<unsigned char>(text[0])), text.size());
    return Err(EngineError::gql_parse("max_ast_depth must be at least 1", SourceSpan{0, first, 1, 1}));
  }
  if (text.size() > limits.max_query_bytes) {
    // The span starts at the first byte over the limit and runs to the end: 120 bytes against a
    // limit of 100 give offset 100, length 20. The line and column are placeholders until the next
    // call fills them in.
    SourceSpan span{limits.max_query_bytes, text.size() - limits.max_query_bytes, 1, 1};
    gql_position_at(text, limits.max_query_bytes, span.line, span.column);
    return Err(EngineError::gql_parse(
        fmt::format("query exceeds max_query_bytes of {} bytes", limits.max_query_bytes), span));
  }
  std::vector<GqlToken> tokens = VS_TRY(lex_gql(text));
  GqlParser parser(std::move(tokens), text, limits);
  return parse_gql_statement(parser);
}

GqlParseLimits gql_parse_limits(const GqlOptions& o) {
  return GqlParseLimits{o.max_query_bytes, o.max_ast_depth, o.max_literal_items};
}

}  // namespace velstrand::gql
