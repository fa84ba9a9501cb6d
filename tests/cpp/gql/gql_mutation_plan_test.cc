// What the mutation corpus's text does not show: the internal read's row
// cap under the options, the span kept for each parameter and the
// parameter budgets over the values a mutation references.
#include <gtest/gtest.h>

#include <limits>

#include "gql/lower/write/gql_mutation_plan.h"
#include "gql/syntax/gql_parse.h"

namespace gql_mutation_plan_test {

using namespace velstrand;
using namespace velstrand::gql;

// Parse trouble fails the test at this point, so an error in the returned Result comes from
// prepare_gql_mutation alone. The texts passed in must therefore be valid mutations, because
// std::get takes the mutation alternative without asking.
Result<GqlMutationPlan> prepare(std::string_view text, const GqlParamMap& params, const GqlOptions& options) {
  Result<GqlStatement> parsed = parse_gql(text, GqlParseLimits{});
  EXPECT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, GqlStatementKind::Mutation);
  return prepare_gql_mutation(std::get<GqlMutationStatement>(std::move(parsed->body)), params, options);
}

TEST(GqlMutationPlan, TheInternalReadSeesOneRowMoreThanTheMutationMayTake) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The cap is the limit plus one, held at the largest uint64_t. A limit of 5 gives 6 and kMax - 1
  // gives kMax, while kMax stays kMax because one more would wrap to 0.
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 1}, {5, 6}, {kMax - 1, kMax}, {kMax, kMax}};
  for (auto [limit, want] : cases) {
    GqlOptions options;
    options.max_mutation_rows = limit;
    Result<GqlMutationPlan> plan = prepare("MATCH (n) SET n.x = 1", {}, options);
    ASSERT_TRUE(plan.has_value()) << plan.error().to_string();
    ASSERT_TRUE(plan->read_target.has_value());
    EXPECT_EQ(plan->read_target->max_rows, want) << limit;
  }
}

TEST(GqlMutationPlan, EachParameterKeepsTheSpanOfItsFirstReference) {
  GqlParamMap params{{"k", PropValue::int64(1)}, {"v", PropValue::int64(2)}};
  struct Case {
    const char* text;
    // Column of the dollar sign in the first $k, counted from 1. In the first text "MATCH (a)
    // WHERE a.x = " takes 22 characters, so $k starts at 23 and the later use in SET is ignored.
    uint32_t k_column;
  } cases[] = {
      {"MATCH (a) WHERE a.x = $k SET a.y = $k, a.z = $v", 23},
      {"CREATE (n:L {elementKey: $k, x: $k}) SET n.y = $v", 26},
      {"MATCH (a) SET a.y = $v RETURN a.x AS c ORDER BY $k SKIP $k", 49},
  };
  for (const Case& c : cases) {
    Result<GqlMutationPlan> plan = prepare(c.text, params, GqlOptions{});
    ASSERT_TRUE(plan.has_value()) << c.text << ": " << plan.error().to_string();
    // Each name is listed once however often it is used, and k comes before v even in the third
    // text, where $v is written first.
    EXPECT_EQ(plan->parameter_names, (std::vector<std::string>{"k", "v"})) << c.text;
    ASSERT_TRUE(plan->parameter_spans.contains("k"));
    EXPECT_EQ(plan->parameter_spans.at("k").column, c.k_column) << c.text;
    // The two characters are the dollar sign and the name.
    EXPECT_EQ(plan->parameter_spans.at("k").length, 2u) << c.text;
  }
}

TEST(GqlMutationPlan, ReferencedParametersAreHeldToTheBudgets) {
  // The referenced string is 11 bytes, one over the cap of 10. The unused one is 19 bytes, so it
  // would be refused too if the budget covered all given parameters.
  GqlParamMap params{{"k", PropValue::string("elevenbytes")}, {"unused", PropValue::string("far too long a text")}};
  GqlOptions options;
  options.max_param_bytes = 10;
  const char* refused[] = {
      "CREATE (n:L {elementKey: $k})",
      "MATCH (a) WHERE a.x = $k SET a.y = 1",
      "MATCH (a) SET a.y = 1 RETURN a.x AS v SKIP $k",
  };
  // The same refusal must come from an element key, a MATCH filter and a RETURN window. In the
  // SKIP case the size is reported, not the fact that a string is no row count.
  for (const char* text : refused) {
    Result<GqlMutationPlan> plan = prepare(text, params, options);
    ASSERT_FALSE(plan.has_value()) << text;
    EXPECT_TRUE(plan.error().is(EngineErrorKind::GqlParameter)) << plan.error().to_string();
    EXPECT_EQ(plan.error().param_name(), "k");
    EXPECT_EQ(plan.error().message(), "parameter '$k' string is 11 bytes, exceeding max_param_bytes of 10");
    EXPECT_EQ(plan.error().span().length, 2u) << text;
  }
  // A parameter given but not referenced is never looked at.
  EXPECT_TRUE(prepare("CREATE (n:L {elementKey: 1})", params, options).has_value());
}

}  // namespace gql_mutation_plan_test
