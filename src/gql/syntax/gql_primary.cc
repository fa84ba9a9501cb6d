// Primary expressions: literals, variables, parameters, parenthesised
// expressions, list and map literals, function and aggregate calls, CASE and
// EXISTS { }, each followed by any number of property accesses. Also the
// body of a CALL or EXISTS subquery (query parts joined by UNION [ALL]) and
// the query part itself.
#include <fmt/format.h>

#include "gql/syntax/gql_parser.h"

namespace velstrand::gql {

namespace {

std::optional<GqlAggregateKind> aggregate_kind(std::string_view lowered) {
  if (lowered == "count") return GqlAggregateKind::Count;
  if (lowered == "sum") return GqlAggregateKind::Sum;
  if (lowered == "avg") return GqlAggregateKind::Avg;
  if (lowered == "min") return GqlAggregateKind::Min;
  if (lowered == "max") return GqlAggregateKind::Max;
  if (lowered == "collect") return GqlAggregateKind::Collect;
  return std::nullopt;
}

GqlParsedExpr leaf(GqlExpr::Node node, SourceSpan span) {
  return GqlParsedExpr{GqlExpr{std::move(node), span}, 1};
}

Result<GqlParsedExpr> parse_scalar_call(GqlParser& p, GqlToken name, query::FunctionId function) {
  GqlNestingScope scope = VS_TRY(p.enter(name.span));
  p.advance();  // '('
  GqlExpr::FunctionCall call;
  uint64_t depth = 0;
  if (!p.is(GqlTokenKind::RParen)) {
    for (;;) {
      GqlParsedExpr arg = VS_TRY(parse_or_expr(p));
      depth = std::max(depth, arg.depth);
      call.args.push_back(std::move(arg.expr));
      if (!p.is(GqlTokenKind::Comma)) break;
      p.advance();
    }
  }
  const GqlToken& close = *VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' after function arguments"));
  SourceSpan span = span_between(name.span, close.span);
  VS_TRY(p.check_depth(depth + 1, span));
  call.name = std::move(name.text);
  call.name_span = name.span;
  call.function = function;
  return GqlParsedExpr{GqlExpr{std::move(call), span}, depth + 1};
}

Result<GqlParsedExpr> parse_aggregate_call(GqlParser& p, GqlToken name, GqlAggregateKind kind) {
  GqlNestingScope scope = VS_TRY(p.enter(name.span));
  p.advance();  // '('
  GqlExpr::Aggregate agg;
  agg.kind = kind;
  agg.name_span = name.span;
  std::optional<SourceSpan> distinct;
  if (p.is_keyword(GqlKeyword::Distinct)) {
    distinct = p.advance().span;
    agg.distinct = true;
  }
  uint64_t depth = 0;
  if (p.is(GqlTokenKind::Star)) {
    SourceSpan star = p.advance().span;
    if (kind != GqlAggregateKind::Count) {
      return Err(EngineError::gql_parse(
          fmt::format("aggregate function '{}' does not accept '*'", name.text), star));
    }
    if (distinct) return Err(EngineError::gql_parse("count(DISTINCT *) is not supported", *distinct));
  } else if (p.is(GqlTokenKind::RParen)) {
    return Err(EngineError::gql_parse(
        fmt::format("aggregate function '{}' expects an argument", name.text), name.span));
  } else {
    GqlParsedExpr arg = VS_TRY(parse_or_expr(p));
    depth = arg.depth;
    agg.arg = Box<GqlExpr>(std::move(arg.expr));
  }
  const GqlToken& close = *VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' after aggregate arguments"));
  SourceSpan span = span_between(name.span, close.span);
  VS_TRY(p.check_depth(depth + 1, span));
  return GqlParsedExpr{GqlExpr{std::move(agg), span}, depth + 1};
}

Result<GqlParsedExpr> parse_function_call(GqlParser& p) {
  GqlToken name = p.current();
  std::string lowered = ascii_lowercase(name.text);
  if (is_shortest_path_function_name(lowered)) {
    return Err(EngineError::gql_unsupported(
        "shortest-path syntax", "shortest-path functions are only supported in MATCH path clauses",
        name.span));
  }
  if (auto kind = aggregate_kind(lowered)) {
    p.advance();
    return parse_aggregate_call(p, std::move(name), *kind);
  }
  if (lowered == "stdev" || lowered == "percentilecont" || lowered == "percentiledisc") {
    return Err(EngineError::gql_unsupported(
        "aggregation", fmt::format("aggregation function '{}' is not supported", name.text), name.span));
  }
  const query::FunctionInfo* function = query::find_gql_function(name.text);
  if (function == nullptr) {
    return Err(EngineError::gql_unsupported(
        fmt::format("function {}", name.text),
        fmt::format("function '{}' is not supported in the current GQL subset", name.text), name.span));
  }
  p.advance();
  return parse_scalar_call(p, std::move(name), function->id);
}

Result<GqlParsedExpr> parse_case_expr(GqlParser& p) {
  SourceSpan case_span = p.advance().span;
  GqlNestingScope scope = VS_TRY(p.enter(case_span));
  GqlExpr::Case c;
  uint64_t depth = 0;
  auto sub = [&]() -> Result<GqlExpr> {
    GqlParsedExpr e = VS_TRY(parse_or_expr(p));
    depth = std::max(depth, e.depth);
    return std::move(e.expr);
  };
  if (!p.is_keyword(GqlKeyword::When)) c.operand = Box<GqlExpr>(VS_TRY(sub()));
  while (p.is_keyword(GqlKeyword::When)) {
    p.advance();
    GqlExpr when = VS_TRY(sub());
    VS_TRY(p.expect_keyword(GqlKeyword::Then, "expected THEN after CASE WHEN expression"));
    GqlExpr then = VS_TRY(sub());
    c.branches.push_back(GqlCaseBranch{std::move(when), std::move(then)});
  }
  if (c.branches.empty()) {
    return Err(EngineError::gql_parse("CASE requires at least one WHEN branch", case_span));
  }
  if (p.is_keyword(GqlKeyword::Else)) {
    p.advance();
    c.else_expr = Box<GqlExpr>(VS_TRY(sub()));
  }
  const GqlToken& end = *VS_TRY(p.expect_keyword(GqlKeyword::End, "expected END to close CASE expression"));
  SourceSpan span = span_between(case_span, end.span);
  VS_TRY(p.check_depth(depth + 1, span));
  return GqlParsedExpr{GqlExpr{std::move(c), span}, depth + 1};
}

// EXISTS { body }. Its depth counts the deepest expression of its body, so
// that nested bodies cannot build a tree taller than the depth limit.
Result<GqlParsedExpr> parse_exists_subquery(GqlParser& p) {
  SourceSpan exists = p.advance().span;
  GqlNestingScope scope = VS_TRY(p.enter(p.current().span));
  p.advance();  // '{'
  uint64_t outer_depth = p.body_depth;
  p.body_depth = 0;
  GqlSubquery body = VS_TRY(parse_subquery_body(p));
  uint64_t depth = p.body_depth + 1;
  p.body_depth = outer_depth;
  const GqlToken& close = *VS_TRY(p.expect_kind(GqlTokenKind::RBrace, "expected '}' to close EXISTS subquery"));
  SourceSpan span = span_between(exists, close.span);
  VS_TRY(p.check_depth(depth, span));
  return GqlParsedExpr{GqlExpr{GqlExpr::Exists{Box<GqlSubquery>(std::move(body))}, span}, depth};
}

Result<GqlParsedExpr> parse_parenthesised(GqlParser& p) {
  SourceSpan open = p.current().span;
  GqlNestingScope scope = VS_TRY(p.enter(open));
  p.advance();
  GqlParsedExpr inner = VS_TRY(parse_or_expr(p));
  const GqlToken& close = *VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' to close expression"));
  inner.expr.span = span_between(open, close.span);
  return inner;
}

// `[x IN list | ...]` or `[x IN list WHERE ...]`, after its first item: a
// list literal's item is followed only by ',' or ']'.
bool opens_list_comprehension(const GqlParser& p, const GqlExpr& first) {
  if (!p.is(GqlTokenKind::Pipe) && !p.is_keyword(GqlKeyword::Where)) return false;
  const auto* in = std::get_if<GqlExpr::Binary>(&first.node);
  return in != nullptr && in->op == GqlBinaryOp::In && std::holds_alternative<GqlExpr::Variable>(in->left->node);
}

Result<GqlParsedExpr> parse_list_literal(GqlParser& p) {
  SourceSpan open = p.advance().span;
  GqlNestingScope scope = VS_TRY(p.enter(open));
  uint64_t max_items = p.limits().max_literal_items;
  GqlExpr::List list;
  uint64_t depth = 0;
  if (!p.is(GqlTokenKind::RBracket)) {
    if (max_items == 0) {
      return Err(p.error_at_current(fmt::format("list literal exceeds max_literal_items of {}", max_items)));
    }
    for (;;) {
      GqlParsedExpr item = VS_TRY(parse_or_expr(p));
      if (list.items.empty() && opens_list_comprehension(p, item.expr)) {
        return Err(unsupported_construct("list comprehension", span_between(open, item.expr.span)));
      }
      depth = std::max(depth, item.depth);
      VS_TRY(p.check_depth(depth + 1, open));
      list.items.push_back(std::move(item.expr));
      if (!p.is(GqlTokenKind::Comma)) break;
      p.advance();
      if (list.items.size() >= max_items) {
        return Err(p.error_at_current(fmt::format("list literal exceeds max_literal_items of {}", max_items)));
      }
    }
  }
  const GqlToken& close = *VS_TRY(p.expect_kind(GqlTokenKind::RBracket, "expected ']' to close list literal"));
  return GqlParsedExpr{GqlExpr{std::move(list), span_between(open, close.span)}, depth + 1};
}

Result<GqlParsedExpr> parse_primary_dispatch(GqlParser& p) {
  const GqlToken& t = p.current();
  switch (t.kind) {
    case GqlTokenKind::Identifier:
      if (p.peek_is(1, GqlTokenKind::LParen)) return parse_function_call(p);
      return leaf(GqlExpr::Variable{p.advance().text}, t.span);
    case GqlTokenKind::Integer:
      p.advance();
      return leaf(GqlExpr::Literal{t.int_value}, t.span);
    case GqlTokenKind::Float:
      p.advance();
      return leaf(GqlExpr::Literal{t.float_value}, t.span);
    case GqlTokenKind::String:
      p.advance();
      return leaf(GqlExpr::Literal{t.text}, t.span);
    case GqlTokenKind::LParen: return parse_parenthesised(p);
    case GqlTokenKind::LBracket: return parse_list_literal(p);
    case GqlTokenKind::LBrace: {
      auto [map, depth] = VS_TRY(parse_map_literal(p));
      SourceSpan span = map.span;
      return GqlParsedExpr{GqlExpr{GqlExpr::Map{std::move(map)}, span}, depth};
    }
    case GqlTokenKind::Dollar: return parse_parameter(p);
    case GqlTokenKind::Keyword:
      switch (t.keyword) {
        case GqlKeyword::Case: return parse_case_expr(p);
        case GqlKeyword::Exists:
          if (p.peek_is(1, GqlTokenKind::LBrace)) return parse_exists_subquery(p);
          if (p.peek_is(1, GqlTokenKind::LParen)) {
            return Err(p.unsupported_at_current("EXISTS", "EXISTS predicate syntax is not supported in Phase 31"));
          }
          break;
        case GqlKeyword::True:
          p.advance();
          return leaf(GqlExpr::Literal{true}, t.span);
        case GqlKeyword::False:
          p.advance();
          return leaf(GqlExpr::Literal{false}, t.span);
        case GqlKeyword::Null:
          p.advance();
          return leaf(GqlExpr::Literal{GqlNull{}}, t.span);
        default:
          break;
      }
      break;
    default:
      break;
  }
  return Err(p.error_at_current("expected expression"));
}

}  // namespace

std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::optional<GqlMetadataField> gql_metadata_field(query::FunctionId f) {
  using F = query::FunctionId;
  switch (f) {
    case F::Id: return GqlMetadataField::Id;
    case F::ElementKey: return GqlMetadataField::ElementKey;
    case F::Weight: return GqlMetadataField::Weight;
    case F::CreatedAt: return GqlMetadataField::CreatedAt;
    case F::UpdatedAt: return GqlMetadataField::UpdatedAt;
    case F::ValidFrom: return GqlMetadataField::ValidFrom;
    case F::ValidTo: return GqlMetadataField::ValidTo;
    default: return std::nullopt;
  }
}

std::optional<GqlEndpoint> gql_endpoint_function(query::FunctionId f) {
  if (f == query::FunctionId::StartNode) return GqlEndpoint::Start;
  if (f == query::FunctionId::EndNode) return GqlEndpoint::End;
  return std::nullopt;
}

Result<GqlParsedExpr> parse_primary_expr(GqlParser& p) {
  if (auto refused = reject_unsupported_statement(p)) return Err(std::move(*refused));
  if (p.is_keyword(GqlKeyword::Distinct)) {
    return Err(unsupported_construct("DISTINCT", p.current().span));
  }
  GqlParsedExpr e = VS_TRY(parse_primary_dispatch(p));
  while (p.is(GqlTokenKind::Dot)) {
    p.advance();
    auto [key, key_span] = VS_TRY(parse_property_name(p));
    SourceSpan span = span_between(e.expr.span, key_span);
    uint64_t depth = e.depth + 1;
    VS_TRY(p.check_depth(depth, span));
    GqlExpr prop{GqlExpr::Property{Box<GqlExpr>(std::move(e.expr)), std::move(key), key_span}, span};
    e = GqlParsedExpr{std::move(prop), depth};
  }
  // `n:Label`: no expression is followed by ':' (a map key is not an
  // expression, and SET and REMOVE read their labels themselves).
  if (std::holds_alternative<GqlExpr::Variable>(e.expr.node) && p.is(GqlTokenKind::Colon) &&
      (p.peek_is(1, GqlTokenKind::Identifier) || p.peek_is(1, GqlTokenKind::Keyword))) {
    return Err(unsupported_construct("label predicate", span_between(e.expr.span, p.peek().span)));
  }
  return e;
}

Result<GqlParsedExpr> parse_parameter(GqlParser& p) {
  const GqlToken& dollar = *VS_TRY(p.expect_kind(GqlTokenKind::Dollar, "expected parameter"));
  const GqlToken& name = p.current();
  if (name.kind != GqlTokenKind::Identifier && name.kind != GqlTokenKind::Keyword) {
    return Err(p.error_at_current("expected parameter name after '$'"));
  }
  std::string text(p.token_text(name));
  SourceSpan span = span_between(dollar.span, name.span);
  p.advance();
  return leaf(GqlExpr::Parameter{std::move(text)}, span);
}

Result<std::pair<std::string, SourceSpan>> parse_property_name(GqlParser& p) {
  const GqlToken& t = p.current();
  if (t.kind != GqlTokenKind::Identifier && t.kind != GqlTokenKind::Keyword) {
    return Err(p.error_at_current("expected property name after '.'"));
  }
  std::string name(p.token_text(t));
  p.advance();
  return std::pair{std::move(name), t.span};
}

Result<std::pair<GqlMapLiteral, uint64_t>> parse_map_literal(GqlParser& p) {
  const GqlToken& open = *VS_TRY(p.expect_kind(GqlTokenKind::LBrace, "expected '{' to start map literal"));
  GqlNestingScope scope = VS_TRY(p.enter(open.span));
  uint64_t max_items = p.limits().max_literal_items;
  GqlMapLiteral map;
  uint64_t depth = 0;
  if (!p.is(GqlTokenKind::RBrace)) {
    if (max_items == 0) {
      return Err(p.error_at_current(fmt::format("map literal exceeds max_literal_items of {}", max_items)));
    }
    for (;;) {
      const GqlToken& key = p.current();
      if (key.kind != GqlTokenKind::Identifier && key.kind != GqlTokenKind::String &&
          key.kind != GqlTokenKind::Keyword) {
        return Err(p.error_at_current("expected map key"));
      }
      GqlMapEntry entry;
      entry.key = std::string(p.token_text(key));
      entry.key_span = key.span;
      p.advance();
      VS_TRY(p.expect_kind(GqlTokenKind::Colon, "expected ':' after map key"));
      GqlParsedExpr value = VS_TRY(parse_or_expr(p));
      depth = std::max(depth, value.depth);
      VS_TRY(p.check_depth(depth + 1, open.span));
      entry.span = span_between(entry.key_span, value.expr.span);
      entry.value = std::move(value.expr);
      map.entries.push_back(std::move(entry));
      if (!p.is(GqlTokenKind::Comma)) break;
      p.advance();
      if (map.entries.size() >= max_items) {
        return Err(p.error_at_current(fmt::format("map literal exceeds max_literal_items of {}", max_items)));
      }
    }
  }
  const GqlToken& close = *VS_TRY(p.expect_kind(GqlTokenKind::RBrace, "expected '}' to close map literal"));
  map.span = span_between(open.span, close.span);
  return std::pair{std::move(map), depth + 1};
}

namespace {

// The WITH keywords ahead of the parser in the current query part: the part
// ends at a UNION or at the '}' closing the braces it sits in, and WITHs in
// nested braces belong to other parts. A long WITH chain then fills its
// clause list without regrowing it; the scan stops at the part's end, so
// parts nested in braces rescan at most their own body.
size_t with_clauses_ahead(const GqlParser& p) {
  size_t depth = 0;
  size_t withs = 0;
  for (size_t i = p.position(); p.in_range(i); ++i) {
    const GqlToken& t = p.at(i);
    if (t.kind == GqlTokenKind::LBrace) {
      ++depth;
    } else if (t.kind == GqlTokenKind::RBrace) {
      if (depth == 0) break;
      --depth;
    } else if (depth == 0 && t.is_keyword(GqlKeyword::Union)) {
      break;
    } else if (depth == 0 && t.is_keyword(GqlKeyword::With)) {
      ++withs;
    }
  }
  return withs;
}

}  // namespace

Result<GqlParsedPart> parse_query_part(GqlParser& p, const std::vector<GqlMatchClause>& leading) {
  GqlParsedPart part;
  // The leading MATCH, each WITH and the RETURN.
  part.clauses.reserve(with_clauses_ahead(p) + 2);
  if (!leading.empty()) part.clauses.push_back(GqlClause{GqlClause::Match{leading}});
  VS_TRY(parse_read_clauses(p, part.clauses));
  while (p.is_keyword(GqlKeyword::With)) {
    part.clauses.push_back(GqlClause{VS_TRY(parse_projection_tail(p, false))});
    VS_TRY(parse_read_clauses(p, part.clauses));
  }
  if (auto refused = reject_unsupported_statement(p)) return Err(std::move(*refused));
  GqlProjection ret = VS_TRY(parse_projection_tail(p, true));
  part.tail = return_tail_of(ret);
  part.clauses.push_back(GqlClause{std::move(ret)});
  part.span = span_between(clause_start_span(part.clauses.front()), p.last_token_span());
  return part;
}

Result<GqlSubquery> parse_subquery_body(GqlParser& p) {
  GqlParsedPart first = VS_TRY(parse_query_part(p, {}));
  GqlSubquery q;
  while (p.is_keyword(GqlKeyword::Union)) {
    auto [union_span, all] = VS_TRY(parse_union_keyword(p));
    GqlParsedPart part = VS_TRY(parse_query_part(p, {}));
    q.unions.push_back(GqlQueryPart{std::move(part.clauses), part.span, union_span, all});
  }
  q.span = span_between(clause_start_span(first.clauses.front()), p.last_token_span());
  q.clauses = std::move(first.clauses);
  return q;
}

}  // namespace velstrand::gql
