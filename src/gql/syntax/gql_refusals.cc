// The constructs outside the supported subset, refused by name where a
// statement, a UNION branch, a RETURN, the end of a statement or a primary
// expression may begin: index declarations in other forms than the
// property-index statements, graph catalog and session selection, schema
// and catalog statements in query position, procedure calls, write clauses
// where only reading is allowed, UNWIND, FOREACH, LOAD CSV and a leading
// WITH. Only looks; never consumes a token. The clause and expression
// parsers name the constructs met inside a statement (a label predicate, a
// list comprehension, a RETURN with no MATCH before it) with the same
// builder.
#include <fmt/format.h>

#include "gql/syntax/gql_parser.h"

namespace velstrand::gql {

namespace {

constexpr std::string_view kIndexDdl = "GQL index DDL";

// Returns the matching literal, not the token text, so the view stays valid after the call and
// error messages show the kind in lower case.
std::optional<std::string_view> index_kind_word_at(const GqlParser& p, size_t at) {
  for (std::string_view w : {"range", "text", "fulltext", "vector", "lookup", "point"}) {
    if (p.word_at(at, w)) return w;
  }
  return std::nullopt;
}

// When `at` lies past the tokens the span falls back to the current token, so at() is not called
// with an index that in_range has rejected.
EngineError index_ddl_unsupported_error(const GqlParser& p, size_t at, std::string message) {
  SourceSpan span = p.in_range(at) ? p.at(at).span : p.current().span;
  return EngineError::gql_unsupported(std::string(kIndexDdl), std::move(message), span);
}

EngineError index_kind_unsupported_error(const GqlParser& p, size_t at, std::string_view kind) {
  return index_ddl_unsupported_error(
      p, at,
      fmt::format("{} index declarations are not supported; supported kinds are equality and "
                  "range through CREATE PROPERTY INDEX ... KIND ...",
                  kind));
}

// `verb` is CREATE or DROP: the property-index statement of that verb.
std::string named_index_message(std::string_view verb) {
  return fmt::format(
      "named GQL index declarations are not supported; use {} PROPERTY INDEX FOR (n:Label) ON (n.prop) KIND "
      "EQUALITY|RANGE",
      verb);
}

// Matches the words after CREATE, DROP or SHOW against known index spellings and returns an error
// that names the supported form. An empty result means only that no spelling matched;
// reject_unsupported_statement then goes on to its broader rules.
std::optional<EngineError> index_declaration_hint(const GqlParser& p) {
  size_t i = p.position();
  size_t w1 = i + 1, w2 = i + 2, w3 = i + 3;
  SourceSpan w1_span = p.at(w1).span;
  if (p.is_keyword(GqlKeyword::Create)) {
    // This is a parse error and not an unsupported feature, because compound indexes can be
    // declared, only with another spelling, which the message gives.
    if ((p.word_at(w1, "compound") || p.word_at(w1, "composite")) && p.word_at(w2, "index")) {
      return EngineError::gql_parse(
          "GQL index DDL error: use CREATE PROPERTY INDEX ... ON (property or metadata function, "
          "...) KIND EQUALITY|RANGE for compound secondary indexes",
          w1_span);
    }
    if (p.word_at(w1, "index")) return index_ddl_unsupported_error(p, w1, named_index_message("CREATE"));
    // The kind word counts only with INDEX right after it: `CREATE TEXT INDEX` is refused here,
    // while `CREATE text` followed by something else falls through.
    if (auto k = index_kind_word_at(p, w1); k && p.word_at(w2, "index")) {
      return index_kind_unsupported_error(p, w1, *k);
    }
  } else if (p.is_keyword(GqlKeyword::Drop)) {
    if (p.word_at(w1, "index")) return index_ddl_unsupported_error(p, w1, named_index_message("DROP"));
    if (auto k = index_kind_word_at(p, w1); k && p.word_at(w2, "index")) {
      return index_kind_unsupported_error(p, w1, *k);
    }
  } else if (p.is_keyword(GqlKeyword::Show)) {
    // SHOW takes the singular and the plural, unlike CREATE and DROP above, which test for `index`
    // alone.
    auto index_word = [&](size_t at) { return p.word_at(at, "index") || p.word_at(at, "indexes"); };
    if (p.word_at(w1, "compound") && p.word_at(w2, "property") && index_word(w3)) {
      return EngineError::gql_parse(
          "GQL index DDL error: compound indexes are shown through SHOW PROPERTY INDEXES", w1_span);
    }
    if (index_word(w1)) {
      return index_ddl_unsupported_error(
          p, w1,
          "SHOW INDEXES is not supported; use SHOW PROPERTY INDEXES, SHOW NODE PROPERTY INDEXES, "
          "or SHOW EDGE PROPERTY INDEXES");
    }
    if (auto k = index_kind_word_at(p, w1); k && index_word(w2)) {
      return index_kind_unsupported_error(p, w1, *k);
    }
  }
  return std::nullopt;
}

}  // namespace

// The construct name serves as the feature and starts the message, so `UNWIND` gives "UNWIND is
// not supported in the current GQL subset".
EngineError unsupported_construct(std::string_view construct, SourceSpan span) {
  return EngineError::gql_unsupported(std::string(construct),
                                      fmt::format("{} is not supported in the current GQL subset", construct), span);
}

// Tells a schema CREATE from a CREATE clause by scanning at most five tokens past the current one.
// `CREATE OR REPLACE GRAPH g` meets GRAPH at the third and gives true; `CREATE (n:Graph)` stops at
// the parenthesis and gives false before the label is seen.
bool is_ddl_keyword_ahead(const GqlParser& p) {
  for (size_t i = p.position() + 1; i <= p.position() + 5 && p.in_range(i); ++i) {
    const GqlToken& t = p.at(i);
    switch (t.kind) {
      case GqlTokenKind::Keyword:
        if (t.keyword == GqlKeyword::Constraint || t.keyword == GqlKeyword::Graph ||
            t.keyword == GqlKeyword::Index) {
          return true;
        }
        break;
      case GqlTokenKind::Identifier:
        // The words are tested again for identifier tokens, so the answer does not hinge on which
        // of them the lexer treats as keywords.
        if (p.word_at(i, "index") || p.word_at(i, "graph") || p.word_at(i, "database") ||
            p.word_at(i, "constraint")) {
          return true;
        }
        break;
      // Past an opening bracket, a semicolon or the end of input, a word such as `graph` no longer
      // belongs to the words following CREATE, so the scan gives up. The `break` in the other
      // cases leaves only the switch, and the loop moves to the next token.
      case GqlTokenKind::LParen:
      case GqlTokenKind::LBrace:
      case GqlTokenKind::Semicolon:
      case GqlTokenKind::Eof:
        return false;
      default:
        break;
    }
  }
  return false;
}

// Returns the first rule that matches, so order matters: narrow rules with helpful messages come
// before broad ones. An empty result means that no rule applied and the caller may go on parsing.
std::optional<EngineError> reject_unsupported_statement(const GqlParser& p) {
  // Every rule starts at a word.
  if (!p.is(GqlTokenKind::Keyword) && !p.is(GqlTokenKind::Identifier)) return std::nullopt;
  // Property-index statements skip the hint, but the rules below still apply to them: any DROP or
  // SHOW is refused there. They must therefore be recognised before this call if they are to be
  // parsed.
  if ((p.is_keyword(GqlKeyword::Create) || p.is_keyword(GqlKeyword::Drop) ||
       p.is_keyword(GqlKeyword::Show)) &&
      !is_property_index_statement(p)) {
    if (auto hint = index_declaration_hint(p)) return hint;
  }
  auto refuse = [&](std::string_view feature, std::string_view message) {
    return p.unsupported_at_current(std::string(feature), std::string(message));
  };
  constexpr std::string_view kDdl = "schema and DDL statements are not supported in the current GQL subset";
  // FROM is refused only with GRAPH right after it; GRAPH and USE are refused on their own.
  if (p.word("graph") || p.word("use") || (p.word("from") && p.word_at(p.position() + 1, "graph"))) {
    return refuse("graph catalog/session selection syntax",
                  "graph catalog and session selection syntax is not supported in the current GQL "
                  "subset");
  }
  // REQUIRE counts only as the very first token; at any later position the word passes this rule.
  if (p.position() == 0 && p.word("require")) return refuse("schema/DDL", kDdl);
  // Has to follow the index hint, or `DROP INDEX x` would get this general message instead of the
  // one naming the property-index form.
  if (p.is_keyword(GqlKeyword::Alter) || p.is_keyword(GqlKeyword::Drop) ||
      p.is_keyword(GqlKeyword::Show)) {
    return refuse("schema/DDL",
                  "schema and catalog statements are not supported in the current GQL subset");
  }
  // `CALL {` passes, and since the switch below has no case for CALL it ends in the empty result.
  if (p.is_keyword(GqlKeyword::Call) && !p.peek_is(1, GqlTokenKind::LBrace)) {
    return refuse("CALL", "CALL/procedure syntax is not supported in the current GQL subset");
  }
  // Must run before the switch, whose CREATE case reports a write clause: `CREATE GRAPH g` is
  // named as schema here, `CREATE (n)` as a write there.
  if (p.is_keyword(GqlKeyword::Create) && is_ddl_keyword_ahead(p)) return refuse("schema/DDL", kDdl);
  if (p.current().kind == GqlTokenKind::Keyword) {
    switch (p.current().keyword) {
      case GqlKeyword::Create:
      case GqlKeyword::Delete:
      case GqlKeyword::Detach:
      case GqlKeyword::Merge:
      case GqlKeyword::Remove:
      case GqlKeyword::Set:
        return refuse("write clauses", "write clauses are not supported in read-only GQL queries");
      case GqlKeyword::Foreach:
        return unsupported_construct("FOREACH", p.current().span);
      case GqlKeyword::Load:
        // With CSV next, the span covers both words; otherwise LOAD is reported alone.
        if (p.word_at(p.position() + 1, "csv")) {
          return unsupported_construct("LOAD CSV", span_between(p.current().span, p.peek().span));
        }
        return unsupported_construct("LOAD", p.current().span);
      case GqlKeyword::Unwind:
        return unsupported_construct("UNWIND", p.current().span);
      case GqlKeyword::With:
        return unsupported_construct("WITH", p.current().span);
      default:
        break;
    }
  }
  return std::nullopt;
}

}  // namespace velstrand::gql
