// The statement cache gives what a fresh parse gives: the same tree (spans
// and height included) and parameter names on a repeat, the limits of each
// call applied to it, and the parse's own error every time a text fails.
// The lowered-read cache keeps reads apart by every option and the text,
// gives a plan only for the view it was planned on, and stays within its
// bounds; a kept read bound to other values is what a new lowering of
// those values gives, or is refused, and a database lowers a repeated text
// once whatever its key.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/engine.h"
#include "gql/bind/gql_semantic.h"
#include "gql/lower/read/gql_lower_read.h"
#include "gql/lower/read/gql_param_slots.h"
#include "gql/session/gql_driver.h"
#include "gql/session/gql_statement_cache.h"
#include "gql/syntax/gql_parse.h"
#include "query/plan/prepared_requests.h"
#include "testing/temp_dir.h"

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

TEST(GqlReadCache, KeysSeparateOptionsAndTexts) {
  const std::string_view text = "MATCH (n) WHERE n.x = $x RETURN n";
  const GqlOptions plain;
  const std::optional<std::string> base = gql_read_cache_key(text, plain);
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(gql_read_cache_key(text, plain), base);
  GqlOptions compact;
  compact.compact_rows = true;
  GqlOptions fewer;
  fewer.max_rows = 7;
  GqlOptions read_only;
  read_only.mode = GqlMode::ReadOnly;
  GqlOptions hops;
  hops.max_path_hops = 3;
  GqlOptions ops;
  ops.max_mutation_ops = 3;
  const std::optional<std::string> others[] = {
      gql_read_cache_key(text, compact),   gql_read_cache_key(text, fewer),
      gql_read_cache_key(text, read_only), gql_read_cache_key(text, hops),
      gql_read_cache_key(text, ops),       gql_read_cache_key("MATCH (n) WHERE n.x = $x RETURN n ", plain),
  };
  for (size_t i = 0; i < std::size(others); ++i) {
    ASSERT_TRUE(others[i].has_value()) << i;
    EXPECT_NE(*others[i], *base) << i;
    for (size_t j = 0; j < i; ++j) EXPECT_NE(*others[i], *others[j]) << i << " " << j;
  }
  // Not kept: a call with a cursor, a key over the bound.
  GqlOptions paged;
  paged.cursor = "c";
  EXPECT_FALSE(gql_read_cache_key(text, paged).has_value());
  EXPECT_FALSE(gql_read_cache_key(std::string(kGqlReadCacheKeyBytes, 'a'), plain).has_value());
}

std::shared_ptr<const GqlKeptRead> a_read() { return std::make_shared<const GqlKeptRead>(); }

TEST(GqlReadCache, PlansHoldForTheirViewAlone) {
  GqlStatementCache cache;
  const ReadViewHandle v1 = std::make_shared<const ReadView>();
  const ReadViewHandle v2 = std::make_shared<const ReadView>();
  EXPECT_FALSE(cache.find("k", v1).read);
  std::shared_ptr<const GqlKeptRead> read = a_read();
  cache.keep_read("k", read);
  auto plan = std::make_shared<const GqlStatementPlan>(GqlStatementPlan{.columns = {"a"}});
  cache.keep_plan("k", read.get(), v1, plan);
  cache.keep_plan("gone", read.get(), v1, plan);  // no read under the key: nothing kept
  // Another read kept under the key meanwhile: the plan is not its own.
  cache.keep_plan("k", a_read().get(), v2, plan);
  EXPECT_EQ(cache.usage().entries, 1u);
  GqlStatementCache::Found found = cache.find("k", v1);
  EXPECT_EQ(found.read, read);
  EXPECT_EQ(found.plan, plan);
  EXPECT_FALSE(cache.find("k", v2).plan);
  EXPECT_FALSE(cache.find("k", nullptr).plan);
  EXPECT_EQ(cache.find("k", v2).read, read);
  // A read lowered for other values takes the key's place, and drops the
  // plan of the one before.
  std::shared_ptr<const GqlKeptRead> other = a_read();
  cache.keep_read("k", other);
  EXPECT_EQ(cache.find("k", v1).read, other);
  EXPECT_FALSE(cache.find("k", v1).plan);
  EXPECT_EQ(cache.usage().entries, 1u);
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
  cache.keep_plan(long_key + "39", cache.find(long_key + "39", v).read.get(), v,
                  std::make_shared<const GqlStatementPlan>(std::move(huge)));
  EXPECT_TRUE(cache.find(long_key + "39", v).read);
  EXPECT_FALSE(cache.find(long_key + "39", v).plan);
  EXPECT_LE(cache.usage().bytes, kGqlReadCacheBytes);
}

// A read lowered with `params`, with the uses its lowering noted.
std::shared_ptr<GqlKeptRead> lowered(std::string_view text, const GqlParamMap& params) {
  auto s = parse_gql(text, GqlParseLimits{});
  EXPECT_TRUE(s.has_value()) << text;
  auto kept = std::make_shared<GqlKeptRead>();
  GqlParamUseLog log(kept->uses);
  auto a = analyze_gql_read_query(std::get<GqlQuery>(s->body), params);
  EXPECT_TRUE(a.has_value()) << text;
  GqlOptions o;
  o.allow_full_scan = true;
  auto r = lower_gql_read_query(std::move(*a), params, o);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().to_string());
  if (r) kept->read = std::move(*r);
  kept->values = params;
  return kept;
}

GqlParamMap values(std::initializer_list<std::pair<const char*, PropValue>> items) {
  GqlParamMap m;
  for (const auto& [k, v] : items) m.emplace(k, v);
  return m;
}

PropValue s(const char* text) { return PropValue::string(text); }

TEST(GqlReadCache, ABoundReadIsWhatANewLoweringGives) {
  enum Want { Same, Bound, Lower };
  struct Row {
    std::string_view text;
    GqlParamMap first;
    GqlParamMap then;
    Want want;
  };
  const std::string_view where_form =
      "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE elementKey(a) = $k AND b.age > $x RETURN id(b) AS b "
      "ORDER BY b";
  const std::string_view map_form = "MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person) RETURN id(b) AS b";
  const Row rows[] = {
      {map_form, values({{"k", s("p1")}}), values({{"k", s("p2")}}), Bound},
      {map_form, values({{"k", s("p1")}}), values({{"k", s("p1")}}), Same},
      {where_form, values({{"k", s("p1")}, {"x", PropValue::int64(3)}}),
       values({{"k", s("p22")}, {"x", PropValue::int64(3)}}), Bound},
      // A pushed-down range takes its value into the request: lowered again.
      {where_form, values({{"k", s("p1")}, {"x", PropValue::int64(3)}}),
       values({{"k", s("p1")}, {"x", PropValue::int64(4)}}), Lower},
      {where_form, values({{"k", s("p1")}, {"x", PropValue::int64(3)}}),
       values({{"k", s("p1")}, {"x", PropValue::float64(3.0)}}), Lower},
      // Only a non-empty text is a key lookup; the empty key and a number
      // lower otherwise.
      {map_form, values({{"k", s("p1")}}), values({{"k", s("")}}), Lower},
      {map_form, values({{"k", s("p1")}}), values({{"k", PropValue::int64(1)}}), Lower},
      {where_form, values({{"k", s("p1")}, {"x", PropValue::int64(3)}}),
       values({{"k", s("")}, {"x", PropValue::int64(3)}}), Lower},
      // Without one label the map key stays a filter leaf holding the value.
      {"MATCH (a {elementKey: $k}) RETURN id(a) AS a", values({{"k", s("p1")}}), values({{"k", s("p2")}}), Lower},
      // Values that normalization substitutes, beside a key slot of the
      // same parameter.
      {"MATCH (a:Person {elementKey: $k}) WHERE a.age + $d > 3 RETURN a.name = $k AS same, $d AS d",
       values({{"d", PropValue::int64(1)}, {"k", s("p1")}}), values({{"d", PropValue::int64(2)}, {"k", s("p9")}}),
       Bound},
      {"MATCH (a:Person) RETURN a.age AS y ORDER BY y SKIP $s LIMIT $l",
       values({{"l", PropValue::int64(2)}, {"s", PropValue::int64(0)}}),
       values({{"l", PropValue::int64(3)}, {"s", PropValue::int64(0)}}), Lower},
      {"MATCH (a:Person) WHERE elementKey(a) IN [$k] RETURN id(a) AS a", values({{"k", s("p1")}}),
       values({{"k", s("p2")}}), Lower},
      // A new list may nest deeper than the old value.
      {"MATCH (a:Person) RETURN $v AS v", values({{"v", PropValue::int64(1)}}),
       values({{"v", PropValue::array({PropValue::int64(1)})}}), Lower},
      // Pipelines: the key slots of every Match stage, the values in each
      // branch's copy of them.
      {"MATCH (a:Person {elementKey: $k}) RETURN count(*) AS n", values({{"k", s("p1")}}), values({{"k", s("p2")}}),
       Bound},
      {"MATCH (a:Person {elementKey: $k}) RETURN count(*) AS n", values({{"k", s("p1")}}), values({{"k", s("p1")}}),
       Same},
      {"MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person) RETURN id(b) AS x UNION "
       "MATCH (a:Person)<-[:KNOWS]-(b:Person) WHERE elementKey(a) = $k RETURN id(b) AS x UNION "
       "MATCH (c:Person {elementKey: 'p1'}) RETURN $k AS x",
       values({{"k", s("p1")}}), values({{"k", s("p2")}}), Bound},
      // A key written as the old value in another branch, under the same
      // alias, keeps its text: lowered again.
      {"MATCH (a:Person {elementKey: $k}) RETURN id(a) AS x UNION MATCH (a:Person {elementKey: 'p1'}) RETURN id(a) AS x",
       values({{"k", s("p1")}}), values({{"k", s("p2")}}), Lower},
      // Two parameters of one old value on one alias, one of them new: the
      // slot is the one key a new lowering makes.
      {"MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person) WHERE elementKey(a) = $j RETURN id(b) AS b",
       values({{"j", s("p1")}, {"k", s("p1")}}), values({{"j", s("p1")}, {"k", s("p2")}}), Bound},
      // The same with the other key written as a literal.
      {"MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person) WHERE elementKey(a) = 'p1' RETURN id(b) AS b",
       values({{"k", s("p1")}}), values({{"k", s("p2")}}), Bound},
      // A CALL or EXISTS body holds a copy of the values of its own.
      {"MATCH (a:Person {elementKey: $k}) WHERE EXISTS { MATCH (a)-[:KNOWS]->(b:Person) WHERE b.name = $k RETURN b } "
       "RETURN id(a) AS x UNION MATCH (a:Person {elementKey: $k}) RETURN id(a) AS x",
       values({{"k", s("p1")}}), values({{"k", s("p2")}}), Lower},
      {"MATCH (a:Person {elementKey: $k}) CALL { MATCH (a)-[:KNOWS]->(b:Person) RETURN $k AS y } "
       "RETURN id(a) AS x, y",
       values({{"k", s("p1")}}), values({{"k", s("p2")}}), Lower},
      // A missing value is the semantic pass's refusal, made again.
      {map_form, values({{"k", s("p1")}}), values({}), Lower},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.text));
    std::shared_ptr<GqlKeptRead> kept = lowered(row.text, row.first);
    GqlBoundRead b = bind_gql_kept_read(*kept, row.then);
    EXPECT_EQ(b.same, row.want == Same);
    ASSERT_EQ(b.bound.has_value(), row.want == Bound);
    if (row.want != Bound) continue;
    std::shared_ptr<GqlKeptRead> fresh = lowered(row.text, row.then);
    // The kept read with the bound request and notes in place of its own
    // is the new lowering, parameters included.
    GqlLoweredRead& read = kept->read;
    read.pushdown_notes = b.bound->pushdown_notes;
    if (auto* target = std::get_if<GqlReadTarget::GraphRows>(&read.target.v)) {
      ASSERT_FALSE(b.bound->pipeline);
      target->query = b.bound->query;
      EXPECT_EQ(target->query.params, std::get<GqlReadTarget::GraphRows>(fresh->read.target.v).query.params);
    } else {
      ASSERT_TRUE(b.bound->pipeline);
      auto& pipeline = std::get<GqlReadTarget::Pipeline>(read.target.v).query;
      pipeline = *b.bound->pipeline;
      const auto& want = std::get<GqlReadTarget::Pipeline>(fresh->read.target.v).query;
      EXPECT_EQ(pipeline.params, want.params);
      // The shapes leave the keys out: the texts hold them.
      EXPECT_EQ(query::graph_pipeline_request_shape(pipeline), query::graph_pipeline_request_shape(want));
    }
    EXPECT_EQ(gql_lowered_read_debug_text(read), gql_lowered_read_debug_text(fresh->read));
  }
}

TEST(GqlReadCache, ADatabaseLowersARepeatedTextOnceForNewKeys) {
  velstrand::testing::TempDir dir;
  auto db = open_engine(dir.path() + "/db", DbOptions{});
  ASSERT_TRUE(db.has_value());
  DatabaseEngine& engine = **db;
  auto run = [&](std::string_view text, const GqlParamMap& params, bool cached) {
    auto st = parse_gql(text, GqlParseLimits{});
    EXPECT_TRUE(st.has_value());
    return cached ? execute_gql_statement(engine, text, *st, params, GqlOptions{})
                  : execute_gql_statement(engine, *st, params, GqlOptions{});
  };
  auto explain = [&](std::string_view text, const GqlParamMap& params, bool cached) {
    auto st = parse_gql(text, GqlParseLimits{});
    EXPECT_TRUE(st.has_value());
    return cached ? explain_gql_statement(engine, text, *st, params, GqlOptions{})
                  : explain_gql_statement(engine, *st, params, GqlOptions{});
  };
  ASSERT_TRUE(run("CREATE (:Person {elementKey: 'p0', age: 1})-[:KNOWS]->(:Person {elementKey: 'p1', age: 2})-"
                  "[:KNOWS]->(:Person {elementKey: 'p2', age: 3})",
                  {}, false));
  for (std::string_view text :
       {"MATCH (a:Person {elementKey: $k})-[:KNOWS]->(b:Person) RETURN b.age AS age",
        "MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE elementKey(a) = $k RETURN b.age AS age"}) {
    SCOPED_TRACE(std::string(text));
    auto before = loaded_cache_slot<GqlStatementCache>(engine.statement_cache);
    const GqlStatementCache::Usage start = before ? before->usage() : GqlStatementCache::Usage{};
    for (const char* key : {"p0", "p1", "p2", "p9", "p0"}) {
      const GqlParamMap params = values({{"k", s(key)}});
      auto kept = run(text, params, true);
      auto fresh = run(text, params, false);
      ASSERT_TRUE(kept && fresh) << key;
      ASSERT_EQ(kept->rows.size(), fresh->rows.size()) << key;
      auto kept_plan = explain(text, params, true);
      auto fresh_plan = explain(text, params, false);
      ASSERT_TRUE(kept_plan && fresh_plan) << key;
      EXPECT_EQ(kept_plan->read->pushed_down, fresh_plan->read->pushed_down) << key;
      EXPECT_EQ(kept_plan->read->projection, fresh_plan->read->projection) << key;
    }
    const GqlStatementCache::Usage end = loaded_cache_slot<GqlStatementCache>(engine.statement_cache)->usage();
    EXPECT_EQ(end.kept - start.kept, 1u);
    EXPECT_EQ(end.hits - start.hits, 9u);
  }
}

}  // namespace gql_statement_cache_test
