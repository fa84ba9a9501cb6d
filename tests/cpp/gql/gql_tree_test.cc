// The syntax tree's shape for representative statements: which records the
// parser fills, their spans, the copies it makes (leading MATCH clauses,
// RETURN tails), and that deep copies share nothing with their source.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "gql/syntax/gql_lexer.h"
#include "gql/syntax/gql_parse.h"

namespace gql_tree_test {

using namespace velstrand;
using namespace velstrand::gql;

// The EXPECT is non-fatal, because a fatal ASSERT cannot be used in a function that returns a
// value. After a failed parse the caller therefore gets a default statement and runs on into its
// own checks.
GqlStatement parse_ok(std::string_view text, GqlParseLimits limits = {}) {
  auto r = parse_gql(text, limits);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
  return r ? std::move(*r) : GqlStatement{};
}

// The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
// values other than EOF, which a signed char can hold.
std::string ascii_lowercase_for_test(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Offsets count from zero while lines and columns count from one, so in a one-line ASCII text the
// column is the offset plus one, as in span(33, 39, 1, 34).
SourceSpan span(uint64_t offset, uint64_t length, uint32_t line, uint32_t column) {
  return SourceSpan{offset, length, line, column};
}

TEST(GqlLexer, TokenKindsAndPayloads) {
  struct Row {
    std::string_view text;
    std::vector<GqlTokenKind> kinds;
  };
  using K = GqlTokenKind;
  // The rows fix where tokens split. "<-" is taken as one token even before a digit, so a
  // comparison with -1 needs a blank. "==", "||" and "=>" stay two tokens each. A float needs
  // digits on both sides of its dot, which leaves "1..3" as integer, dot, dot, integer. A doubled
  // quote does not escape: 'a''b' gives two strings. Comments leave no token behind.
  const Row rows[] = {
      {"a<-1", {K::Identifier, K::LeftArrow, K::Integer, K::Eof}},
      {"a<>b a!=b", {K::Identifier, K::NotEq, K::Identifier, K::Identifier, K::NotEq, K::Identifier, K::Eof}},
      {"a=>b n+=m", {K::Identifier, K::Eq, K::Gt, K::Identifier, K::Identifier, K::PlusEq, K::Identifier, K::Eof}},
      {"1..3", {K::Integer, K::Dot, K::Dot, K::Integer, K::Eof}},
      {"1. 1.5 .5", {K::Integer, K::Dot, K::Float, K::Dot, K::Integer, K::Eof}},
      {"12abc 0x1F", {K::Integer, K::Identifier, K::Integer, K::Identifier, K::Eof}},
      {"== || - -> <= >= < > / *", {K::Eq, K::Eq, K::Pipe, K::Pipe, K::Minus, K::Arrow, K::Le, K::Ge, K::Lt, K::Gt,
                                    K::Slash, K::Star, K::Eof}},
      {"$name $match ;:,{}[]()", {K::Dollar, K::Identifier, K::Dollar, K::Keyword, K::Semicolon, K::Colon, K::Comma,
                                  K::LBrace, K::RBrace, K::LBracket, K::RBracket, K::LParen, K::RParen, K::Eof}},
      {"'a''b'", {K::String, K::String, K::Eof}},
      {" /* c */ // d", {K::Eof}},
  };
  for (const Row& row : rows) {
    auto tokens = lex_gql(row.text);
    // This must stop the test, since the loop below dereferences the result.
    ASSERT_TRUE(tokens.has_value()) << row.text;
    std::vector<GqlTokenKind> kinds;
    for (const GqlToken& t : *tokens) kinds.push_back(t.kind);
    // Comparing whole vectors also catches surplus tokens and a missing end token.
    EXPECT_EQ(kinds, row.kinds) << row.text;
  }
  auto t = *lex_gql("MaTcH graph Type 9223372036854775807 1E+3 'x\\u00e9'");
  EXPECT_TRUE(t[0].is_keyword(GqlKeyword::Match));
  EXPECT_TRUE(t[1].is_keyword(GqlKeyword::Graph));
  // TYPE is no keyword although schema statements use the word, so it arrives as an identifier and
  // keeps its spelling.
  EXPECT_EQ(t[2].kind, GqlTokenKind::Identifier);
  EXPECT_EQ(t[2].text, "Type");
  EXPECT_EQ(t[3].int_value, INT64_MAX);
  EXPECT_EQ(t[4].float_value, 1000.0);
  // The text holds the decoded value, with the escape turned into the two UTF-8 bytes of U+00E9.
  // The span still measures the source: two quotes, the x and a six-character escape make 9.
  EXPECT_EQ(t[5].text, "x\xC3\xA9");
  EXPECT_EQ(t[5].span, span(42, 9, 1, 43));
  // The end token of an empty text and of a text of only blanks.
  EXPECT_EQ(lex_gql("")->back().span, span(0, 0, 1, 1));
  EXPECT_EQ(lex_gql("\n  ")->back().span, span(3, 0, 2, 3));
}

TEST(GqlLexer, AllFiftyKeywordsKeepTheirIds) {
  // Each id goes to its text and back. Two ids sharing a spelling would fail here, because the
  // lookup can return just one of them.
  for (size_t i = 0; i < kGqlKeywordCount; ++i) {
    auto k = static_cast<GqlKeyword>(i);
    std::string lower = ascii_lowercase_for_test(gql_keyword_text(k));
    ASSERT_EQ(gql_keyword_of(lower), k) << lower;
  }
  // The round trip above would still pass if the enum and its texts were reordered together, so
  // some ids are pinned as numbers. The order is not alphabetical: "contains" comes before
  // "constraint" and "true" before "then", so sorting the list would break these lines.
  EXPECT_EQ(static_cast<int>(*gql_keyword_of("contains")), 7);
  EXPECT_EQ(static_cast<int>(*gql_keyword_of("constraint")), 8);
  EXPECT_EQ(static_cast<int>(*gql_keyword_of("true")), 42);
  EXPECT_EQ(static_cast<int>(*gql_keyword_of("then")), 43);
  EXPECT_EQ(static_cast<int>(*gql_keyword_of("where")), 47);
  EXPECT_EQ(static_cast<int>(*gql_keyword_of("with")), 49);
  EXPECT_FALSE(gql_keyword_of("constraints"));
  EXPECT_FALSE(gql_keyword_of("a"));
  // A keyword's length and first letter with another spelling, a keyword's
  // tail after another first character, and mixed case.
  for (std::string_view miss : {"matcx", "mergf", "xatch", "_atch", "1atch", "sett", "ont", "ix"}) {
    EXPECT_FALSE(gql_keyword_of(miss)) << miss;
  }
  EXPECT_EQ(gql_keyword_of("oPtIoNaL"), GqlKeyword::Optional);
  EXPECT_EQ(gql_keyword_of("On"), GqlKeyword::On);
}

TEST(GqlTree, QueryKeepsLeadingMatchesAndTheReturnTwice) {
  GqlStatement s = parse_ok("MATCH (n:Person) WHERE n.age > 1 RETURN DISTINCT n.name AS name LIMIT 10");
  ASSERT_EQ(s.kind, GqlStatementKind::Query);
  const auto& q = std::get<GqlQuery>(s.body);
  // The same MATCH is reachable in two places: directly in leading_matches and inside the first
  // entry of clauses, which holds a run of MATCH clauses. Code that edits one must keep the other
  // in step.
  ASSERT_EQ(q.leading_matches.size(), 1u);
  ASSERT_EQ(q.clauses.size(), 2u);
  const auto& run = std::get<GqlClause::Match>(q.clauses[0].v);
  ASSERT_EQ(run.clauses.size(), 1u);
  EXPECT_EQ(run.clauses[0].span, q.leading_matches[0].span);
  // The clause covers its WHERE and stops at the 1, at offset 32. The blank before RETURN belongs
  // to neither clause, so RETURN starts at 33.
  EXPECT_EQ(q.leading_matches[0].span, span(0, 32, 1, 1));
  const auto& ret = std::get<GqlProjection>(q.clauses[1].v);
  EXPECT_TRUE(ret.is_return);
  EXPECT_EQ(ret.span, span(33, 39, 1, 34));
  EXPECT_EQ(q.final_return.span, ret.span);
  EXPECT_TRUE(q.final_return.distinct);
  EXPECT_EQ(q.final_return.distinct_span, span(40, 8, 1, 41));
  const auto& items = std::get<GqlProjectionItems::Items>(q.final_return.items.v).items;
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].alias, "name");
  // The item runs from n.name through its alias: 6 characters, " AS " with 4, and "name" with 4
  // make 14.
  EXPECT_EQ(items[0].span, span(49, 14, 1, 50));
  EXPECT_TRUE(q.final_return.limit.has_value());
  EXPECT_TRUE(q.unions.empty());
  EXPECT_EQ(s.span, span(0, 72, 1, 1));
  EXPECT_EQ(q.span, s.span);
}

TEST(GqlTree, SpansOfPatternsAndExpressions) {
  GqlStatement s = parse_ok("MATCH p = (a)-[r:T|U *2..5 {k: 1}]->(b {}) RETURN (a.x + 1);");
  const auto& q = std::get<GqlQuery>(s.body);
  const GqlPathPattern& path = q.leading_matches[0].patterns[0];
  EXPECT_EQ(path.variable, "p");
  EXPECT_EQ(path.span, span(6, 36, 1, 7));
  ASSERT_EQ(path.steps.size(), 1u);
  const GqlRelationshipPattern& rel = path.steps[0].relationship;
  // A relationship's span takes in the dashes and the arrow head around the brackets, from offset
  // 13 up to 36. The step's span below goes on through the node that follows, up to 42.
  EXPECT_EQ(rel.span, span(13, 23, 1, 14));
  EXPECT_EQ(rel.direction, GqlDirection::Outgoing);
  ASSERT_TRUE(rel.hops.has_value());
  EXPECT_EQ(rel.hops->min, 2);
  EXPECT_EQ(rel.hops->max, 5);
  EXPECT_EQ(rel.hops->span, span(21, 5, 1, 22));
  EXPECT_EQ(rel.properties_span, span(27, 6, 1, 28));
  EXPECT_EQ(path.steps[0].span, span(13, 29, 1, 14));
  ASSERT_TRUE(path.steps[0].node.properties.has_value());
  // Written but empty braces give a present, empty map, whereas a node without braces has no map
  // at all. The tree keeps the two apart.
  EXPECT_TRUE(path.steps[0].node.properties->empty());
  EXPECT_FALSE(path.start.properties.has_value());
  // A parenthesised expression keeps its node with the parentheses' span.
  const auto& ret = std::get<GqlProjection>(q.clauses.back().v);
  const GqlExpr& e = std::get<GqlProjectionItems::Items>(ret.items.v).items[0].expr;
  EXPECT_TRUE(std::holds_alternative<GqlExpr::Binary>(e.node));
  EXPECT_EQ(e.span, span(50, 9, 1, 51));
  // The statement's span includes the trailing ';'.
  EXPECT_EQ(s.span, span(0, 60, 1, 1));
}

TEST(GqlTree, MutationPrefixAndLeadingMatches) {
  GqlStatement s = parse_ok("MATCH (a) CREATE (b)");
  ASSERT_EQ(s.kind, GqlStatementKind::Mutation);
  const auto& m = std::get<GqlMutationStatement>(s.body);
  ASSERT_EQ(m.leading_matches.size(), 1u);
  ASSERT_TRUE(m.read_prefix.has_value());
  EXPECT_EQ(m.read_prefix->clauses.size(), 1u);
  // The prefix's span overlaps the write's: CREATE occupies offsets 10 to 16, and the write starts
  // at 10 as well. The two spans therefore do not partition the statement.
  EXPECT_EQ(m.read_prefix->span, span(0, 16, 1, 1));  // through CREATE
  EXPECT_EQ(m.span, span(0, 20, 1, 1));
  EXPECT_FALSE(m.returning.has_value());
  ASSERT_EQ(m.writes.size(), 1u);
  EXPECT_EQ(m.writes[0].span, span(10, 10, 1, 11));

  GqlStatement w = parse_ok("WITH 1 AS x CREATE (n {v: x})");
  const auto& wm = std::get<GqlMutationStatement>(w.body);
  // A WITH counts as a read prefix but not as a leading match. The mutation's span then begins at
  // its first write, unlike the MATCH case above, where it begins at offset 0.
  EXPECT_TRUE(wm.leading_matches.empty());
  ASSERT_TRUE(wm.read_prefix.has_value());
  EXPECT_EQ(wm.span.offset, 12u);  // starts at CREATE

  GqlStatement c = parse_ok("CREATE (n)");
  const auto& cm = std::get<GqlMutationStatement>(c.body);
  EXPECT_FALSE(cm.read_prefix.has_value());
  EXPECT_TRUE(cm.leading_matches.empty());
}

TEST(GqlTree, SchemaAndIndexSpans) {
  GqlStatement a = parse_ok("ALTER CURRENT GRAPH TYPE ADD { NODE Person = {name: 'x'} }");
  const auto& alter = std::get<GqlSchemaStatement::Alter>(std::get<GqlSchemaStatement>(a.body).v);
  // Ends at the item's map, before the block's closing brace.
  EXPECT_EQ(alter.span, span(0, 56, 1, 1));
  // An item's span starts at its name, not at the NODE word five characters earlier.
  EXPECT_EQ(alter.items[0].span, span(36, 20, 1, 37));
  EXPECT_EQ(a.kind, GqlStatementKind::Schema);
  GqlStatement e = parse_ok("ALTER CURRENT GRAPH TYPE ADD {}");
  // With no item to end at, the span runs through the closing brace instead, to offset 31.
  EXPECT_EQ(std::get<GqlSchemaStatement::Alter>(std::get<GqlSchemaStatement>(e.body).v).span,
            span(0, 31, 1, 1));

  GqlStatement i = parse_ok("CREATE PROPERTY INDEX FOR (n:P) ON (n.a, id(n)) KIND RANGE");
  ASSERT_EQ(i.kind, GqlStatementKind::Index);
  const auto& create = std::get<GqlIndexStatement::Create>(std::get<GqlIndexStatement>(i.body).v);
  EXPECT_EQ(create.span, span(0, 58, 1, 1));
  EXPECT_EQ(create.kind_span, span(53, 5, 1, 54));
  // The spans of the target and of the field list include their parentheses, while the kind's span
  // covers just the word RANGE.
  EXPECT_EQ(create.definition.target.span, span(26, 5, 1, 27));
  EXPECT_EQ(create.definition.fields_span, span(35, 12, 1, 36));
  EXPECT_EQ(create.definition.fields[1].span, span(41, 5, 1, 42));
}

TEST(GqlTree, DeepCopiesShareNothing) {
  // The statement nests a subquery, an EXISTS, a list and a map, so the copy has to descend
  // through several kinds of owned children.
  GqlStatement s = parse_ok(
      "MATCH (n) CALL { MATCH (m {k: [1, {a: $p}]}) WHERE EXISTS { MATCH (x) RETURN x } RETURN m } "
      "RETURN n");
  const auto& q = std::get<GqlQuery>(s.body);
  std::vector<GqlClause> copy;
  {
    GqlStatement source = s;
    copy = clone_gql_clauses(std::get<GqlQuery>(source.body).clauses);
    // The clone is expected to allocate exactly what it holds, with no spare capacity.
    EXPECT_EQ(copy.capacity(), copy.size());
  }  // the source is gone; the copy must stand on its own
  // Putting the cloned clauses into a copy of the statement lets the debug text compare both trees
  // in full.
  GqlStatement rebuilt = s;
  std::get<GqlQuery>(rebuilt.body).clauses = std::move(copy);
  EXPECT_EQ(gql_debug_text(rebuilt), gql_debug_text(s));
  const auto& call = std::get<GqlClause::Call>(q.clauses[1].v);
  const auto& copied_call = std::get<GqlClause::Call>(std::get<GqlQuery>(rebuilt.body).clauses[1].v);
  // Equal text would also result from a shared subquery, so the pointers are compared too.
  EXPECT_NE(call.subquery.get(), copied_call.subquery.get());
  EXPECT_EQ(copied_call.span, call.span);

  EXPECT_TRUE(clone_gql_clauses({}).empty());
  // A clone must not turn an absent property map into an empty one, or the reverse.
  GqlNodePattern bare;
  EXPECT_FALSE(clone_gql_node_pattern(bare).properties.has_value());
  bare.properties.emplace();
  EXPECT_TRUE(clone_gql_node_pattern(bare).properties.has_value());
}

// A thread reuses the storage of its previous statement's tokens: each
// result, tree or error, is the one a first parse on a fresh thread gives,
// whatever came before it (longer, failed, or too long to be kept).
TEST(GqlTree, ParsesInTurnAsEachAlone) {
  std::string long_list = "MATCH (n) WHERE n.k IN [0";
  for (int i = 1; i < 400; ++i) long_list += ", " + std::to_string(i);
  long_list += "] RETURN n";
  // The order matters. Short texts follow long ones, valid texts follow a lexer failure and a
  // parser failure, and the first text returns at the end to show that nothing in between left a
  // trace.
  const std::string texts[] = {
      "MATCH (a:Person {name: $name})-[:KNOWS]->(b) WHERE b.age > $min RETURN b.name AS name ORDER BY name",
      "RETURN 1",
      "MATCH (n) RETURN n.x + 'unterminated",
      long_list,
      "MATCH (n RETURN n",
      "MATCH (n:L) RETURN n",
      "MATCH (a:Person {name: $name})-[:KNOWS]->(b) WHERE b.age > $min RETURN b.name AS name ORDER BY name",
  };
  // Height and span are appended to the debug text so that a difference in either also shows up.
  auto outcome = [](const std::string& text) {
    auto r = parse_gql(text, GqlParseLimits{});
    if (!r) return "error " + r.error().to_string();
    return gql_debug_text(*r) + " height " + std::to_string(r->height) + " span " +
           std::to_string(r->span.offset) + "+" + std::to_string(r->span.length);
  };
  for (const std::string& text : texts) {
    std::string in_turn = outcome(text);
    std::string alone;
    // A new thread has no earlier statement's storage to reuse, which makes its result the
    // reference. Joining before the comparison ensures that alone has been written.
    std::thread([&] { alone = outcome(text); }).join();
    EXPECT_EQ(in_turn, alone) << text;
  }
}

TEST(GqlParams, ScanCoversEveryPlaceSortedOnce) {
  struct Row {
    std::string_view text;
    std::vector<std::string> names;
  };
  // Names come back once each, in byte order and with case kept: $b, $a, $B and $a give B, a, b.
  // The rows reach UNION branches, nested subqueries, paging, write clauses and schema options. A
  // statement without parameters yields an empty list rather than an error, and a keyword such as
  // match may serve as a name.
  const Row rows[] = {
      {"MATCH (n) WHERE n.x = $b AND n.y = $a AND n.z = $B AND n.w = $a RETURN n", {"B", "a", "b"}},
      {"MATCH (n) RETURN n UNION MATCH (m {k: $u}) RETURN m", {"u"}},
      {"MATCH (n) CALL { MATCH (m) RETURN m UNION MATCH (k) WHERE k.x = $c RETURN k } RETURN n", {"c"}},
      {"MATCH (n) WHERE EXISTS { MATCH (m) RETURN m UNION MATCH (k) RETURN $e } RETURN n", {"e"}},
      {"MATCH (n) RETURN n ORDER BY $o SKIP $s LIMIT $l", {"l", "o", "s"}},
      {"MATCH (n) WITH n ORDER BY $o SKIP $s LIMIT $l WHERE $w RETURN n", {"l", "o", "s", "w"}},
      {"MERGE (n {k: $k}) ON CREATE SET n.a = $c ON MATCH SET n.b = $m", {"c", "k", "m"}},
      {"MATCH (a) MATCH (b) CREATE (a)-[:R {w: $w}]->(b) SET a += $map, weight(a) = $wt DELETE $d RETURN $r",
       {"d", "map", "r", "w", "wt"}},
      {"WITH $x AS x CREATE (n {v: x})", {"x"}},
      {"MATCH p = shortestPath((a {k: $s})-[*1..2]->(b)) RETURN p", {"s"}},
      {"MATCH (n) RETURN CASE $op WHEN $w THEN [$l, {k: -$m}] ELSE count($a) END", {"a", "l", "m", "op", "w"}},
      {"ALTER CURRENT GRAPH TYPE SET { EDGE KNOWS = $s, NODE A = {x: $n} } OPTIONS $o", {"n", "o", "s"}},
      {"CHECK CURRENT GRAPH TYPE ADD {} OPTIONS {max_violations: $v}", {"v"}},
      {"CREATE PROPERTY INDEX FOR (n:A) ON (n.x) KIND RANGE", {}},
      {"MATCH (n) WHERE n.x = $match RETURN n.set", {"match"}},
  };
  for (const Row& row : rows) {
    auto names = collect_gql_query_params(row.text, GqlParseLimits{});
    ASSERT_TRUE(names.has_value()) << row.text << ": " << names.error().to_string();
    EXPECT_EQ(*names, row.names) << row.text;
  }
  // A text that does not parse gives the parse error, not an empty list that a caller could take
  // for "no parameters".
  auto failed = collect_gql_query_params("MATCH (n) RETURN", GqlParseLimits{});
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is(EngineErrorKind::GqlParse));
}

TEST(GqlParams, ExpressionWalkDoesNotRecurseOnDepth) {
  // A left-deep chain of 1000 additions: the walk keeps its own stack.
  std::string text = "MATCH (n) RETURN $p0";
  // The remainder by 7 cycles through p0 to p6, so the long chain holds seven distinct names.
  for (int i = 1; i < 1000; ++i) text += " + $p" + std::to_string(i % 7);
  // The depth limit is set above the chain's depth so that the parser accepts it and the walk is
  // reached.
  auto names = collect_gql_query_params(text, GqlParseLimits{.max_ast_depth = 1024});
  ASSERT_TRUE(names.has_value()) << names.error().to_string();
  EXPECT_EQ(names->size(), 7u);
}

}  // namespace gql_tree_test
