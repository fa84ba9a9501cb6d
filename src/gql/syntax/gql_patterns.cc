// MATCH clauses and path patterns: the run of read clauses at the head of a
// query part (CALL { } subqueries, MATCH and OPTIONAL MATCH runs, the
// shortest-path MATCH), path patterns with node and relationship patterns,
// and the hop bounds of the bracket form [*min..max].
#include <fmt/format.h>

#include "gql/syntax/gql_parser.h"
#include "query/expr/nesting.h"

namespace velstrand::gql {

namespace {

constexpr std::string_view kShortestFeature = "shortest-path syntax";

EngineError unsupported(std::string_view feature, std::string_view message, SourceSpan span) {
  return EngineError::gql_unsupported(std::string(feature), std::string(message), span);
}

Result<void> reject_shortest_path_syntax(const GqlParser& p) {
  size_t i = p.position();
  bool shortest = p.word("shortest") ||
                  ((p.word("any") || p.word("all")) && p.word_at(i + 1, "shortest")) ||
                  (p.is(GqlTokenKind::Identifier) && is_shortest_path_function_name(p.current().text) &&
                   p.peek_is(1, GqlTokenKind::LParen));
  if (shortest) {
    return Err(p.unsupported_at_current(std::string(kShortestFeature),
                                        "shortest-path pattern syntax is not supported in Phase 31"));
  }
  return {};
}

Result<std::vector<GqlMapEntry>> parse_pattern_map(GqlParser& p, SourceSpan& span) {
  auto [map, depth] = VS_TRY(parse_map_literal(p));
  (void)depth;
  span = map.span;
  return std::move(map.entries);
}

// An identifier at the current token, when there is one.
void read_optional_variable(GqlParser& p, std::optional<std::string>& name, SourceSpan& span) {
  if (!p.is(GqlTokenKind::Identifier)) return;
  const GqlToken& t = p.advance();
  name = t.text;
  span = t.span;
}

Result<GqlNodePattern> parse_node_pattern(GqlParser& p) {
  const GqlToken& open = *VS_TRY(p.expect_kind(GqlTokenKind::LParen, "expected '(' to start node pattern"));
  GqlNodePattern n;
  read_optional_variable(p, n.variable, n.variable_span);
  while (p.is(GqlTokenKind::Colon)) {
    p.advance();
    if (p.is(GqlTokenKind::Dollar)) {
      return Err(p.unsupported_at_current("dynamic labels",
                                          "dynamic node labels are not supported in Phase 31"));
    }
    n.labels.push_back(VS_TRY(expect_identifier(p, "expected node label after ':'")));
  }
  if (p.is(GqlTokenKind::LBrace)) n.properties = VS_TRY(parse_pattern_map(p, n.properties_span));
  if (p.is_keyword(GqlKeyword::Where)) {
    return Err(p.unsupported_at_current("Graph Pattern v2",
                                        "pattern-local predicates are not supported in Phase 31"));
  }
  const GqlToken& close = *VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' to close node pattern"));
  n.span = span_between(open.span, close.span);
  return n;
}

Result<uint8_t> parse_hop_bound(GqlParser& p, std::string_view message) {
  if (!p.is(GqlTokenKind::Integer)) return Err(p.error_at_current(std::string(message)));
  if (p.current().int_value > 255) {
    return Err(p.error_at_current("relationship hop bound must fit in u8"));
  }
  return static_cast<uint8_t>(p.advance().int_value);
}

// What a refused unbounded quantifier inside a shortest-path MATCH adds: the
// search itself runs, given the bounds.
std::string unbounded_message(std::string_view message, bool shortest) {
  if (!shortest) return std::string(message);
  return fmt::format("{}; a shortest path takes both hop bounds, as in p = shortestPath((a)-[:T*1..6]->(b))",
                     message);
}

// After the star; `star` is its span. `both_bounds` tells whether a lower
// bound, two dots and an upper bound were written. `shortest`: the pattern
// is a shortest path's.
Result<GqlHopRange> parse_hops(GqlParser& p, SourceSpan star, bool& both_bounds, bool shortest) {
  if (p.is(GqlTokenKind::RBracket)) {
    return Err(p.unsupported_at_current(
        "unbounded VLP",
        unbounded_message("unbounded variable-length relationship patterns require a finite upper bound", shortest)));
  }
  auto two_dots = [&] { return p.is(GqlTokenKind::Dot) && p.peek_is(1, GqlTokenKind::Dot); };
  GqlHopRange h;
  bool has_lower = false;
  if (!two_dots()) {
    h.min = VS_TRY(parse_hop_bound(p, "expected finite lower hop bound after '*'"));
    has_lower = true;
  }
  both_bounds = false;
  if (two_dots()) {
    p.advance();
    p.advance();
    if (p.is(GqlTokenKind::RBracket)) {
      return Err(unsupported(
          "unbounded VLP",
          unbounded_message("variable-length relationship patterns must include a finite upper bound", shortest),
          span_between(star, p.current().span)));
    }
    h.max = VS_TRY(parse_hop_bound(p, "expected finite upper hop bound after '..'"));
    both_bounds = has_lower;
  } else {
    h.max = h.min;
  }
  h.span = span_between(star, p.previous_token_span());
  if (h.min > h.max) {
    return Err(EngineError::gql_parse(
        fmt::format("relationship quantifier lower bound {} exceeds upper bound {}", h.min, h.max),
        h.span));
  }
  return h;
}

EngineError dynamic_types(const GqlParser& p) {
  return p.unsupported_at_current("dynamic relationship types",
                                  "dynamic relationship labels are not supported in Phase 31");
}

// The bracket body; `both_bounds` and `shortest` as for parse_hops.
Result<GqlRelationshipPattern> parse_relationship_pattern(GqlParser& p, bool& both_bounds, bool shortest) {
  p.advance();  // '['
  GqlRelationshipPattern r;
  read_optional_variable(p, r.variable, r.variable_span);
  if (p.is(GqlTokenKind::Colon)) {
    p.advance();
    if (p.is(GqlTokenKind::Dollar)) return Err(dynamic_types(p));
    r.types.push_back(VS_TRY(expect_identifier(p, "expected relationship label after ':'")));
    while (p.is(GqlTokenKind::Pipe)) {
      p.advance();
      if (p.is(GqlTokenKind::Dollar) ||
          (p.is(GqlTokenKind::Colon) && p.peek_is(1, GqlTokenKind::Dollar))) {
        return Err(dynamic_types(p));
      }
      r.types.push_back(VS_TRY(expect_identifier(p, "expected relationship label after '|'")));
    }
  }
  if (p.is(GqlTokenKind::Star)) {
    SourceSpan star = p.advance().span;
    r.hops = VS_TRY(parse_hops(p, star, both_bounds, shortest));
  }
  if (p.is(GqlTokenKind::LBrace)) r.properties = VS_TRY(parse_pattern_map(p, r.properties_span));
  if (p.is_keyword(GqlKeyword::Where)) {
    return Err(p.unsupported_at_current("Graph Pattern v2",
                                        "pattern-local predicates are not supported in Phase 31"));
  }
  VS_TRY(p.expect_kind(GqlTokenKind::RBracket, "expected ']' to close relationship pattern"));
  return r;
}

EngineError variable_length_error(const GqlParser& p) {
  return p.unsupported_at_current("variable-length relationship syntax",
                                  "variable-length relationship patterns are not supported in Phase 31");
}

// [variable =] node {step}; `both_bounds` reports the last relationship's
// quantifier form (the shortest-path MATCH checks it); `shortest`: the
// pattern is a shortest path's.
Result<GqlPathPattern> parse_path_pattern_impl(GqlParser& p, bool& both_bounds, bool shortest) {
  VS_TRY(reject_shortest_path_syntax(p));
  GqlPathPattern path;
  SourceSpan start = p.current().span;
  if (p.is(GqlTokenKind::Identifier) && p.peek_is(1, GqlTokenKind::Eq)) {
    GqlIdent v = VS_TRY(expect_identifier(p, ""));
    path.variable = std::move(v.name);
    path.variable_span = v.span;
    p.advance();
    VS_TRY(reject_shortest_path_syntax(p));
  }
  path.start = VS_TRY(parse_node_pattern(p));
  if (p.is(GqlTokenKind::LBrace)) {
    return Err(p.unsupported_at_current("Graph Pattern v2",
                                        "pattern quantifiers are not supported in Phase 31"));
  }
  SourceSpan last = path.start.span;
  while (p.is(GqlTokenKind::Minus) || p.is(GqlTokenKind::LeftArrow)) {
    SourceSpan step_start = p.current().span;
    GqlRelationshipPattern r;
    both_bounds = false;
    if (p.is(GqlTokenKind::LeftArrow)) {
      p.advance();
      if (p.is(GqlTokenKind::LBracket)) r = VS_TRY(parse_relationship_pattern(p, both_bounds, shortest));
      VS_TRY(p.expect_kind(GqlTokenKind::Minus, "expected '-' after reverse relationship pattern"));
      r.direction = GqlDirection::Incoming;
    } else {
      p.advance();
      if (p.is(GqlTokenKind::LBracket)) {
        r = VS_TRY(parse_relationship_pattern(p, both_bounds, shortest));
      } else if (p.is(GqlTokenKind::Star)) {
        return Err(variable_length_error(p));
      }
      if (p.is(GqlTokenKind::Arrow)) {
        r.direction = GqlDirection::Outgoing;
      } else if (p.is(GqlTokenKind::Minus)) {
        r.direction = GqlDirection::Undirected;
      } else if (p.is(GqlTokenKind::Star)) {
        return Err(variable_length_error(p));
      } else {
        return Err(p.error_at_current("expected '-' or '->' after relationship pattern"));
      }
      p.advance();
    }
    r.span = span_between(step_start, p.previous_token_span());
    if (p.is(GqlTokenKind::LBrace)) {
      return Err(p.unsupported_at_current("variable-length relationship syntax",
                                          "relationship quantifiers are not supported in Phase 31"));
    }
    GqlPatternStep step;
    step.relationship = std::move(r);
    step.node = VS_TRY(parse_node_pattern(p));
    if (p.is(GqlTokenKind::LBrace)) {
      return Err(p.unsupported_at_current("Graph Pattern v2",
                                          "path quantifiers are not supported in Phase 31"));
    }
    step.span = span_between(step_start, step.node.span);
    last = step.node.span;
    path.steps.push_back(std::move(step));
  }
  path.span = span_between(start, last);
  return path;
}

// Past MATCH or OPTIONAL MATCH, which the caller has seen: whether the
// clause is optional.
bool advance_past_match(GqlParser& p) {
  const bool optional = p.is_keyword(GqlKeyword::Optional);
  if (optional) p.advance();
  p.advance();  // MATCH
  return optional;
}

Result<GqlShortestPathClause> parse_shortest_path_match(GqlParser& p) {
  GqlShortestPathClause c;
  SourceSpan start = p.current().span;
  c.optional = advance_past_match(p);
  if (!p.is(GqlTokenKind::Identifier) || !p.peek_is(1, GqlTokenKind::Eq)) {
    return Err(p.error_at_current("shortest-path MATCH requires a path alias before '='"));
  }
  GqlIdent alias = VS_TRY(expect_identifier(p, ""));
  c.alias = std::move(alias.name);
  c.alias_span = alias.span;
  p.advance();  // '='
  GqlIdent fn = VS_TRY(expect_identifier(p, "expected shortest-path function"));
  std::string lowered = ascii_lowercase(fn.name);
  if (lowered == "shortestpath") {
    c.all = false;
  } else if (lowered == "allshortestpaths") {
    c.all = true;
  } else {
    return Err(unsupported(
        kShortestFeature,
        fmt::format("shortest-path function '{}' is not supported in the current GQL subset", fn.name),
        fn.span));
  }
  VS_TRY(p.expect_kind(GqlTokenKind::LParen, "expected '(' after shortest-path function"));
  bool both_bounds = false;
  c.pattern = VS_TRY(parse_path_pattern_impl(p, both_bounds, true));
  const GqlToken& close =
      *VS_TRY(p.expect_kind(GqlTokenKind::RParen, "expected ')' after shortest-path pattern"));
  const GqlPathPattern& inner = c.pattern;
  if (inner.variable) {
    return Err(unsupported(kShortestFeature,
                           "shortest-path MATCH uses the alias before '='; nested path aliases are "
                           "not supported",
                           inner.variable_span));
  }
  if (inner.steps.size() != 1) {
    return Err(unsupported(kShortestFeature,
                           "shortest-path MATCH supports exactly one relationship pattern", inner.span));
  }
  const GqlRelationshipPattern& r = inner.steps[0].relationship;
  if (r.variable) {
    return Err(unsupported("shortest-path relationship alias",
                           "relationship aliases are not supported inside shortest-path MATCH",
                           r.variable_span));
  }
  if (r.properties) {
    return Err(unsupported(
        "weighted GQL shortest path syntax",
        "relationship properties and weighted shortest-path syntax are not supported in GQL", r.span));
  }
  if (!r.hops) {
    return Err(EngineError::gql_parse(
        "shortest-path relationship patterns require '*min..max' hop bounds", r.span));
  }
  if (!both_bounds) {
    return Err(EngineError::gql_parse(
        "shortest-path relationship patterns require both min and max hop bounds", r.hops->span));
  }
  c.span = span_between(start, close.span);
  p.count_pattern_pieces(c.pattern);
  return c;
}

}  // namespace

void GqlParser::count_pattern_pieces(const GqlPathPattern& pattern) {
  const uint64_t before = pattern_pieces_;
  pattern_pieces_ += 1 + 2 * static_cast<uint64_t>(pattern.steps.size());
  if (before <= query::kMaxPatternPieces && pattern_pieces_ > query::kMaxPatternPieces) {
    pattern_pieces_span_ = pattern.span;
  }
}

Result<GqlIdent> expect_identifier(GqlParser& p, std::string_view message) {
  if (!p.is(GqlTokenKind::Identifier)) return Err(p.error_at_current(std::string(message)));
  const GqlToken& t = p.advance();
  return GqlIdent{t.text, t.span};
}

Result<GqlIdent> expect_identifier_or_string(GqlParser& p, std::string_view message) {
  if (!p.is(GqlTokenKind::Identifier) && !p.is(GqlTokenKind::String)) {
    return Err(p.error_at_current(std::string(message)));
  }
  const GqlToken& t = p.advance();
  return GqlIdent{t.text, t.span};
}

bool is_shortest_path_function_name(std::string_view name) {
  std::string lowered = ascii_lowercase(name);
  return lowered == "shortestpath" || lowered == "shortest_path" ||
         lowered == "allshortestpaths" || lowered == "anyshortestpath";
}

bool starts_match(const GqlParser& p) {
  return p.is_keyword(GqlKeyword::Match) ||
         (p.is_keyword(GqlKeyword::Optional) && p.peek_is_keyword(1, GqlKeyword::Match));
}

bool is_shortest_path_match_ahead(const GqlParser& p) {
  size_t i = p.position();
  if (p.word_at(i, "optional")) ++i;
  if (!p.word_at(i, "match")) return false;
  const GqlToken& first = p.at(i + 1);
  if (!p.in_range(i + 1) || first.kind != GqlTokenKind::Identifier) return false;
  if (p.in_range(i + 2) && p.at(i + 2).is(GqlTokenKind::Eq)) {
    if (!p.in_range(i + 3) || !p.at(i + 3).is(GqlTokenKind::Identifier)) return false;
    return is_shortest_path_function_name(p.at(i + 3).text);
  }
  return is_shortest_path_function_name(first.text);
}

Result<GqlPathPattern> parse_path_pattern(GqlParser& p) {
  bool both_bounds = false;
  return parse_path_pattern_impl(p, both_bounds, false);
}

Result<GqlMatchClause> parse_match_clause(GqlParser& p) {
  GqlMatchClause m;
  SourceSpan start = p.current().span;
  m.optional = advance_past_match(p);
  m.patterns = VS_TRY(parse_comma_separated(p, [&] { return parse_path_pattern(p); }));
  for (const GqlPathPattern& pattern : m.patterns) p.count_pattern_pieces(pattern);
  SourceSpan last = m.patterns.back().span;
  if (p.is_keyword(GqlKeyword::Where)) {
    p.advance();
    m.where = VS_TRY(parse_expression(p));
    last = m.where->span;
  }
  m.span = span_between(start, last);
  return m;
}

Result<void> parse_read_clauses(GqlParser& p, std::vector<GqlClause>& out) {
  for (;;) {
    if (p.is_keyword(GqlKeyword::Call) && p.peek_is(1, GqlTokenKind::LBrace)) {
      SourceSpan start = p.advance().span;
      GqlNestingScope scope = VS_TRY(p.enter(p.current().span));
      p.advance();  // '{'
      GqlSubquery body = VS_TRY(parse_subquery_body(p));
      const GqlToken& close =
          *VS_TRY(p.expect_kind(GqlTokenKind::RBrace, "expected '}' to close CALL subquery"));
      out.push_back(GqlClause{GqlClause::Call{Box<GqlSubquery>(std::move(body)),
                                              span_between(start, close.span)}});
      continue;
    }
    if (is_shortest_path_match_ahead(p)) {
      out.push_back(GqlClause{VS_TRY(parse_shortest_path_match(p))});
      continue;
    }
    if (starts_match(p)) {
      GqlClause::Match run;
      while (starts_match(p) && !is_shortest_path_match_ahead(p)) {
        run.clauses.push_back(VS_TRY(parse_match_clause(p)));
      }
      out.push_back(GqlClause{std::move(run)});
      continue;
    }
    return {};
  }
}

}  // namespace velstrand::gql
