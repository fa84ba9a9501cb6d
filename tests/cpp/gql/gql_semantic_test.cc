// The parts of the semantic pass that the corpus cannot reach as text: trees
// the parser never builds, generated node names, parameter spans and the
// display text of floats.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gql/syntax/gql_parse.h"
#include "gql/bind/gql_semantic.h"

namespace gql_semantic_test {

using namespace velstrand;
using namespace velstrand::gql;

// Parses query text into a tree, which some tests then edit by hand before analysis to reach
// states that text alone does not give. Analysis runs either through the read-query entry point
// with parameters, or on a scope the test owns and inspects afterwards. The remaining tests call
// the aggregate search and the expression printer directly, without running the analysis.
GqlQuery parse_query(std::string_view text) {
  auto s = parse_gql(text, GqlParseLimits{});
  // The streamed error is evaluated only when the expectation fails, so error() is not called on a
  // parsed statement.
  EXPECT_TRUE(s) << s.error().to_string();
  return std::get<GqlQuery>(std::move(s->body));
}

TEST(GqlSemantic, APartWithoutReturnIsAnInvalidOperation) {
  const GqlParamMap params;
  GqlQuery top = parse_query("MATCH (a) WITH a AS b RETURN b");
  // Removing RETURN leaves WITH as the last clause, which must not count as an ending.
  top.clauses.pop_back();
  auto r = analyze_gql_read_query(top, params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid operation: GQL read pipeline must end in RETURN");

  GqlQuery call = parse_query("MATCH (a) CALL { MATCH (b) WITH b AS c RETURN c } RETURN a");
  // Clause 1 is the CALL. Only its body loses RETURN; the outer query still ends in one, so the
  // refusal comes from the nested pipeline.
  std::get<GqlClause::Call>(call.clauses[1].v).subquery->clauses.pop_back();
  r = analyze_gql_read_query(call, params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid operation: GQL read pipeline must end in RETURN");
}

TEST(GqlSemantic, UnionColumnListsQuoteTheirNames) {
  const GqlParamMap params;
  GqlQuery q = parse_query("MATCH (a) RETURN a AS x UNION MATCH (a) RETURN a AS y");
  auto& ret = std::get<GqlProjection>(q.unions[0].clauses.back().v);
  // The alias becomes y, a quote, a backslash and a newline, and each of the last three must
  // appear escaped in the message.
  std::get<GqlProjectionItems::Items>(ret.items.v).items[0].alias = "y\"\\\n";
  auto r = analyze_gql_read_query(q, params);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(UNION branch columns ["y\"\\\n"] do not match ["x"])");
}

TEST(GqlSemantic, AnonymousNodesTakeFreshNamesOutsideTheAliasList) {
  const GqlParamMap params;
  GqlSemanticScope scope;
  scope.params = &params;
  // Occupies number 1 beforehand, so generation has to skip it: the unnamed nodes get 0, 2 and 3,
  // and the counter ends at 4.
  scope.bindings.emplace("__gql_anon_node_1", GqlAliasBinding{"__gql_anon_node_1", {}, false, GraphBindingKind::Node});
  auto a = analyze_gql_query(scope, parse_query("MATCH ()-->(x)-->() MATCH () RETURN x"));
  ASSERT_TRUE(a) << a.error().to_string();
  std::vector<std::string> names;
  // Both adjacent MATCH clauses are read from one group at clause 0, so the numbering is seen to
  // run on across them.
  for (const GqlAnalyzedMatch& m : std::get<GqlAnalyzedClause::MatchGroup>(a->clauses[0].v).matches) {
    for (const GqlAnalyzedNodePattern& n : m.patterns[0].nodes) names.push_back(n.alias);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"__gql_anon_node_0", "x", "__gql_anon_node_2", "__gql_anon_node_3"}));
  EXPECT_EQ(scope.aliases, std::vector<std::string>{"x"});
  EXPECT_EQ(scope.anonymous_node_counter, 4u);
  EXPECT_FALSE(scope.bindings.at("__gql_anon_node_3").is_explicit);
}

TEST(GqlSemantic, ParameterSpansKeepTheFirstReferenceUntilABranchReplacesThem) {
  GqlParamMap params;
  params.emplace("p", PropValue::int64(1));
  params.emplace("q", PropValue::int64(2));
  auto a = analyze_gql_read_query(
      parse_query("MATCH (n) WHERE n.x = $p RETURN $p, $q UNION MATCH (n) WHERE EXISTS { MATCH (m) WHERE m.y = $q RETURN m } RETURN $p, $q"),
      params);
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->referenced_params, (std::vector<std::string>{"p", "q"}));
  // The first branch has $p at offsets 22 and 32, so 113 shows that the second branch replaced its
  // span.
  EXPECT_EQ(a->param_spans.at("p").offset, 113u);  // the second branch's first $p
  // Within that branch the EXISTS use at 92 comes before the RETURN use at 117, and the first one
  // stays.
  EXPECT_EQ(a->param_spans.at("q").offset, 92u);   // inside its EXISTS body
}

TEST(GqlSemantic, AggregatesAreFoundInsideSubqueryBodies) {
  GqlQuery q = parse_query(
      "MATCH (a) WHERE EXISTS { MATCH (b) CALL { MATCH (c {k: count(c)}) RETURN c } RETURN b } RETURN a");
  // The count sits in a node's property map, inside a CALL, inside the EXISTS of clause 0, so the
  // search has to descend through all of them.
  EXPECT_TRUE(gql_clause_contains_aggregate(q.clauses[0]));
  EXPECT_FALSE(gql_clause_contains_aggregate(q.clauses[1]));
  GqlQuery sp = parse_query("MATCH (a), (b) MATCH p = shortestPath((a)-[*1..2]->(b)) RETURN count(p)");
  // shortestPath is written like a function call but is not an aggregate; count(p) in the next
  // clause is.
  EXPECT_FALSE(gql_clause_contains_aggregate(sp.clauses[1]));
  EXPECT_TRUE(gql_clause_contains_aggregate(sp.clauses[2]));
}

TEST(GqlSemantic, FloatTextIsShortestAndPlain) {
  struct Case {
    double v;
    const char* text;
  };
  // Whole values print without a fraction, large and small ones without an exponent, and 0.1 + 0.2
  // needs all 17 digits to read back as the same double.
  const Case cases[] = {
      {1.0, "1"},
      {-0.5, "-0.5"},
      {123.456, "123.456"},
      {1e21, "1000000000000000000000"},
      {-2.5e-5, "-0.000025"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const Case& c : cases) {
    // The literal is built directly with an empty span, which also allows NaN and the infinities.
    EXPECT_EQ(gql_expr_text(GqlExpr{GqlExpr::Literal{c.v}, {}}), c.text) << c.text;
  }
}

}  // namespace gql_semantic_test
