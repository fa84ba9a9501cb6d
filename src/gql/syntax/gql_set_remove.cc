// SET items (a.key = e, fn(a) = e, a += e, a:Label) and REMOVE items
// (a.key, a:Label). Names stay as written; whether they mean anything is
// for the later stages.
#include "gql/syntax/gql_parser.h"

namespace velstrand::gql {

namespace {

EngineError dynamic_label(const GqlParser& p) {
  return p.unsupported_at_current("dynamic labels", "dynamic node labels are not supported");
}

// `:Label` after the alias of a SET or REMOVE item: the item's Label form.
template <typename Item>
Result<Item> label_item(GqlParser& p, GqlIdent alias) {
  // Callers have already consumed the alias and checked that the current token is ':', so this
  // advance needs no test of its own.
  p.advance();  // ':'
  if (p.is(GqlTokenKind::Dollar)) return Err(dynamic_label(p));
  GqlIdent label = VS_TRY(expect_identifier(p, "expected node label after ':'"));
  Item item;
  item.span = span_between(alias.span, label.span);
  // Both item types need a nested Label whose members come in this order: alias name, alias span,
  // label name, label span. Moving `alias.name` leaves `alias.span` readable.
  item.v = typename Item::Label{std::move(alias.name), alias.span, std::move(label.name), label.span};
  return item;
}

Result<GqlSetItem> parse_set_item(GqlParser& p) {
  GqlSetItem item;
  // The token after the first one decides the form, so fn(a) = e is told apart from the alias
  // forms before anything is consumed.
  if (p.peek_is(1, GqlTokenKind::LParen)) {
    GqlSetItem::Metadata m;
    GqlIdent fn = VS_TRY(expect_identifier(p, "expected metadata function in SET item"));
    p.advance();  // '('
    GqlIdent alias = VS_TRY(expect_identifier(p, "expected alias in SET metadata function"));
    VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' after SET metadata function alias"));
    VS_TRY(p.expect_kind(GqlTokenKind::Eq, "expected '=' in SET metadata item"));
    m.value = VS_TRY(parse_expression(p));
    // Taken while the value is still in `m`, which is moved into the item below.
    item.span = span_between(fn.span, m.value.span);
    // An unknown function name is no error here: `function_id` keeps its default and the written
    // name is stored. The lookup has to come before `fn.name` is moved away.
    if (const query::FunctionInfo* f = query::find_gql_function(fn.name)) m.function_id = f->id;
    m.function = std::move(fn.name);
    m.function_span = fn.span;
    m.alias = std::move(alias.name);
    m.alias_span = alias.span;
    item.v = std::move(m);
    return item;
  }
  GqlIdent alias = VS_TRY(expect_identifier(p, "expected alias in SET item"));
  if (p.is(GqlTokenKind::PlusEq)) {
    p.advance();
    // Braced initialisers run left to right, so the alias name has already been moved when the
    // expression is parsed. If that parse fails, the whole item is dropped with it.
    GqlSetItem::MergeMap m{std::move(alias.name), alias.span, VS_TRY(parse_expression(p))};
    item.span = span_between(alias.span, m.value.span);
    item.v = std::move(m);
    return item;
  }
  if (p.is(GqlTokenKind::Colon)) return label_item<GqlSetItem>(p, std::move(alias));
  if (p.is(GqlTokenKind::Dot)) {
    p.advance();
    auto [key, key_span] = VS_TRY(parse_property_name(p));
    VS_TRY(p.expect_kind(GqlTokenKind::Eq, "expected '=' in SET property item"));
    GqlExpr value = VS_TRY(parse_expression(p));
    item.span = span_between(alias.span, value.span);
    item.v = GqlSetItem::Property{std::move(alias.name), alias.span, std::move(key), key_span,
                                  std::move(value)};
    return item;
  }
  return Err(p.error_at_current("expected '.', ':', or '+=' in SET item"));
}

}  // namespace

Result<GqlSetClause> parse_set_clause(GqlParser& p) {
  const GqlToken& set = *VS_TRY(p.expect_keyword(GqlKeyword::Set, "expected SET clause"));
  // The `back()` below relies on a successful list holding at least one item. The clause span runs
  // from SET to the end of the last item.
  GqlSetClause c{VS_TRY(parse_comma_separated(p, [&] { return parse_set_item(p); })), {}};
  c.span = span_between(set.span, c.items.back().span);
  return c;
}

Result<GqlRemoveItem> parse_remove_item(GqlParser& p) {
  GqlIdent alias = VS_TRY(expect_identifier(p, "expected alias in REMOVE item"));
  if (p.is(GqlTokenKind::Colon)) return label_item<GqlRemoveItem>(p, std::move(alias));
  if (p.is(GqlTokenKind::Dot)) {
    p.advance();
    auto [key, key_span] = VS_TRY(parse_property_name(p));
    GqlRemoveItem item;
    // For `a.key` this covers the alias through the key; there is no value to extend it.
    item.span = span_between(alias.span, key_span);
    item.v = GqlRemoveItem::Property{std::move(alias.name), alias.span, std::move(key), key_span};
    return item;
  }
  return Err(p.error_at_current("expected '.' or ':' in REMOVE item"));
}

bool is_read_stage_ahead(const GqlParser& p) {
  // MATCH, WITH and UNION decide on one token. OPTIONAL counts only before MATCH, and CALL only
  // before '{'. RETURN is left out, so a mutation's RETURN tail is not taken for a read stage.
  return p.is_keyword(GqlKeyword::Match) || p.is_keyword(GqlKeyword::With) ||
         p.is_keyword(GqlKeyword::Union) ||
         (p.is_keyword(GqlKeyword::Optional) && p.peek_is_keyword(1, GqlKeyword::Match)) ||
         (p.is_keyword(GqlKeyword::Call) && p.peek_is(1, GqlTokenKind::LBrace));
}

}  // namespace velstrand::gql
