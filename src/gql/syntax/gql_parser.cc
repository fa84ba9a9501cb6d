// The parser core: token operations, the nesting counter and the statement
// dispatch. The dispatch tries, in this order, a property-index statement
// (CREATE/DROP PROPERTY INDEX, SHOW [NODE|EDGE] PROPERTY INDEX[ES]), a
// schema statement (ALTER/DROP/CHECK CURRENT GRAPH TYPE, SHOW CURRENT,
// SHOW NODE|EDGE SCHEMA[S]), and then a read query or a mutation.
#include "gql/syntax/gql_parser.h"

#include <fmt/format.h>

namespace velstrand::gql {

// Supplies the cursor operations, error builders and nesting counter that the grammar functions
// share through one GqlParser, and decides which grammar a statement belongs to.
// parse_gql_statement first looks ahead with word_at, which consumes nothing, then lets the chosen
// parser advance over the tokens; index and schema statements must then pass expect_statement_end.
// Nesting is counted in nesting_: enter raises it and returns a scope whose destructor lowers it
// again, unless the scope's parser pointer is null.
GqlNestingScope::~GqlNestingScope() {
  if (p_ != nullptr) --p_->nesting_;
}

// The effective limit is the smaller of the caller's and the fixed ceiling: 256 stays 256, while
// 5000 becomes 1024. token_text hands out views into the text, so its characters must outlive the
// parser.
GqlParser::GqlParser(std::vector<GqlToken> tokens, std::string_view text,
                     const GqlParseLimits& limits)
    : tokens_(std::move(tokens)),
      text_(text),
      limits_(limits),
      depth_limit_(std::min(limits.max_ast_depth, kGqlMaxNesting)) {}

// A keyword's spelling is cut from the source by its span, which keeps the letter case as written.
// The offset test comes first because substr throws when the offset lies beyond the end.
std::string_view GqlParser::token_text(const GqlToken& t) const {
  if (t.kind == GqlTokenKind::Keyword) {
    if (t.span.offset >= text_.size()) return {};
    return text_.substr(t.span.offset, t.span.length);
  }
  return t.text;
}

// Only the token's letters are folded, so `word` must be given in lowercase: INDEX matches
// "index", but nothing matches "Index". Keyword tokens count as well as identifiers, so a word
// matches whether or not it is reserved. An index past the end gives false, which lets callers
// look several tokens ahead without a bounds check.
bool GqlParser::word_at(size_t index, std::string_view word) const {
  if (index >= tokens_.size()) return false;
  const GqlToken& t = tokens_[index];
  if (t.kind != GqlTokenKind::Identifier && t.kind != GqlTokenKind::Keyword) return false;
  std::string_view s = token_text(t);
  if (s.size() != word.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != word[i]) return false;
  }
  return true;
}

// On a mismatch the cursor stays where it is and the error carries the current token's span;
// expect_word and expect_kind work the same way.
Result<const GqlToken*> GqlParser::expect_keyword(GqlKeyword k, std::string_view message) {
  if (!is_keyword(k)) return Err(error_at_current(std::string(message)));
  return &advance();
}

Result<const GqlToken*> GqlParser::expect_word(std::string_view w, std::string_view message) {
  if (!word(w)) return Err(error_at_current(std::string(message)));
  return &advance();
}

Result<const GqlToken*> GqlParser::expect_kind(GqlTokenKind k, std::string_view message) {
  if (!is(k)) return Err(error_at_current(std::string(message)));
  return &advance();
}

EngineError GqlParser::error_at_current(std::string message) const {
  return EngineError::gql_parse(std::move(message), current().span);
}

EngineError GqlParser::error_at(size_t index, std::string message) const {
  return EngineError::gql_parse(std::move(message), at(index).span);
}

EngineError GqlParser::unsupported_at_current(std::string feature, std::string message) const {
  return EngineError::gql_unsupported(std::move(feature), std::move(message), current().span);
}

// The loop starts at the current token: with pos_ 2 it tries 2, 1, 0. At the end of input this
// steps back over Eof to the last real token; if there is none, the Eof span is returned.
SourceSpan GqlParser::last_token_span() const {
  for (size_t i = pos_ + 1; i-- > 0;) {
    if (tokens_[i].kind != GqlTokenKind::Eof) return tokens_[i].span;
  }
  return tokens_[pos_].span;
}

// Starts one token before the cursor. With pos_ 0 the loop does not run and the current token's
// span is the answer.
SourceSpan GqlParser::previous_token_span() const {
  for (size_t i = pos_; i-- > 0;) {
    if (tokens_[i].kind != GqlTokenKind::Eof) return tokens_[i].span;
  }
  return tokens_[pos_].span;
}

EngineError GqlParser::depth_error(SourceSpan span) const {
  return EngineError::gql_parse(fmt::format("AST depth exceeds max_ast_depth of {}", depth_limit_),
                                span);
}

Result<GqlNestingScope> GqlParser::enter(SourceSpan at) {
  // The test comes before the increment, so a refused level leaves the counter unchanged. With a
  // limit of 3, the third open level passes (2 + 1 is not above 3) and the fourth is refused.
  if (nesting_ + 1 > depth_limit_) return Err(depth_error(at));
  deepest_nesting_ = std::max(deepest_nesting_, ++nesting_);
  return GqlNestingScope(this);
}

// Counts like enter but returns no scope, so nothing lowers the counter automatically when the
// caller returns.
Result<void> GqlParser::enter_level(SourceSpan at) {
  if (nesting_ + 1 > depth_limit_) return Err(depth_error(at));
  deepest_nesting_ = std::max(deepest_nesting_, ++nesting_);
  return {};
}

// Offset 10 and end 25 give length 15. An end at or before the start gives 0, where the unsigned
// subtraction could otherwise wrap to a huge length.
SourceSpan span_to_end(const SourceSpan& start, uint64_t end) {
  return SourceSpan{start.offset, end > start.offset ? end - start.offset : 0, start.line,
                    start.column};
}

SourceSpan span_between(const SourceSpan& start, const SourceSpan& end_span) {
  return span_to_end(start, span_end(end_span));
}

// CREATE and DROP also begin other statements, so the two words after them decide: CREATE (n)
// gives false and goes on to the later tests. The plural INDEXES is accepted only after SHOW.
bool is_property_index_statement(const GqlParser& p) {
  size_t i = p.position();
  const GqlToken& first = p.at(i);
  if (first.is_keyword(GqlKeyword::Create) || first.is_keyword(GqlKeyword::Drop)) {
    return p.word_at(i + 1, "property") && p.word_at(i + 2, "index");
  }
  if (!first.is_keyword(GqlKeyword::Show)) return false;
  auto index_word = [&](size_t at) { return p.word_at(at, "index") || p.word_at(at, "indexes"); };
  if (p.word_at(i + 1, "property")) return index_word(i + 2);
  return (p.word_at(i + 1, "node") || p.word_at(i + 1, "edge")) && p.word_at(i + 2, "property") &&
         index_word(i + 3);
}

bool is_schema_statement(const GqlParser& p) {
  size_t i = p.position();
  const GqlToken& first = p.at(i);
  auto current_graph_type = [&] {
    return p.word_at(i + 1, "current") && p.word_at(i + 2, "graph") && p.word_at(i + 3, "type");
  };
  if (first.is_keyword(GqlKeyword::Alter) || first.is_keyword(GqlKeyword::Drop) ||
      p.word_at(i, "check")) {
    return current_graph_type();
  }
  if (!first.is_keyword(GqlKeyword::Show)) return false;
  // SHOW CURRENT is claimed on this one word, so whatever follows it is left to
  // parse_schema_statement to accept or refuse.
  if (p.word_at(i + 1, "current")) return true;
  return (p.word_at(i + 1, "node") || p.word_at(i + 1, "edge")) &&
         (p.word_at(i + 2, "schema") || p.word_at(i + 2, "schemas"));
}

Result<void> expect_statement_end(GqlParser& p, std::string_view message) {
  if (p.is(GqlTokenKind::Semicolon)) {
    // The semicolon's span is saved so that the error points at it and not at the token after it.
    // One trailing semicolon is accepted; a second one is reported as multiple statements.
    SourceSpan semi = p.advance().span;
    if (!p.at_end_of_input()) {
      return Err(EngineError::gql_parse("multiple statements are not supported", semi));
    }
    return {};
  }
  if (!p.at_end_of_input()) return Err(p.error_at_current(std::string(message)));
  return {};
}

// The current token must already be UNION, since it is consumed without a test. The returned flag
// is true for UNION ALL.
Result<std::pair<SourceSpan, bool>> parse_union_keyword(GqlParser& p) {
  SourceSpan union_span = p.advance().span;
  bool all = p.word("all");
  if (all) p.advance();
  if (auto refused = reject_unsupported_statement(p)) return Err(std::move(*refused));
  return std::pair{union_span, all};
}

namespace {

template <typename Statement>
SourceSpan statement_span(const Statement& s) {
  return std::visit([](const auto& v) { return v.span; }, s.v);
}

}  // namespace

Result<GqlStatement> parse_gql_statement(GqlParser& p) {
  if (is_property_index_statement(p)) {
    GqlIndexStatement s = VS_TRY(parse_index_statement(p));
    VS_TRY(expect_statement_end(p, "unexpected token after index statement"));
    // The span is read in a statement of its own because s is moved in the next call, and the
    // order in which arguments are evaluated is not fixed.
    SourceSpan span = statement_span(s);
    return make_statement(std::move(s), span, GqlStatementKind::Index);
  }
  if (is_schema_statement(p)) {
    GqlSchemaStatement s = VS_TRY(parse_schema_statement(p));
    VS_TRY(expect_statement_end(p, "unexpected token after schema statement"));
    SourceSpan span = statement_span(s);
    return make_statement(std::move(s), span, GqlStatementKind::Schema);
  }
  // Anything the two lookahead tests did not claim ends up here, with the cursor still on the
  // first token.
  return parse_query_or_mutation(p);
}

}  // namespace velstrand::gql
