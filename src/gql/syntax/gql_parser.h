// The recursive-descent parser's state and the grammar functions the
// statement, clause and expression parsers share. Internal to src/gql.
//
// One GqlParser serves one statement: it owns the token list, reads the
// statement text (for the spelling of keyword tokens) and the limits, and
// moves forward only. A failure anywhere returns the first error at once;
// nothing is retried.
//
// Nesting: one statement-wide counter counts the open nested constructs
// (prefix operators, parentheses, lists, maps, CASE, call arguments, CALL
// and EXISTS bodies). Entering one past the effective limit,
// min(max_ast_depth, kGqlMaxNesting), fails with "AST depth exceeds
// max_ast_depth of {}" naming that limit. Node depths are checked against the
// same limit, and the depth of an EXISTS counts its body's expressions, so
// the height of the whole tree is bounded and so is the parser's recursion.
#pragma once

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_names.h"
#include "gql/syntax/gql_parse.h"
#include "gql/syntax/gql_tokens.h"
#include "util/result.h"

namespace velstrand::gql {

// An expression with the height of its subtree.
struct GqlParsedExpr {
  GqlExpr expr;
  uint64_t depth = 1;
};

class GqlParser;

// Closes one nesting level when it goes out of scope.
class GqlNestingScope {
 public:
  explicit GqlNestingScope(GqlParser* p) : p_(p) {}
  GqlNestingScope(GqlNestingScope&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  GqlNestingScope(const GqlNestingScope&) = delete;
  GqlNestingScope& operator=(const GqlNestingScope&) = delete;
  ~GqlNestingScope();

 private:
  GqlParser* p_;
};

class GqlParser {
 public:
  GqlParser(std::vector<GqlToken> tokens, std::string_view text, const GqlParseLimits& limits);

  // The token list, for its storage to be reused once parsing is done.
  std::vector<GqlToken> release_tokens() { return std::move(tokens_); }

  const GqlToken& current() const { return tokens_[pos_]; }
  // The text the tokens' spans index.
  std::string_view text() const { return text_; }
  size_t position() const { return pos_; }
  // The token at `index`, or the Eof token past the end.
  const GqlToken& at(size_t index) const {
    return index < tokens_.size() ? tokens_[index] : tokens_.back();
  }
  const GqlToken& peek(size_t ahead = 1) const { return at(pos_ + ahead); }
  bool in_range(size_t index) const { return index < tokens_.size(); }

  bool is(GqlTokenKind k) const { return current().kind == k; }
  bool is_keyword(GqlKeyword k) const { return current().is_keyword(k); }
  bool peek_is(size_t ahead, GqlTokenKind k) const { return peek(ahead).kind == k; }
  bool peek_is_keyword(size_t ahead, GqlKeyword k) const { return peek(ahead).is_keyword(k); }
  bool at_end_of_input() const { return is(GqlTokenKind::Eof); }

  // Consumes the current token (never past Eof) and returns it.
  const GqlToken& advance() {
    const GqlToken& t = tokens_[pos_];
    if (t.kind != GqlTokenKind::Eof) ++pos_;
    return t;
  }

  // True when the token at `index` is an identifier, or a keyword whose
  // source text, equals `word` (lower-case ASCII) under ASCII folding.
  bool word_at(size_t index, std::string_view word) const;
  bool word(std::string_view w) const { return word_at(pos_, w); }
  // The spelling of a keyword token, or the text of an identifier.
  std::string_view token_text(const GqlToken& t) const;

  // The expect_* calls give the consumed token itself: the token list does
  // not change while the parser lives, so the pointer stays valid as long.
  Result<const GqlToken*> expect_keyword(GqlKeyword k, std::string_view message);
  Result<const GqlToken*> expect_word(std::string_view w, std::string_view message);
  Result<const GqlToken*> expect_kind(GqlTokenKind k, std::string_view message);
  EngineError error_at_current(std::string message) const;
  EngineError error_at(size_t index, std::string message) const;
  EngineError unsupported_at_current(std::string feature, std::string message) const;

  // The span of the last token before the current one (searching backward
  // from the current token included) that is not Eof.
  SourceSpan last_token_span() const;
  // The span of the nearest consumed token that is not Eof.
  SourceSpan previous_token_span() const;

  const GqlParseLimits& limits() const { return limits_; }
  uint64_t depth_limit() const { return depth_limit_; }
  EngineError depth_error(SourceSpan span) const;
  Result<void> check_depth(uint64_t depth, SourceSpan span) const {
    if (depth > depth_limit_) return Err(depth_error(span));
    deepest_ = std::max(deepest_, depth);
    return {};
  }
  // The largest node depth and nesting level met so far: a bound on the
  // height of the tree parsed.
  uint64_t deepest() const { return std::max(deepest_, deepest_nesting_); }
  // Opens one nesting level, or fails with the depth error at `at`.
  Result<GqlNestingScope> enter(SourceSpan at);
  // The same for levels that a caller closes itself with leave().
  Result<void> enter_level(SourceSpan at);
  void leave(uint64_t levels) { nesting_ -= levels; }

  // The largest expression depth met since the last reset; EXISTS reads it
  // to count its body.
  uint64_t body_depth = 0;

  // The node and relationship patterns of every pattern that is matched
  // (MATCH and OPTIONAL MATCH, shortest-path MATCH, MERGE, in every body),
  // and the span of the pattern that took the count past the cap.
  void count_pattern_pieces(const GqlPathPattern& pattern);
  uint64_t pattern_pieces() const { return pattern_pieces_; }
  SourceSpan pattern_pieces_span() const { return pattern_pieces_span_; }

 private:
  friend class GqlNestingScope;
  std::vector<GqlToken> tokens_;
  std::string_view text_;
  const GqlParseLimits& limits_;
  uint64_t depth_limit_;
  size_t pos_ = 0;
  uint64_t nesting_ = 0;
  uint64_t deepest_nesting_ = 0;
  mutable uint64_t deepest_ = 0;
  uint64_t pattern_pieces_ = 0;
  SourceSpan pattern_pieces_span_{};
};

// A span from `start`'s beginning to `end_span`'s end (never negative).
SourceSpan span_between(const SourceSpan& start, const SourceSpan& end_span);
SourceSpan span_to_end(const SourceSpan& start, uint64_t end);
inline uint64_t span_end(const SourceSpan& s) {
  uint64_t e = s.offset + s.length;
  return e < s.offset ? UINT64_MAX : e;
}

// `one()` (a Result<T>) once, then again after every ','.
template <typename Fn>
auto parse_comma_separated(GqlParser& p, Fn&& one)
    -> Result<std::vector<typename std::invoke_result_t<Fn&>::value_type>> {
  std::vector<typename std::invoke_result_t<Fn&>::value_type> out;
  for (;;) {
    out.push_back(VS_TRY(one()));
    if (!p.is(GqlTokenKind::Comma)) return out;
    p.advance();
  }
}

// After a query part, on UNION: consumes UNION [ALL] and asks the refusals
// about what follows; gives the keyword's span and whether ALL was written.
Result<std::pair<SourceSpan, bool>> parse_union_keyword(GqlParser& p);

// The statement record of a parsed body: its span and its kind number.
template <typename Body>
GqlStatement make_statement(Body body, SourceSpan span, GqlStatementKind kind) {
  GqlStatement out;
  out.body = std::move(body);
  out.span = span;
  out.kind = kind;
  return out;
}

// ---- statement dispatch (gql_parser.cc) ----
Result<GqlStatement> parse_gql_statement(GqlParser& p);
bool is_property_index_statement(const GqlParser& p);
// The end rule: at most one ';', then Eof; `message` names the kind.
Result<void> expect_statement_end(GqlParser& p, std::string_view message);

// ---- queries and mutations (gql_statements.cc) ----
Result<GqlStatement> parse_query_or_mutation(GqlParser& p);
bool is_write_keyword(const GqlParser& p);
SourceSpan clause_start_span(const GqlClause& c);

// ---- refusals (gql_refusals.cc) ----
// A construct outside the subset, named where it stands: unsupported
// feature `construct`, "{construct} is not supported in the current GQL
// subset". Called only where the grammar has no reading of the tokens.
EngineError unsupported_construct(std::string_view construct, SourceSpan span);
std::optional<EngineError> reject_unsupported_statement(const GqlParser& p);
bool is_ddl_keyword_ahead(const GqlParser& p);

// ---- projections (gql_projections.cc) ----
Result<GqlProjection> parse_projection_tail(GqlParser& p, bool is_return);
Result<GqlProjectionItems> parse_projection_items(GqlParser& p, bool allow_star_with_items);
Result<GqlReturnTail> parse_return_tail(GqlParser& p);
GqlReturnTail return_tail_of(GqlProjection projection);

// ---- patterns (gql_patterns.cc) ----
Result<void> parse_read_clauses(GqlParser& p, std::vector<GqlClause>& out);
Result<GqlMatchClause> parse_match_clause(GqlParser& p);
bool is_shortest_path_match_ahead(const GqlParser& p);
bool starts_match(const GqlParser& p);  // MATCH, or OPTIONAL MATCH
Result<GqlPathPattern> parse_path_pattern(GqlParser& p);
Result<GqlIdent> expect_identifier(GqlParser& p, std::string_view message);
// A label or key of the DDL statements: an identifier or a quoted string.
Result<GqlIdent> expect_identifier_or_string(GqlParser& p, std::string_view message);
bool is_shortest_path_function_name(std::string_view name);

// ---- SET and REMOVE (gql_set_remove.cc) ----
Result<GqlSetClause> parse_set_clause(GqlParser& p);
Result<GqlRemoveItem> parse_remove_item(GqlParser& p);
bool is_read_stage_ahead(const GqlParser& p);

// ---- expressions (gql_expressions.cc, gql_primary.cc) ----
// An expression at the parser's current nesting level.
Result<GqlParsedExpr> parse_or_expr(GqlParser& p);
Result<GqlParsedExpr> parse_primary_expr(GqlParser& p);
Result<GqlParsedExpr> make_binary_expr(GqlParser& p, GqlBinaryOp op, GqlParsedExpr left,
                                       GqlParsedExpr right);
// parse_or_expr, keeping only the expression.
Result<GqlExpr> parse_expression(GqlParser& p);
Result<GqlParsedExpr> parse_parameter(GqlParser& p);
Result<std::pair<std::string, SourceSpan>> parse_property_name(GqlParser& p);
Result<std::pair<GqlMapLiteral, uint64_t>> parse_map_literal(GqlParser& p);
Result<GqlSubquery> parse_subquery_body(GqlParser& p);

struct GqlParsedPart {
  std::vector<GqlClause> clauses;
  GqlReturnTail tail;
  SourceSpan span;
};
Result<GqlParsedPart> parse_query_part(GqlParser& p, const std::vector<GqlMatchClause>& leading);

// ---- schema and index statements ----
Result<GqlSchemaStatement> parse_schema_statement(GqlParser& p);
Result<GqlIndexStatement> parse_index_statement(GqlParser& p);
bool is_schema_statement(const GqlParser& p);

}  // namespace velstrand::gql
