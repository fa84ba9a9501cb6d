// Schema statements: SHOW CURRENT GRAPH TYPE, SHOW NODE|EDGE SCHEMAS,
// SHOW NODE|EDGE SCHEMA label, ALTER CURRENT GRAPH TYPE ADD|SET|DROP
// { ... } [OPTIONS v], CHECK CURRENT GRAPH TYPE ADD|SET { ... } [OPTIONS v]
// and DROP CURRENT GRAPH TYPE. The dispatch has already recognised the
// leading words, so errors arise only where the text can still differ.
#include "gql/syntax/gql_parser.h"

namespace velstrand::gql {

namespace {

// The first token decides: `$` leads to a parameter, `{` to a map. `message` is used only when
// neither is there; errors inside the value come from the parser called for it. For a parameter
// just its name and span are kept, and std::get throws unless parse_parameter yields a Parameter
// node.
Result<GqlMapOrParameter> parse_map_or_parameter(GqlParser& p, std::string_view message) {
  if (p.is(GqlTokenKind::Dollar)) {
    GqlParsedExpr e = VS_TRY(parse_parameter(p));
    return GqlMapOrParameter{GqlMapOrParameter::Parameter{
        e.expr.span, std::get<GqlExpr::Parameter>(e.expr.node).name}};
  }
  if (p.is(GqlTokenKind::LBrace)) {
    auto [map, depth] = VS_TRY(parse_map_literal(p));
    (void)depth;
    return GqlMapOrParameter{std::move(map)};
  }
  return Err(p.error_at_current(std::string(message)));
}

// Handles the two alternatives that parse_map_or_parameter builds. If another were added to the
// variant, the second std::get would throw for it.
SourceSpan value_span(const GqlMapOrParameter& v) {
  if (const auto* m = std::get_if<GqlMapLiteral>(&v.v)) return m->span;
  return std::get<GqlMapOrParameter::Parameter>(v.v).span;
}

// Holds the error texts that differ between node and edge items, so one loop can parse both. The
// drop block and SHOW use only label_message.
struct ItemWords {
  std::string_view label_message;
  std::string_view eq_message;
  std::string_view value_message;
};
constexpr ItemWords kNodeWords{"expected node schema label", "expected '=' after node schema label",
                               "expected node schema map or parameter"};
constexpr ItemWords kEdgeWords{"expected edge schema label", "expected '=' after edge schema label",
                               "expected edge schema map or parameter"};

// Returns the items; `end` becomes the end of the last item, or of the
// closing brace for an empty block.
Result<std::vector<GqlSchemaItem>> parse_schema_item_block(GqlParser& p, uint64_t& end) {
  VS_TRY(p.expect_kind(GqlTokenKind::LBrace, "expected '{' to start schema block"));
  std::vector<GqlSchemaItem> items;
  // An empty block is accepted only here. After a comma the loop requires NODE or EDGE again, so
  // `{ NODE A = $a, }` is an error.
  if (p.is(GqlTokenKind::RBrace)) {
    end = span_end(p.advance().span);
    return items;
  }
  for (;;) {
    GqlSchemaItemKind kind;
    if (p.word("node")) kind = GqlSchemaItemKind::Node;
    else if (p.word("edge")) kind = GqlSchemaItemKind::Edge;
    else return Err(p.error_at_current("expected NODE or EDGE schema item"));
    const ItemWords& w = kind == GqlSchemaItemKind::Node ? kNodeWords : kEdgeWords;
    p.advance();
    GqlIdent label = VS_TRY(expect_identifier_or_string(p, w.label_message));
    VS_TRY(p.expect_kind(GqlTokenKind::Eq, w.eq_message));
    GqlMapOrParameter value = VS_TRY(parse_map_or_parameter(p, w.value_message));
    // The span starts at the label, not at NODE or EDGE: for `NODE A = $a` it covers `A = $a`. It
    // is computed before label and value are moved into the item.
    SourceSpan span = span_between(label.span, value_span(value));
    end = span_end(span);
    items.push_back(GqlSchemaItem{kind, span, std::move(label), std::move(value)});
    if (p.is(GqlTokenKind::Comma)) {
      p.advance();
      continue;
    }
    VS_TRY(p.expect_kind(GqlTokenKind::RBrace, "expected '}' to close schema block"));
    return items;
  }
}

// Drop items are a kind and a label with no value. Unlike in parse_schema_item_block, `end` is
// here the end of the closing brace even when the block has items.
Result<std::vector<GqlSchemaDropItem>> parse_schema_drop_block(GqlParser& p, uint64_t& end) {
  VS_TRY(p.expect_kind(GqlTokenKind::LBrace, "expected '{' to start schema drop block"));
  std::vector<GqlSchemaDropItem> items;
  if (!p.is(GqlTokenKind::RBrace)) {
    for (;;) {
      GqlSchemaItemKind kind;
      if (p.word("node")) kind = GqlSchemaItemKind::Node;
      else if (p.word("edge")) kind = GqlSchemaItemKind::Edge;
      else return Err(p.error_at_current("expected NODE or EDGE schema drop item"));
      p.advance();
      GqlIdent label = VS_TRY(expect_identifier_or_string(
          p, kind == GqlSchemaItemKind::Node ? kNodeWords.label_message : kEdgeWords.label_message));
      // Braced initialisers are evaluated left to right, so label.span is read before label is
      // moved.
      items.push_back(GqlSchemaDropItem{kind, label.span, std::move(label)});
      if (!p.is(GqlTokenKind::Comma)) break;
      p.advance();
    }
  }
  const GqlToken& close = *VS_TRY(p.expect_kind(GqlTokenKind::RBrace, "expected '}' to close schema drop block"));
  end = span_end(close.span);
  return items;
}

// Without OPTIONS nothing is consumed and `end` keeps the value the item block gave it, so the
// statement span does not grow.
Result<std::optional<GqlMapOrParameter>> parse_schema_options(GqlParser& p, uint64_t& end) {
  if (!p.word("options")) return std::optional<GqlMapOrParameter>();
  p.advance();
  GqlMapOrParameter v = VS_TRY(parse_map_or_parameter(p, "expected OPTIONS map or parameter"));
  end = span_end(value_span(v));
  return std::optional<GqlMapOrParameter>(std::move(v));
}

// ALTER/CHECK/DROP CURRENT GRAPH TYPE: the four words are known.
SourceSpan skip_current_graph_type(GqlParser& p) {
  // One advance for each of the four words, none of them checked. On any other input this would
  // swallow tokens belonging to what follows. The first word's span is returned as the start of
  // the statement span.
  SourceSpan first = p.advance().span;
  p.advance();
  p.advance();
  p.advance();
  return first;
}

}  // namespace

// Branches on the first word, and whatever is not DROP, ALTER or CHECK is treated as SHOW. A new
// leading word in the dispatch therefore needs its own branch here.
Result<GqlSchemaStatement> parse_schema_statement(GqlParser& p) {
  if (p.is_keyword(GqlKeyword::Drop)) {
    SourceSpan first = skip_current_graph_type(p);
    return GqlSchemaStatement{GqlSchemaStatement::DropGraphType{span_between(first, p.previous_token_span())}};
  }
  if (p.is_keyword(GqlKeyword::Alter) || p.word("check")) {
    // Read before skip_current_graph_type moves past the word; afterwards ALTER and CHECK could no
    // longer be told apart.
    bool alter = p.is_keyword(GqlKeyword::Alter);
    SourceSpan first = skip_current_graph_type(p);
    GqlSchemaAction action;
    if (p.word("add")) {
      action = GqlSchemaAction::Add;
    } else if (p.is_keyword(GqlKeyword::Set)) {
      action = GqlSchemaAction::Set;
    } else if (alter && p.is_keyword(GqlKeyword::Drop)) {
      // Only ALTER gets here; `CHECK CURRENT GRAPH TYPE DROP` falls to the error, whose text lists
      // just the actions valid for the verb.
      action = GqlSchemaAction::Drop;
    } else {
      return Err(p.error_at_current(alter ? "expected ADD, SET, or DROP after GRAPH TYPE"
                                          : "expected ADD or SET after GRAPH TYPE"));
    }
    p.advance();
    // The zero is a placeholder: both block parsers set `end` on every successful path.
    uint64_t end = 0;
    // DROP takes no OPTIONS, so it returns before parse_schema_options; an OPTIONS word after its
    // block is left unconsumed.
    if (action == GqlSchemaAction::Drop) {
      GqlSchemaStatement::Alter a;
      a.drop_items = VS_TRY(parse_schema_drop_block(p, end));
      a.action = action;
      a.span = span_to_end(first, end);
      return GqlSchemaStatement{std::move(a)};
    }
    std::vector<GqlSchemaItem> items = VS_TRY(parse_schema_item_block(p, end));
    std::optional<GqlMapOrParameter> options = VS_TRY(parse_schema_options(p, end));
    // Alter and Check are separate types with the same field names, so a generic lambda fills
    // either. It moves items and options out, so it can be called only once.
    auto build = [&](auto statement) {
      statement.items = std::move(items);
      statement.options = std::move(options);
      statement.action = action;
      statement.span = span_to_end(first, end);
      return GqlSchemaStatement{std::move(statement)};
    };
    if (alter) return build(GqlSchemaStatement::Alter{});
    return build(GqlSchemaStatement::Check{});
  }
  // SHOW
  SourceSpan first = p.advance().span;
  GqlSchemaStatement::Show show;
  // Unlike the other CURRENT GRAPH TYPE forms, this one checks its remaining words: `SHOW CURRENT
  // GRAPH` alone fails with "expected TYPE after GRAPH".
  if (p.word("current")) {
    p.advance();
    VS_TRY(p.expect_keyword(GqlKeyword::Graph, "expected GRAPH after CURRENT"));
    const GqlToken& type = *VS_TRY(p.expect_word("type", "expected TYPE after GRAPH"));
    show.target.kind = GqlSchemaShowTarget::Kind::CurrentGraphType;
    show.span = span_between(first, type.span);
    return GqlSchemaStatement{std::move(show)};
  }
  // Must be read before the advance. Any word other than NODE counts as EDGE, which relies on the
  // dispatch having checked it.
  bool node = p.word("node");
  p.advance();
  // SCHEMAS takes no label and ends the statement. Otherwise the word is skipped as SCHEMA without
  // a test, and a label must follow.
  if (p.word("schemas")) {
    show.target.kind = node ? GqlSchemaShowTarget::Kind::NodeSchemas : GqlSchemaShowTarget::Kind::EdgeSchemas;
    show.span = span_between(first, p.advance().span);
    return GqlSchemaStatement{std::move(show)};
  }
  p.advance();  // SCHEMA
  show.target.label =
      VS_TRY(expect_identifier_or_string(p, node ? kNodeWords.label_message : kEdgeWords.label_message));
  show.target.kind = node ? GqlSchemaShowTarget::Kind::NodeSchema : GqlSchemaShowTarget::Kind::EdgeSchema;
  // The label now lives in show.target, so its span is read from there; the statement ends with
  // it.
  show.span = span_between(first, show.target.label.span);
  return GqlSchemaStatement{std::move(show)};
}

}  // namespace velstrand::gql
