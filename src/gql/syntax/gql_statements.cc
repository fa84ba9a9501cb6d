// Read queries and mutations. The classification looks at the first tokens
// and, for a statement that opens with a read stage, scans the tokens at
// bracket depth 0 up to the first RETURN for a write keyword: with one, the
// read stages are a mutation's read prefix; without, the statement is a
// read query (query parts joined by UNION [ALL]).
#include <fmt/format.h>

#include "gql/syntax/gql_parser.h"

namespace velstrand::gql {

namespace {

// CREATE, DELETE, DETACH, MERGE, REMOVE and SET (CREATE also where it may
// open a DDL statement).
bool opens_write_clause(GqlKeyword k) {
  switch (k) {
    case GqlKeyword::Create:
    case GqlKeyword::Delete:
    case GqlKeyword::Detach:
    case GqlKeyword::Merge:
    case GqlKeyword::Remove:
    case GqlKeyword::Set:
      return true;
    default:
      return false;
  }
}

constexpr std::string_view kReadAfterWriteFeature = "read-after-write clauses";
constexpr std::string_view kReadAfterWriteMessage =
    "MATCH, WITH, CALL, UNION, and subquery read stages must appear before mutation clauses";

EngineError read_after_write(const GqlParser& p) {
  return p.unsupported_at_current(std::string(kReadAfterWriteFeature),
                                  std::string(kReadAfterWriteMessage));
}

// A statement or UNION branch of a statement reads from a MATCH first
// (a CALL or EXISTS body may RETURN at once).
EngineError return_without_match(const GqlParser& p) {
  return unsupported_construct("RETURN without MATCH", p.current().span);
}

bool opens_call_subquery(const GqlParser& p) {
  return p.is_keyword(GqlKeyword::Call) && p.peek_is(1, GqlTokenKind::LBrace);
}

// The write scan. A keyword right after '.' or '$' is a property or a
// parameter name (n.set, $delete), not a clause.
bool scan_finds_write(const GqlParser& p) {
  // Unsigned, so a closing bracket at depth 0 is ignored rather than wrapping the count round.
  uint64_t depth = 0;
  // Starting one past the current token keeps `p.at(i - 1)` below in range. The current token
  // needs no look, since the caller has already matched it as the start of a read stage.
  for (size_t i = p.position() + 1; p.in_range(i); ++i) {
    const GqlToken& t = p.at(i);
    if (const int step = t.bracket_step(); step != 0) {
      if (step > 0) {
        ++depth;
      } else if (depth > 0) {
        --depth;
      }
      continue;
    }
    if (t.is(GqlTokenKind::Semicolon) || t.is(GqlTokenKind::Eof)) return false;
    // Keywords inside brackets belong to a nested body or pattern. In `MATCH (n) CALL { ... SET
    // ... } RETURN n` the brace raises the depth to 1, SET is passed over, and RETURN at depth 0
    // ends the scan with false.
    if (!t.is(GqlTokenKind::Keyword) || depth != 0) continue;
    const GqlToken& before = p.at(i - 1);
    if (before.is(GqlTokenKind::Dot) || before.is(GqlTokenKind::Dollar)) continue;
    // Whichever comes first at depth 0 decides: `MATCH (n) SET n.x = 1 RETURN n` gives true at
    // SET, while `MATCH (n) RETURN n` gives false here.
    if (t.keyword == GqlKeyword::Return) return false;
    // CREATE counts here without the DDL lookahead that `is_write_keyword` adds. The prefix parser
    // tests again with that function once it has reached the clause.
    if (opens_write_clause(t.keyword)) return true;
  }
  return false;
}

// Leading MATCH and OPTIONAL MATCH clauses of a query part, up to a
// shortest-path MATCH or any other clause.
Result<std::vector<GqlMatchClause>> collect_leading_matches(GqlParser& p) {
  std::vector<GqlMatchClause> out;
  // A shortest-path MATCH is left unconsumed, so the caller's next step, `parse_query_part`,
  // starts on it.
  while (starts_match(p) && !is_shortest_path_match_ahead(p)) {
    out.push_back(VS_TRY(parse_match_clause(p)));
  }
  return out;
}

Result<GqlQuery> parse_union_chain(GqlParser& p, std::vector<GqlMatchClause> leading) {
  GqlParsedPart first = VS_TRY(parse_query_part(p, leading));
  GqlQuery q;
  for (;;) {
    // One trailing ';' is accepted, but only as the last token. Anything after it is reported at
    // the semicolon as a second statement.
    if (p.is(GqlTokenKind::Semicolon)) {
      SourceSpan semi = p.advance().span;
      if (!p.at_end_of_input()) {
        return Err(EngineError::gql_parse("multiple statements are not supported", semi));
      }
      break;
    }
    if (!p.is_keyword(GqlKeyword::Union)) break;
    auto [union_span, all] = VS_TRY(parse_union_keyword(p));
    // Tested before the general MATCH check so that `UNION RETURN ...` gets its own message.
    if (p.is_keyword(GqlKeyword::Return)) return Err(return_without_match(p));
    if (!starts_match(p)) return Err(p.error_at_current("expected MATCH after UNION"));
    std::vector<GqlMatchClause> part_leading = VS_TRY(collect_leading_matches(p));
    GqlParsedPart part = VS_TRY(parse_query_part(p, part_leading));
    q.unions.push_back(GqlQueryPart{std::move(part.clauses), part.span, union_span, all});
  }
  // Known unsupported constructs are named first; the generic "unexpected token" error is the
  // fallback for the rest.
  if (auto refused = reject_unsupported_statement(p)) return Err(std::move(*refused));
  if (!p.at_end_of_input()) return Err(p.error_at_current("unexpected token after query"));
  // Must be computed before `first.clauses` is moved below, and needs the first part to hold at
  // least one clause.
  q.span = span_between(clause_start_span(first.clauses.front()), p.last_token_span());
  q.leading_matches = std::move(leading);
  q.clauses = std::move(first.clauses);
  q.final_return = std::move(first.tail);
  return q;
}

Result<GqlWriteClause> parse_write_clause(GqlParser& p) {
  const GqlToken& first = p.current();
  SourceSpan start = first.span;
  // The clause from `start` to `last`.
  const auto clause = [&start](auto c, SourceSpan last) {
    GqlWriteClause w;
    w.span = span_between(start, last);
    w.v = std::move(c);
    return w;
  };
  switch (first.keyword) {
    case GqlKeyword::Create: {
      p.advance();
      GqlWriteClause::Create c{VS_TRY(parse_comma_separated(p, [&] { return parse_path_pattern(p); }))};
      const SourceSpan last = c.patterns.back().span;
      return clause(std::move(c), last);
    }
    case GqlKeyword::Merge: {
      p.advance();
      GqlWriteClause::Merge m;
      m.pattern = VS_TRY(parse_path_pattern(p));
      p.count_pattern_pieces(m.pattern);
      // Starts at the pattern and moves on to each ON action in turn, so the MERGE span ends with
      // whatever was parsed last.
      SourceSpan last = m.pattern.span;
      while (p.is_keyword(GqlKeyword::On)) {
        SourceSpan on = p.advance().span;
        if (p.is_keyword(GqlKeyword::Match)) {
          // The two actions may come in either order, but each only once. A repeat is reported at
          // its own ON keyword rather than at the first action.
          if (m.on_match) {
            return Err(EngineError::gql_parse("MERGE supports at most one ON MATCH SET action", on));
          }
          p.advance();
          m.on_match = VS_TRY(parse_set_clause(p));
          last = m.on_match->span;
        } else if (p.is_keyword(GqlKeyword::Create)) {
          if (m.on_create) {
            return Err(EngineError::gql_parse("MERGE supports at most one ON CREATE SET action", on));
          }
          p.advance();
          m.on_create = VS_TRY(parse_set_clause(p));
          last = m.on_create->span;
        } else {
          return Err(p.error_at_current("expected CREATE or MATCH after ON"));
        }
      }
      return clause(std::move(m), last);
    }
    case GqlKeyword::Set: {
      // `parse_set_clause` consumes the SET keyword itself, so there is no advance here as in the
      // other cases, and its span already begins at SET.
      GqlWriteClause::Set s{VS_TRY(parse_set_clause(p))};
      GqlWriteClause w;
      w.span = s.set.span;
      w.v = std::move(s);
      return w;
    }
    case GqlKeyword::Remove: {
      p.advance();
      GqlWriteClause::Remove r{VS_TRY(parse_comma_separated(p, [&] { return parse_remove_item(p); }))};
      const SourceSpan last = r.items.back().span;
      return clause(std::move(r), last);
    }
    // Reached only with these two keywords because callers test `is_write_keyword` first. Any
    // other token would be consumed as though it were DELETE.
    default: {  // DETACH or DELETE
      GqlWriteClause::Delete d;
      if (first.is_keyword(GqlKeyword::Detach)) {
        p.advance();
        VS_TRY(p.expect_keyword(GqlKeyword::Delete, "expected DELETE after DETACH"));
        d.detach = true;
      } else {
        p.advance();
      }
      d.targets = VS_TRY(parse_comma_separated(p, [&] { return parse_expression(p); }));
      const SourceSpan last = d.targets.back().span;
      return clause(std::move(d), last);
    }
  }
}

Result<GqlMutationStatement> parse_mutation_statement(GqlParser& p,
                                                      std::vector<GqlMatchClause> leading,
                                                      std::optional<GqlSubquery> prefix) {
  // `MATCH (a), (b) SET ...` has one clause with two patterns and is refused; `MATCH (a) MATCH (b)
  // SET ...` has two clauses with one each and passes. `leading` is empty for a statement that
  // opens with a write.
  for (const GqlMatchClause& m : leading) {
    if (m.patterns.size() != 1) {
      return Err(EngineError::gql_unsupported(
          "comma-separated mutation read-prefix pattern lists",
          "mutation read-prefix MATCH clauses support exactly one pattern; use repeated MATCH "
          "clauses instead",
          m.span));
    }
  }
  GqlMutationStatement m;
  m.text = std::string(p.text());
  // Read before the loop advances the parser, and before `leading` is moved into the statement.
  SourceSpan start = leading.empty() ? p.current().span : leading.front().span;
  // Both callers have checked for a write keyword, so at least one clause is parsed.
  while (is_write_keyword(p)) {
    m.writes.push_back(VS_TRY(parse_write_clause(p)));
    // Checked after each clause so that `CREATE (a) MATCH (b) ...` gets the ordering message
    // instead of a plain unexpected token error.
    if (is_read_stage_ahead(p)) return Err(read_after_write(p));
  }
  // These words directly after the writes have no rows to work on. After a RETURN they are not
  // seen here, because that branch is taken later.
  if (p.is_keyword(GqlKeyword::Order) || p.is_keyword(GqlKeyword::Skip) ||
      p.is_keyword(GqlKeyword::Offset) || p.is_keyword(GqlKeyword::Limit)) {
    return Err(p.unsupported_at_current(
        "mutation row operations without RETURN",
        "mutation ORDER BY, SKIP/OFFSET, and LIMIT require a RETURN tail"));
  }
  if (p.is_keyword(GqlKeyword::Return)) m.returning = VS_TRY(parse_return_tail(p));
  if (p.is(GqlTokenKind::Semicolon)) {
    SourceSpan semi = p.advance().span;
    if (!p.at_end_of_input()) {
      return Err(EngineError::gql_parse("multiple statements are not supported", semi));
    }
  }
  if (auto refused = reject_unsupported_statement(p)) return Err(std::move(*refused));
  // The check in the loop ran before the RETURN tail was parsed. This one catches a read stage
  // behind the tail, such as `CREATE (n) RETURN n UNION MATCH ...`.
  if (is_read_stage_ahead(p)) return Err(read_after_write(p));
  if (!p.at_end_of_input()) {
    return Err(p.error_at_current("unexpected token after mutation statement"));
  }
  m.span = span_between(start, p.last_token_span());
  m.leading_matches = std::move(leading);
  m.read_prefix = std::move(prefix);
  return m;
}

Result<GqlStatement> parse_read_prefix_mutation(GqlParser& p) {
  SourceSpan first = p.current().span;
  std::vector<GqlClause> clauses;
  // Appends to `clauses`. Each WITH then adds its projection and the read clauses after it, so the
  // list keeps the order in which the stages were written.
  VS_TRY(parse_read_clauses(p, clauses));
  while (p.is_keyword(GqlKeyword::With)) {
    GqlClause c{VS_TRY(parse_projection_tail(p, false))};
    clauses.push_back(std::move(c));
    VS_TRY(parse_read_clauses(p, clauses));
  }
  // The scan only found a write keyword somewhere ahead. Tokens that the read parsers cannot take
  // may still stand before it, and they are reported here.
  if (!is_write_keyword(p)) {
    return Err(p.error_at_current("expected mutation clause after read prefix"));
  }
  std::vector<GqlMatchClause> leading;
  bool all_match = true;
  for (const GqlClause& c : clauses) {
    if (!std::holds_alternative<GqlClause::Match>(c.v)) all_match = false;
  }
  // The matches are copied, not moved, since `clauses` goes on into the prefix. With a WITH or
  // other stage among them `leading` stays empty and only the prefix carries the reads.
  if (all_match) {
    for (const GqlClause& c : clauses) {
      for (const GqlMatchClause& m : std::get<GqlClause::Match>(c.v).clauses) leading.push_back(m);
    }
  }
  GqlSubquery prefix;
  prefix.span = span_between(first, p.current().span);
  prefix.clauses = std::move(clauses);
  GqlMutationStatement m =
      VS_TRY(parse_mutation_statement(p, std::move(leading), std::move(prefix)));
  // Copied out first, so that it is not read from `m` once that has been moved.
  SourceSpan span = m.span;
  return make_statement(std::move(m), span, GqlStatementKind::Mutation);
}

}  // namespace

bool is_write_keyword(const GqlParser& p) {
  const GqlToken& t = p.current();
  if (t.kind != GqlTokenKind::Keyword || !opens_write_clause(t.keyword)) return false;
  // CREATE is a write only when no DDL statement follows; the other write keywords need no
  // lookahead.
  return t.keyword != GqlKeyword::Create || !is_ddl_keyword_ahead(p);
}

SourceSpan clause_start_span(const GqlClause& c) {
  return std::visit(
      [](const auto& v) -> SourceSpan {
        using V = std::decay_t<decltype(v)>;
        // A Match holds a list of MATCH clauses, so its start is the first one's span. That list
        // must not be empty.
        if constexpr (std::is_same_v<V, GqlClause::Match>) return v.clauses.front().span;
        else return v.span;
      },
      c.v);
}

Result<GqlStatement> parse_query_or_mutation(GqlParser& p) {
  // Tested first: a statement that opens with a write has no read prefix, so both the match list
  // and the prefix are empty.
  if (is_write_keyword(p)) {
    GqlMutationStatement m = VS_TRY(parse_mutation_statement(p, {}, std::nullopt));
    SourceSpan span = m.span;
    return make_statement(std::move(m), span, GqlStatementKind::Mutation);
  }
  bool read_start = p.is_keyword(GqlKeyword::Match) || p.is_keyword(GqlKeyword::With) ||
                    (p.is_keyword(GqlKeyword::Optional) && p.peek_is_keyword(1, GqlKeyword::Match)) ||
                    opens_call_subquery(p);
  if (read_start && scan_finds_write(p)) return parse_read_prefix_mutation(p);
  // A leading WITH is accepted only as a mutation's prefix. `WITH 1 AS x RETURN x` has no write,
  // so it skips this branch and ends in one of the errors below.
  if (read_start && !p.is_keyword(GqlKeyword::With)) {
    std::vector<GqlMatchClause> leading;
    // A query opening with CALL { has no leading matches; the part parser starts at the CALL
    // itself.
    if (!opens_call_subquery(p)) leading = VS_TRY(collect_leading_matches(p));
    GqlQuery q = VS_TRY(parse_union_chain(p, std::move(leading)));
    SourceSpan span = q.span;
    return make_statement(std::move(q), span, GqlStatementKind::Query);
  }
  if (auto refused = reject_unsupported_statement(p)) return Err(std::move(*refused));
  if (p.is_keyword(GqlKeyword::Return)) return Err(return_without_match(p));
  return Err(p.error_at_current("expected MATCH clause"));
}

}  // namespace velstrand::gql
