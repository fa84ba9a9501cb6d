// Expressions parsed as RETURN items, for the tests of expression forms.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "gql/syntax/gql_parse.h"

namespace gql_expr_test_util {

using namespace velstrand;
using namespace velstrand::gql;

constexpr std::string_view kPrefix = "MATCH (n) RETURN ";

inline GqlExpr parse_expr(std::string_view text) {
  GqlParseLimits limits;
  // Lets a test nest expressions up to kGqlMaxNesting instead of the default depth limit.
  limits.max_ast_depth = kGqlMaxNesting;
  auto s = parse_gql(std::string(kPrefix) + std::string(text), limits);
  EXPECT_TRUE(s) << text << ": " << s.error().to_string();
  if (!s) return GqlExpr{};
  auto& q = std::get<GqlQuery>(s->body);
  // Only the first RETURN item is taken, so a comma at the top level of the text drops what
  // follows it.
  return std::get<GqlProjectionItems::Items>(q.final_return.items.v).items.at(0).expr;
}

}  // namespace gql_expr_test_util
