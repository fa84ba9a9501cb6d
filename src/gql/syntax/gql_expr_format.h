// The one-line text of a GQL expression that explain output shows (the
// "residual filter: {}" lines, order keys). For reading only: it adds no
// parentheses, so it does not show grouping, and it is never parsed back.
#pragma once

#include <string>
#include <string_view>

#include "gql/syntax/gql_ast.h"

namespace velstrand::gql {

// Children first, by the same rules: literals as GQL writes them (strings
// quoted and escaped), `$name` for a parameter, operators by their GQL
// words, aggregates by name with "*" or "DISTINCT ", and "EXISTS
// subquery", "list" and "map" in place of the bodies. The recursion is
// bounded by the parser's depth cap.
std::string format_graph_expr(const GqlExpr& e);

// The shortest decimal that reads back as `v`, without exponent; a whole
// number without fraction, "NaN", "inf" and "-inf".
std::string gql_float_text(double v);

// "count", "sum", "avg", "min", "max", "collect".
std::string_view gql_aggregate_name(GqlAggregateKind kind);

// A call as written, `name(a, b)`, each argument's text by `text`: the
// explain text above and the binder's expression text share it.
template <typename Text>
std::string gql_call_text(const GqlExpr::FunctionCall& call, Text&& text) {
  std::string out = call.name + "(";
  for (size_t i = 0; i < call.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += text(call.args[i]);
  }
  return out + ")";
}

}  // namespace velstrand::gql
