// WITH and RETURN projections: [DISTINCT] items [ORDER BY ...]
// [SKIP e | OFFSET e] [LIMIT e], and for WITH a trailing [WHERE e]. The
// mutation RETURN tail follows the RETURN grammar without '*, items'.
#include "gql/syntax/gql_parser.h"

namespace velstrand::gql {

namespace {

// Reads one item before testing for a comma, so a successful result holds at least one item;
// items_end depends on that. After a trailing comma the loop goes back to parse_expression, which
// decides whether what follows is an item.
Result<std::vector<GqlProjectionItem>> parse_projection_item_list(GqlParser& p) {
  std::vector<GqlProjectionItem> items;
  for (;;) {
    GqlProjectionItem item;
    item.expr = VS_TRY(parse_expression(p));
    item.span = item.expr.span;
    if (p.is_keyword(GqlKeyword::As)) {
      p.advance();
      GqlIdent alias = VS_TRY(expect_identifier(p, "expected alias after AS"));
      // With an alias the item span widens to cover it: for `n.age AS a` it runs from `n` to `a`,
      // while alias_span marks the alias alone.
      item.span = span_between(item.expr.span, alias.span);
      item.alias = std::move(alias.name);
      item.alias_span = alias.span;
    }
    items.push_back(std::move(item));
    if (!p.is(GqlTokenKind::Comma)) return items;
    p.advance();
  }
}

// The caller has already seen ORDER, so that token is skipped unchecked. A successful list is
// never empty, which lets parse_projection call back() on it.
Result<std::vector<GqlOrderItem>> parse_order_by(GqlParser& p) {
  p.advance();  // ORDER
  VS_TRY(p.expect_keyword(GqlKeyword::By, "expected BY after ORDER"));
  std::vector<GqlOrderItem> items;
  for (;;) {
    GqlOrderItem item;
    item.expr = VS_TRY(parse_expression(p));
    item.span = item.expr.span;
    if (p.is_keyword(GqlKeyword::Desc) || p.is_keyword(GqlKeyword::Asc)) {
      // The direction has to be read before the next line advances past the word.
      item.descending = p.is_keyword(GqlKeyword::Desc);
      item.span = span_between(item.expr.span, p.advance().span);
    }
    items.push_back(std::move(item));
    if (!p.is(GqlTokenKind::Comma)) return items;
    p.advance();
  }
}

// Only the bare star lacks an item list; the other alternatives share the second branch, where
// back() needs a non-empty list.
uint64_t items_end(const GqlProjectionItems& items) {
  return std::visit(
      [](const auto& v) -> uint64_t {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, GqlProjectionItems::Star>) return span_end(v.star_span);
        else return span_end(v.items.back().span);
      },
      items.v);
}

// The body shared by WITH, RETURN and the mutation RETURN tail.
Result<GqlProjection> parse_projection(GqlParser& p, bool is_return, bool allow_star_with_items,
                                       bool allow_where) {
  // RETURN is checked here, but for WITH the current token is taken as it stands, so the caller
  // must already be on it. The reference is read again for the final span, so the token must stay
  // in place while the parser advances.
  const GqlToken& keyword = is_return ? *VS_TRY(p.expect_keyword(GqlKeyword::Return, "expected RETURN clause"))
                                      : p.advance();
  GqlProjection out;
  out.is_return = is_return;
  if (p.is_keyword(GqlKeyword::Distinct)) {
    out.distinct_span = p.advance().span;
    out.distinct = true;
  }
  out.items = VS_TRY(parse_projection_items(p, allow_star_with_items));
  // Each optional clause below overwrites `end`. As the clauses come in a fixed order, the last
  // write is the furthest: in `RETURN n LIMIT 5` it moves from after `n` to after `5`.
  uint64_t end = items_end(out.items);
  if (p.is_keyword(GqlKeyword::Order)) {
    out.order_by = VS_TRY(parse_order_by(p));
    end = span_end(out.order_by.back().span);
  }
  if (p.is_keyword(GqlKeyword::Skip) || p.is_keyword(GqlKeyword::Offset)) {
    p.advance();
    out.skip = VS_TRY(parse_expression(p));
    end = span_end(out.skip->span);
  }
  if (p.is_keyword(GqlKeyword::Limit)) {
    p.advance();
    out.limit = VS_TRY(parse_expression(p));
    end = span_end(out.limit->span);
  } else if (out.skip && (p.is_keyword(GqlKeyword::Skip) || p.is_keyword(GqlKeyword::Offset))) {
    // Reached when a second SKIP or OFFSET directly follows the first, as in `SKIP 1 OFFSET 2`;
    // repeating the same word gives this message too.
    return Err(p.error_at_current("SKIP and OFFSET cannot both be specified"));
  }
  // Where WHERE is not allowed the word is left unconsumed for the caller.
  if (allow_where && p.is_keyword(GqlKeyword::Where)) {
    p.advance();
    out.where = VS_TRY(parse_expression(p));
    end = span_end(out.where->span);
  }
  out.span = span_to_end(keyword.span, end);
  return out;
}

}  // namespace

Result<GqlProjectionItems> parse_projection_items(GqlParser& p, bool allow_star_with_items) {
  if (p.is(GqlTokenKind::Star)) {
    SourceSpan star = p.advance().span;
    // The comma alone decides between a bare star and a star with items; any other token stays for
    // the caller.
    if (!p.is(GqlTokenKind::Comma)) return GqlProjectionItems{GqlProjectionItems::Star{star}};
    p.advance();
    if (!allow_star_with_items) {
      return Err(EngineError::gql_unsupported(
          "RETURN * with additional projection items",
          "RETURN * with additional projection items is deferred until a later phase", star));
    }
    std::vector<GqlProjectionItem> items = VS_TRY(parse_projection_item_list(p));
    return GqlProjectionItems{GqlProjectionItems::StarAndItems{std::move(items), star}};
  }
  std::vector<GqlProjectionItem> items = VS_TRY(parse_projection_item_list(p));
  return GqlProjectionItems{GqlProjectionItems::Items{std::move(items)}};
}

Result<GqlProjection> parse_projection_tail(GqlParser& p, bool is_return) {
  // WITH gets both permissions, a star with further items and a trailing WHERE; RETURN gets
  // neither.
  return parse_projection(p, is_return, !is_return, !is_return);
}

// Takes the projection by value so its parts can be moved out. `where` is not carried over, and
// parse_return_tail loses nothing by it because it parses with WHERE disallowed.
GqlReturnTail return_tail_of(GqlProjection r) {
  GqlReturnTail t;
  t.distinct_span = r.distinct_span;
  t.items = std::move(r.items);
  t.span = r.span;
  t.distinct = r.distinct;
  t.order_by = std::move(r.order_by);
  t.skip = std::move(r.skip);
  t.limit = std::move(r.limit);
  return t;
}

Result<GqlReturnTail> parse_return_tail(GqlParser& p) {
  return return_tail_of(VS_TRY(parse_projection(p, true, false, false)));
}

}  // namespace velstrand::gql
