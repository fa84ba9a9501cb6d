// The statement cache gives what a fresh parse gives: the same tree (spans
// and height included) and parameter names on a repeat, the limits of each
// call applied to it, and the parse's own error every time a text fails.
#include <gtest/gtest.h>

#include <string>

#include "gql/syntax/gql_parse.h"
#include "gql/session/gql_statement_cache.h"

namespace gql_statement_cache_test {

using namespace velstrand;
using namespace velstrand::gql;

void expect_same_as_parse(std::string_view text, const GqlParseLimits& limits) {
  auto fresh = parse_gql(text, limits);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().to_string();
  for (int round = 0; round < 2; ++round) {
    auto cached = parse_gql_cached(text, limits);
    ASSERT_TRUE(cached.has_value()) << cached.error().to_string();
    EXPECT_EQ(gql_debug_text(cached->statement), gql_debug_text(*fresh)) << text;
    EXPECT_EQ(cached->statement.span, fresh->span);
    EXPECT_EQ(cached->statement.kind, fresh->kind);
    EXPECT_EQ(cached->statement.height, fresh->height);
    EXPECT_EQ(cached->params, collect_gql_statement_params(*fresh));
  }
}

TEST(GqlStatementCache, RepeatsGiveTheParsedTree) {
  const std::string_view texts[] = {
      "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE elementKey(a) = $k AND b.age > $min RETURN id(b) AS b "
      "ORDER BY b.age DESC, b LIMIT 10",
      "MATCH (a {name: $a}) MATCH (b {name: $b}) MERGE (a)-[r:KNOWS]->(b)",
      "MATCH (n) WITH n.city AS city, count(*) AS k RETURN city, k ORDER BY k DESC SKIP $s LIMIT 5",
  };
  for (std::string_view text : texts) expect_same_as_parse(text, GqlParseLimits{});
  // Deeper than a caller's stack copies: parsed every time, never kept.
  const std::string deep = "MATCH (n) RETURN " + std::string(100, '(') + "1" + std::string(100, ')') + " AS x";
  expect_same_as_parse(deep, GqlParseLimits{});
}

// A copy handed out is the caller's: changing it leaves the kept tree alone.
TEST(GqlStatementCache, CopiesAreIndependent) {
  const std::string_view text = "MATCH (n) WHERE n.x = $x RETURN n";
  auto first = parse_gql_cached(text, GqlParseLimits{});
  ASSERT_TRUE(first.has_value());
  const std::string before = gql_debug_text(first->statement);
  std::get<GqlQuery>(first->statement.body).clauses.clear();
  first->params.clear();
  auto second = parse_gql_cached(text, GqlParseLimits{});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(gql_debug_text(second->statement), before);
  EXPECT_EQ(second->params, std::vector<std::string>{"x"});
}

// A text kept under one set of limits is checked again under another, and a
// failing text fails with the parse's error on every call.
TEST(GqlStatementCache, LimitsApplyAndErrorsRepeat) {
  const std::string text = "MATCH (n) WHERE n.x IN [1, 2, 3] RETURN n";
  ASSERT_TRUE(parse_gql_cached(text, GqlParseLimits{}).has_value());
  struct Row {
    GqlParseLimits limits;
    std::string_view text;
  };
  const Row rows[] = {
      {GqlParseLimits{.max_query_bytes = 8}, text},
      {GqlParseLimits{.max_literal_items = 2}, text},
      {GqlParseLimits{.max_ast_depth = 0}, text},
      {GqlParseLimits{}, "MATCH (n RETURN n"},
  };
  for (const Row& row : rows) {
    auto fresh = parse_gql(row.text, row.limits);
    ASSERT_FALSE(fresh.has_value()) << row.text;
    for (int round = 0; round < 2; ++round) {
      auto cached = parse_gql_cached(row.text, row.limits);
      ASSERT_FALSE(cached.has_value()) << row.text;
      EXPECT_EQ(cached.error().to_string(), fresh.error().to_string());
    }
  }
  expect_same_as_parse(text, GqlParseLimits{.max_literal_items = 3});
}

// More distinct texts than the cache keeps, then the first again: every
// answer is still the parse's.
TEST(GqlStatementCache, EvictionKeepsAnswers) {
  for (size_t i = 0; i <= kGqlStatementCacheEntries + 8; ++i) {
    const std::string text = "MATCH (n) WHERE n.x = " + std::to_string(i) + " RETURN n";
    auto cached = parse_gql_cached(text, GqlParseLimits{});
    ASSERT_TRUE(cached.has_value());
  }
  expect_same_as_parse("MATCH (n) WHERE n.x = 0 RETURN n", GqlParseLimits{});
}

}  // namespace gql_statement_cache_test
