// What the mutation corpus's text does not show: the internal read's row
// cap under the options, and the span kept for each parameter.
#include <gtest/gtest.h>

#include <limits>

#include "gql/gql_mutation_plan.h"
#include "gql/gql_parse.h"

namespace gql_mutation_plan_test {

using namespace velstrand;
using namespace velstrand::gql;

Result<GqlMutationPlan> prepare(std::string_view text, const GqlParamMap& params, const GqlOptions& options) {
  Result<GqlStatement> parsed = parse_gql(text, GqlParseLimits{});
  EXPECT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->kind, 1);
  return prepare_gql_mutation(std::get<GqlMutationStatement>(std::move(parsed->body)), params, options);
}

TEST(GqlMutationPlan, TheInternalReadSeesOneRowMoreThanTheMutationMayTake) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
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
    uint32_t k_column;
  } cases[] = {
      {"MATCH (a) WHERE a.x = $k SET a.y = $k, a.z = $v", 23},
      {"CREATE (n:L {elementKey: $k, x: $k}) SET n.y = $v", 26},
      {"MATCH (a) SET a.y = $v RETURN a.x AS c ORDER BY $k SKIP $k", 49},
  };
  for (const Case& c : cases) {
    Result<GqlMutationPlan> plan = prepare(c.text, params, GqlOptions{});
    ASSERT_TRUE(plan.has_value()) << c.text << ": " << plan.error().to_string();
    EXPECT_EQ(plan->parameter_names, (std::vector<std::string>{"k", "v"})) << c.text;
    ASSERT_TRUE(plan->parameter_spans.contains("k"));
    EXPECT_EQ(plan->parameter_spans.at("k").column, c.k_column) << c.text;
    EXPECT_EQ(plan->parameter_spans.at("k").length, 2u) << c.text;
  }
}

}  // namespace gql_mutation_plan_test
