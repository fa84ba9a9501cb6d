// The statement cache gives what a fresh parse gives: the same tree (spans
// and height included) and parameter names on a repeat, the limits of each
// call applied to it, and the parse's own error every time a text fails.
// The lowered-read cache keeps reads apart by every option and by the kind
// of each value, gives a plan only for the view it was planned on, and
// stays within its bounds.
#include <gtest/gtest.h>

#include <memory>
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

GqlParamMap one_param(PropValue v) {
  GqlParamMap m;
  m.emplace("x", std::move(v));
  return m;
}

TEST(GqlReadCache, KeysSeparateOptionsAndValueKinds) {
  const std::string_view text = "MATCH (n) WHERE n.x = $x RETURN n";
  const GqlOptions plain;
  const std::optional<std::string> base = gql_read_cache_key(text, one_param(PropValue::int64(1)), plain);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(gql_read_cache_key(text, one_param(PropValue::int64(1)), plain), base);
  GqlOptions compact;
  compact.compact_rows = true;
  GqlOptions fewer;
  fewer.max_rows = 7;
  GqlOptions read_only;
  read_only.mode = GqlMode::ReadOnly;
  const std::optional<std::string> others[] = {
      gql_read_cache_key(text, one_param(PropValue::uint64(1)), plain),
      gql_read_cache_key(text, one_param(PropValue::float64(1.0)), plain),
      gql_read_cache_key(text, one_param(PropValue::string("1")), plain),
      gql_read_cache_key(text, one_param(PropValue::int64(2)), plain),
      gql_read_cache_key(text, GqlParamMap{}, plain),
      gql_read_cache_key(text, one_param(PropValue::int64(1)), compact),
      gql_read_cache_key(text, one_param(PropValue::int64(1)), fewer),
      gql_read_cache_key(text, one_param(PropValue::int64(1)), read_only),
      gql_read_cache_key("MATCH (n) WHERE n.x = $x RETURN n ", one_param(PropValue::int64(1)), plain),
  };
  for (size_t i = 0; i < std::size(others); ++i) {
    ASSERT_TRUE(others[i].has_value()) << i;
    EXPECT_NE(*others[i], *base) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(*others[i], *others[j]) << i << " " << j;
  }
  // Not kept: a call with a cursor, a key over the bound.
  GqlOptions paged;
  paged.cursor = "c";
  EXPECT_FALSE(gql_read_cache_key(text, GqlParamMap{}, paged).has_value());
  EXPECT_FALSE(gql_read_cache_key(text, one_param(PropValue::string(std::string(kGqlReadCacheKeyBytes, 'a'))), plain)
                   .has_value());
}

std::shared_ptr<const GqlLoweredRead> a_read() { return std::make_shared<const GqlLoweredRead>(); }

TEST(GqlReadCache, PlansHoldForTheirViewAlone) {
  GqlStatementCache cache;
  const ReadViewHandle v1 = std::make_shared<const ReadView>();
  const ReadViewHandle v2 = std::make_shared<const ReadView>();
  EXPECT_FALSE(cache.find("k", v1).read);
  std::shared_ptr<const GqlLoweredRead> read = a_read();
  cache.keep_read("k", read);
  auto plan = std::make_shared<const GqlStatementPlan>(GqlStatementPlan{.columns = {"a"}});
  cache.keep_plan("k", v1, plan);
  cache.keep_plan("gone", v1, plan);  // no read under the key: nothing kept
  EXPECT_EQ(cache.usage().entries, 1u);
  GqlStatementCache::Found found = cache.find("k", v1);
  EXPECT_EQ(found.read, read);
  EXPECT_EQ(found.plan, plan);
  EXPECT_FALSE(cache.find("k", v2).plan);
  EXPECT_FALSE(cache.find("k", nullptr).plan);
  EXPECT_EQ(cache.find("k", v2).read, read);
}

TEST(GqlReadCache, StaysWithinItsBoundsDroppingTheLeastRecentlyUsed) {
  GqlStatementCache cache;
  for (size_t i = 0; i < kGqlReadCacheEntries; ++i) cache.keep_read("k" + std::to_string(i), a_read());
  EXPECT_EQ(cache.usage().entries, kGqlReadCacheEntries);
  ASSERT_TRUE(cache.find("k0", nullptr).read);  // k0 is now the most recently used
  cache.keep_read("new", a_read());
  EXPECT_EQ(cache.usage().entries, kGqlReadCacheEntries);
  EXPECT_TRUE(cache.find("k0", nullptr).read);
  EXPECT_FALSE(cache.find("k1", nullptr).read);
  EXPECT_TRUE(cache.find("new", nullptr).read);
  // Bytes: long keys push the others out until their charge fits.
  const std::string long_key(kGqlReadCacheKeyBytes, 'x');
  for (int i = 0; i < 40; ++i) cache.keep_read(long_key + std::to_string(i), a_read());
  EXPECT_LE(cache.usage().bytes, kGqlReadCacheBytes);
  EXPECT_TRUE(cache.find(long_key + "39", nullptr).read);
  EXPECT_FALSE(cache.find(long_key + "0", nullptr).read);
  // A plan too large for the cache is not kept; its read stays.
  const ReadViewHandle v = std::make_shared<const ReadView>();
  GqlStatementPlan huge;
  huge.notes.assign(1, std::string(kGqlReadCacheBytes, 'n'));
  cache.keep_plan(long_key + "39", v, std::make_shared<const GqlStatementPlan>(std::move(huge)));
  EXPECT_TRUE(cache.find(long_key + "39", v).read);
  EXPECT_FALSE(cache.find(long_key + "39", v).plan);
  EXPECT_LE(cache.usage().bytes, kGqlReadCacheBytes);
}

}  // namespace gql_statement_cache_test
