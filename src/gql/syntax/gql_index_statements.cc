// Property-index statements: CREATE|DROP PROPERTY INDEX FOR target
// ON (field, ...) KIND EQUALITY|RANGE, and SHOW [NODE|EDGE] PROPERTY
// INDEX[ES]. A target is (v:Label) or ()-[r:TYPE]-(); a field is v.key, a
// metadata function fn(v), or id(startNode(r)) / id(endNode(r)).
// Parameters are refused everywhere in these statements.
#include <fmt/format.h>

#include "gql/syntax/gql_parser.h"

namespace velstrand::gql {

namespace {

constexpr std::string_view kNoParams = "parameters are not allowed in GQL index DDL";
// The two messages in parse_index_fields spell this limit out as "8", so they have to change
// together with it.
constexpr size_t kMaxIndexFields = 8;

// Puts the shared "GQL index DDL error: " prefix before the message. Plain syntax errors of these
// statements go through the parser's own error helpers and do not carry it.
EngineError index_ddl_error(std::string_view message, SourceSpan span) {
  return EngineError::gql_parse(fmt::format("GQL index DDL error: {}", message), span);
}

// Looks at the current token alone and consumes nothing, so it has to be called again at each
// place where a name or value may start. It runs before the expect_ calls so that `$x` gets the
// parameter message instead of "expected variable ...".
Result<void> reject_param(const GqlParser& p) {
  if (p.is(GqlTokenKind::Dollar)) return Err(p.error_at_current(std::string(kNoParams)));
  return {};
}

// The lexer joins `->` and `<-` into single tokens, so a directed pattern shows an arrow exactly
// where the undirected form has its Minus: `]->(` is RBracket, Arrow, LParen. Testing for it
// before expecting the Minus gives the directed-target message.
bool is_arrow(const GqlParser& p) { return p.is(GqlTokenKind::Arrow) || p.is(GqlTokenKind::LeftArrow); }

EngineError directed_target(const GqlParser& p) {
  return p.unsupported_at_current("directed edge property index target",
                                  "edge property index target must be undirected: use ()-[r:Label]-()");
}

// Maps a function name to the metadata field it stands for, or explains the refusal. `edge` tells
// which side the index is on: elementKey is for nodes, the two validity bounds are for edges, and
// the remaining fields pass on both sides.
Result<GqlMetadataField> check_index_metadata_function(const GqlIdent& name, bool edge) {
  const query::FunctionInfo* function = query::find_gql_function(name.name);
  // The lookup gives null for an unknown name, so the id is read only behind the null test; both
  // cases then end in an empty `f`.
  if (auto f = function == nullptr ? std::nullopt : gql_metadata_field(function->id)) {
    if (*f == GqlMetadataField::ElementKey && edge) {
      return Err(index_ddl_error("elementKey metadata is valid only for node property indexes", name.span));
    }
    if ((*f == GqlMetadataField::ValidFrom || *f == GqlMetadataField::ValidTo) && !edge) {
      return Err(index_ddl_error("validity metadata is valid only for edge property indexes", name.span));
    }
    return *f;
  }
  // A known function that yields an element or an endpoint gets its own message, since the name is
  // right but its result cannot be an index field. Unknown names and the other functions share the
  // message below.
  if (function != nullptr &&
      (function->kind == query::FunctionKind::Element || function->kind == query::FunctionKind::Endpoint)) {
    return Err(index_ddl_error(fmt::format("{} is not a supported scalar index field", name.name), name.span));
  }
  return Err(index_ddl_error(
      fmt::format("unsupported metadata function '{}' in index ON field list", name.name), name.span));
}

// Picks the form of the field from the token after the current one: a dot means a property, a
// parenthesis means a metadata call, and anything else is an error. The variable is stored as
// written; it is not compared here with the target's variable.
Result<GqlIndexField> parse_index_field(GqlParser& p, bool edge) {
  VS_TRY(reject_param(p));
  GqlIndexField field;
  if (p.peek_is(1, GqlTokenKind::Dot)) {
    GqlIdent var = VS_TRY(expect_identifier(p, "expected variable in index ON property reference"));
    p.advance();  // '.'
    VS_TRY(reject_param(p));
    GqlIdent key = VS_TRY(expect_identifier_or_string(p, "expected property key after '.'"));
    field.span = span_between(var.span, key.span);
    field.v = GqlIndexField::Property{std::move(var), std::move(key)};
    return field;
  }
  if (p.peek_is(1, GqlTokenKind::LParen)) {
    const GqlToken& name_token = p.current();
    size_t i = p.position();
    // With `id` at i, `id(startNode(r))` has its parenthesis at i+1, startNode at i+2 and the
    // second parenthesis at i+3. A word at i+2 is not the closing Eof token, so i+3 can be read.
    // `id(r)` fails this test and goes on to the general metadata form below.
    bool endpoint_form = p.word("id") && p.in_range(i + 2) &&
                         (p.word_at(i + 2, "startnode") || p.word_at(i + 2, "endnode")) &&
                         p.at(i + 3).is(GqlTokenKind::LParen);
    if (endpoint_form) {
      SourceSpan start = name_token.span;
      p.advance();  // id
      p.advance();  // '('
      // Tested after `id(` has been consumed, so the error points at startNode or endNode and not
      // at `id`.
      if (!edge) {
        return Err(index_ddl_error("endpoint metadata functions are valid only for edge property indexes",
                                   p.current().span));
      }
      // The lookahead has already established that the word is one of the two, so whatever is not
      // startnode is endnode.
      GqlEndpoint endpoint = p.word("startnode") ? GqlEndpoint::Start : GqlEndpoint::End;
      p.advance();
      VS_TRY(p.expect_kind(GqlTokenKind::LParen, "expected '(' after endpoint metadata function"));
      VS_TRY(reject_param(p));
      GqlIdent var = VS_TRY(expect_identifier(p, "expected variable in endpoint metadata function"));
      VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' after endpoint metadata function variable"));
      const GqlToken& close =
          *VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' after id(endpoint) metadata function"));
      field.span = span_between(start, close.span);
      field.v = GqlIndexField::Endpoint{std::move(var), endpoint};
      return field;
    }
    // Something like `5(` also reaches this point, because only the parenthesis has been looked
    // at. Keywords are let through as names and left to the function lookup.
    if (name_token.kind != GqlTokenKind::Identifier && name_token.kind != GqlTokenKind::Keyword) {
      return Err(p.error_at_current("expected index field"));
    }
    // The lexer fills a token's text for identifiers and strings but not for keywords, so the name
    // is taken through token_text.
    GqlIdent name{std::string(p.token_text(name_token)), name_token.span};
    p.advance();
    p.advance();  // '('
    VS_TRY(reject_param(p));
    GqlIdent var = VS_TRY(expect_identifier(p, "expected variable in index metadata function"));
    const GqlToken& close =
        *VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' after index metadata function variable"));
    // The name is judged after the whole call has been read, so a missing parenthesis is reported
    // before an unsupported function.
    GqlMetadataField f = VS_TRY(check_index_metadata_function(name, edge));
    field.span = span_between(name.span, close.span);
    field.v = GqlIndexField::Metadata{std::move(var), f};
    return field;
  }
  return Err(p.error_at_current("expected index field"));
}

// Returns the fields in written order, with a span running from the opening to the closing
// parenthesis. An empty list is an error, so the result holds at least one field.
Result<std::pair<std::vector<GqlIndexField>, SourceSpan>> parse_index_fields(GqlParser& p, bool edge) {
  const GqlToken& open = *VS_TRY(p.expect_kind(GqlTokenKind::LParen, "expected '(' after ON"));
  constexpr std::string_view kCount = "index ON field list must contain 1 to 8 fields";
  if (p.is(GqlTokenKind::RParen)) return Err(index_ddl_error(kCount, p.current().span));
  VS_TRY(reject_param(p));
  std::vector<GqlIndexField> fields;
  for (;;) {
    GqlIndexField f = VS_TRY(parse_index_field(p, edge));
    // Tested before the push: the ninth field is parsed first, finds eight stored and is refused.
    // A syntax error inside that ninth field is therefore reported ahead of the limit, and the
    // limit's span is the token after the field.
    if (fields.size() == kMaxIndexFields) {
      return Err(index_ddl_error("compound secondary indexes support at most 8 fields", p.current().span));
    }
    fields.push_back(std::move(f));
    if (!p.is(GqlTokenKind::Comma)) break;
    p.advance();
    // A trailing comma, as in `(v.a, )`, gets the count message rather than "expected index
    // field".
    if (p.is(GqlTokenKind::RParen)) return Err(index_ddl_error(kCount, p.current().span));
    VS_TRY(reject_param(p));
  }
  const GqlToken& close = *VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' after index ON field list"));
  return std::pair{std::move(fields), span_between(open.span, close.span)};
}

// The texts of one side's target, in the order the parser meets them.
struct IndexTargetTexts {
  std::string_view needs_variable;
  // Used in two places: by parse_target_head for a map right after the variable, and by
  // parse_index_target for a map after the label.
  std::string_view no_map;
  // Reported when the colon is missing; expected_label below is for a colon that no name follows.
  std::string_view needs_label;
  std::string_view expected_label;
};

constexpr IndexTargetTexts kNodeTarget{
    "node property index target requires a variable",
    "node property index target must not include a property map",
    "node property index target requires exactly one label",
    "expected node property index label",
};
constexpr IndexTargetTexts kEdgeTarget{
    "edge property index target requires a relationship variable",
    "edge property index target must not include a property map",
    "edge property index target requires exactly one relationship label",
    "expected edge property index label",
};

struct TargetHead {
  GqlIdent var;
  GqlIdent label;
};

// `v:Label` of a target, just inside its parenthesis or bracket.
Result<TargetHead> parse_target_head(GqlParser& p, const IndexTargetTexts& texts) {
  VS_TRY(reject_param(p));
  GqlIdent var = VS_TRY(expect_identifier(p, texts.needs_variable));
  // Has to come before the colon is expected, or `(v {k: 1})` would be reported as a missing
  // label.
  if (p.is(GqlTokenKind::LBrace)) return Err(p.error_at_current(std::string(texts.no_map)));
  VS_TRY(p.expect_kind(GqlTokenKind::Colon, texts.needs_label));
  VS_TRY(reject_param(p));
  // The label may also be a string literal, which allows names that do not lex as one word, such
  // as `v:"My Label"`.
  GqlIdent label = VS_TRY(expect_identifier_or_string(p, texts.expected_label));
  return TargetHead{std::move(var), std::move(label)};
}

// The closed target, then ON and its field list.
Result<GqlIndexDefinition> finish_index_definition(GqlParser& p, GqlIndexTargetKind kind, TargetHead head,
                                                   SourceSpan target_span) {
  GqlIndexDefinition def;
  def.target = GqlIndexTarget{kind, std::move(head.var), std::move(head.label), target_span};
  VS_TRY(p.expect_keyword(GqlKeyword::On, "expected ON after index target"));
  // Passes the side on to the field parser, which needs it to decide which metadata functions are
  // allowed.
  auto [fields, span] = VS_TRY(parse_index_fields(p, kind == GqlIndexTargetKind::Edge));
  def.fields = std::move(fields);
  def.fields_span = span;
  return def;
}

// Reads FOR, the target, ON and the fields, and stops before KIND. An empty first pair of
// parentheses means an edge target, anything else a node target.
Result<GqlIndexDefinition> parse_index_target(GqlParser& p) {
  VS_TRY(p.expect_word("for", "expected FOR after PROPERTY INDEX"));
  if (!p.is(GqlTokenKind::LParen)) return Err(p.error_at_current("expected index target pattern after FOR"));
  SourceSpan first_paren = p.current().span;
  // A filled first parenthesis may still be the start of an edge pattern. This scan finds its
  // matching `)` without consuming anything and looks at the token behind it. For
  // `(a)-[r:KNOWS]-()` that is a Minus, so the error names the endpoint rule; without the scan the
  // node branch would complain about a missing label.
  if (!p.peek_is(1, GqlTokenKind::RParen)) {
    uint64_t depth = 1;
    // Starts behind the first parenthesis, which the depth of 1 already counts. If Eof comes
    // before the match, nothing is reported here and the ordinary parse below finds the error.
    for (size_t i = p.position() + 1; p.in_range(i) && !p.at(i).is(GqlTokenKind::Eof); ++i) {
      const GqlToken& t = p.at(i);
      if (t.is(GqlTokenKind::LParen)) {
        ++depth;
      } else if (t.is(GqlTokenKind::RParen) && --depth == 0) {
        // A `)` is not the last token, since the list ends with Eof, so there is a token after it
        // to read.
        const GqlToken& next = p.at(i + 1);
        if (next.is(GqlTokenKind::Minus) || next.is(GqlTokenKind::Arrow) || next.is(GqlTokenKind::LeftArrow)) {
          return Err(EngineError::gql_parse("edge property index target endpoints must be empty anonymous nodes",
                                            first_paren));
        }
        break;
      }
    }
  }
  p.advance();  // '('
  if (!p.is(GqlTokenKind::RParen)) {
    TargetHead head = VS_TRY(parse_target_head(p, kNodeTarget));
    // This and the next two tests exist for their messages: a second label, a map or a WHERE would
    // otherwise all end in "expected ')'".
    if (p.is(GqlTokenKind::Colon)) {
      return Err(p.error_at_current("node property index target supports exactly one label"));
    }
    if (p.is(GqlTokenKind::LBrace)) return Err(p.error_at_current(std::string(kNodeTarget.no_map)));
    if (p.is_keyword(GqlKeyword::Where)) {
      return Err(p.unsupported_at_current("node property index target predicates",
                                          "node property index target predicates are not supported"));
    }
    const GqlToken& close =
        *VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' after node property index target"));
    return finish_index_definition(p, GqlIndexTargetKind::Node, std::move(head),
                                   span_between(first_paren, close.span));
  }
  p.advance();  // ')'
  // Catches `()<-[`, where the arrow replaces the first Minus; the same test after the bracket
  // catches `]->()`.
  if (is_arrow(p)) return Err(directed_target(p));
  VS_TRY(p.expect_kind(GqlTokenKind::Minus, "expected '-' after edge property index endpoint"));
  VS_TRY(p.expect_kind(GqlTokenKind::LBracket, "expected '[' to start edge property index relationship target"));
  TargetHead head = VS_TRY(parse_target_head(p, kEdgeTarget));
  // Covers both `[r:A:B]` and `[r:A|B]`.
  if (p.is(GqlTokenKind::Colon) || p.is(GqlTokenKind::Pipe)) {
    return Err(p.error_at_current("edge property index target supports exactly one relationship label"));
  }
  if (p.is(GqlTokenKind::Star)) {
    return Err(p.unsupported_at_current("variable-length edge property index target",
                                        "variable-length edge property index targets are not supported"));
  }
  if (p.is(GqlTokenKind::LBrace)) return Err(p.error_at_current(std::string(kEdgeTarget.no_map)));
  if (p.is_keyword(GqlKeyword::Where)) {
    return Err(p.unsupported_at_current("edge property index target predicates",
                                        "edge property index target predicates are not supported"));
  }
  VS_TRY(p.expect_kind(GqlTokenKind::RBracket, "expected ']' after edge property index relationship target"));
  if (is_arrow(p)) return Err(directed_target(p));
  VS_TRY(p.expect_kind(GqlTokenKind::Minus, "expected '-' after edge property index relationship target"));
  VS_TRY(p.expect_kind(GqlTokenKind::LParen, "expected empty endpoint node in edge property index target"));
  // A filled second endpoint such as `(b)` fails here, with the same text that the scan above uses
  // for a filled first one.
  const GqlToken& close = *VS_TRY(
      p.expect_kind(GqlTokenKind::RParen, "edge property index target endpoints must be empty anonymous nodes"));
  return finish_index_definition(p, GqlIndexTargetKind::Edge, std::move(head),
                                 span_between(first_paren, close.span));
}

// EQUALITY and RANGE are not reserved words, so they are matched by p.word and not by is_keyword.
// Another word is quoted in the error, while a token that is not a word gets the general message.
Result<std::pair<GqlIndexKind, SourceSpan>> parse_index_kind(GqlParser& p) {
  VS_TRY(reject_param(p));
  const GqlToken& t = p.current();
  if (p.word("equality")) return std::pair{GqlIndexKind::Equality, p.advance().span};
  if (p.word("range")) return std::pair{GqlIndexKind::Range, p.advance().span};
  if (t.kind == GqlTokenKind::Identifier || t.kind == GqlTokenKind::Keyword) {
    return Err(p.error_at_current(fmt::format(
        "unsupported property index kind '{}'; supported kinds are equality and range", p.token_text(t))));
  }
  return Err(p.error_at_current("expected property index kind"));
}

}  // namespace

// Steps over PROPERTY and INDEX without checking them, so the caller must already have recognised
// the statement by its leading words. Tokens after the statement are left for the caller.
Result<GqlIndexStatement> parse_index_statement(GqlParser& p) {
  if (p.is_keyword(GqlKeyword::Show)) {
    SourceSpan first = p.advance().span;
    GqlIndexShowFilter filter = GqlIndexShowFilter::All;
    // Both tests look at the same token, as neither consumes it. The filter stays All when neither
    // word is there, and then there is nothing to skip.
    if (p.word("node")) filter = GqlIndexShowFilter::Node;
    if (p.word("edge")) filter = GqlIndexShowFilter::Edge;
    if (filter != GqlIndexShowFilter::All) p.advance();
    p.advance();  // PROPERTY
    SourceSpan last = p.advance().span;  // INDEX or INDEXES
    return GqlIndexStatement{GqlIndexStatement::Show{span_between(first, last), filter}};
  }
  // With SHOW handled above, a first word other than CREATE is taken as DROP.
  bool create = p.is_keyword(GqlKeyword::Create);
  SourceSpan first = p.advance().span;
  p.advance();  // PROPERTY
  p.advance();  // INDEX
  GqlIndexDefinition def = VS_TRY(parse_index_target(p));
  VS_TRY(p.expect_word("kind", "expected KIND after index target"));
  auto [kind, kind_span] = VS_TRY(parse_index_kind(p));
  SourceSpan span = span_between(first, kind_span);
  GqlIndexStatement::Create c{std::move(def), kind_span, span, kind};
  if (create) return GqlIndexStatement{std::move(c)};
  // DROP has the same syntax as CREATE and identifies the index by its full definition, so it
  // wraps the same parsed value.
  return GqlIndexStatement{GqlIndexStatement::Drop{std::move(c)}};
}

}  // namespace velstrand::gql
