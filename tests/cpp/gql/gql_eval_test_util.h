// Expressions parsed as RETURN items and evaluation outcomes written as
// text, for the tests of the GQL expression evaluators.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>

#include "gql/syntax/gql_parse.h"
#include "query/expr/graph_value.h"

namespace gql_eval_test_util {

using namespace velstrand;
using namespace velstrand::gql;
using query::GqlValue;

// error_text subtracts the length of this prefix, 17 characters, from error offsets, so a position
// counts from the start of the tested expression.
constexpr std::string_view kPrefix = "MATCH (n) RETURN ";

// The parser refuses calls of unknown functions: "foo(" is parsed as a
// call of id, renamed and given a function id past the function table.
inline GqlExpr parse_expr(std::string_view text) {
  if (text.starts_with("foo(")) {
    // "id(" is one character shorter than "foo(", so offsets after the parenthesis are one less
    // than in the given text: the n of foo(n) is at 3, not 4.
    GqlExpr e = parse_expr("id(" + std::string(text.substr(4)));
    auto& call = std::get<GqlExpr::FunctionCall>(e.node);
    call.name = "foo";
    call.function = static_cast<query::FunctionId>(0xff);
    return e;
  }
  GqlParseLimits limits;
  limits.max_ast_depth = kGqlMaxNesting;
  auto s = parse_gql(std::string(kPrefix) + std::string(text), limits);
  EXPECT_TRUE(s) << text << ": " << s.error().to_string();
  // The check above does not stop the test, so a refused text goes on as an empty expression.
  if (!s) return GqlExpr{};
  auto& q = std::get<GqlQuery>(s->body);
  return std::get<GqlProjectionItems::Items>(q.final_return.items.v).items.at(0).expr;
}

inline std::string value_text(const GqlValue& v);

inline std::string list_text(const GqlValue::List& l) {
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i ? ", " : "") + value_text(l[i]);
  return out + "]";
}

inline std::string value_text(const GqlValue& v) {
  // The case numbers follow the order of the variant's alternatives and must change with it. The
  // suffixes keep equal digits apart: 1, 1u and 1f are alternatives 2, 3 and 4.
  switch (v.v.index()) {
    case 0: return "null";
    case 1: return std::get<1>(v.v) ? "true" : "false";
    case 2: return fmt::format("{}", std::get<2>(v.v));
    case 3: return fmt::format("{}u", std::get<3>(v.v));
    case 4: return fmt::format("{}f", std::get<4>(v.v));
    case 5: return "'" + std::get<5>(v.v) + "'";
    case 6: return fmt::format("bytes({})", std::get<6>(v.v).size());
    case 7: return list_text(std::get<7>(v.v));
    case 8: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, e] : std::get<8>(v.v)) {
        out += (first ? "" : ", ") + k + ": " + value_text(e);
        first = false;
      }
      return out + "}";
    }
    // An element without an id prints as 0, the same text as id 0.
    case 9: return fmt::format("node({})", std::get<9>(v.v)->id.value_or(0));
    case 10: return fmt::format("edge({})", std::get<10>(v.v)->id.value_or(0));
    default: return "path";
  }
}

inline std::string error_text(const EngineError& e) {
  switch (e.kind()) {
    case EngineErrorKind::InvalidOperation: return "op: " + e.message();
    case EngineErrorKind::GqlSemantic:
      // The semantic code is not part of the returned text, so it is checked here; a different
      // code fails the test but still yields text.
      EXPECT_EQ(e.semantic_code(), GqlSemanticCode::InvalidReturnExpression) << e.message();
      return fmt::format("sem: {} @{}", e.message(), e.span().offset - kPrefix.size());
    case EngineErrorKind::GqlParameter:
      return fmt::format("param {} {}: {} @{}", e.param_name(), e.expected(), e.message(),
                         e.span().offset - kPrefix.size());
    default: return e.to_string();
  }
}

}  // namespace gql_eval_test_util
