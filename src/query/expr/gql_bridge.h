// How the GQL evaluator computes with graph-row operators: its operands,
// GqlValues, are converted into row values, the graph-row operator runs,
// and the result comes back as a GqlValue. Operands that hold a node, edge
// or path cannot be converted; for comparisons of those the GQL-native
// comparison and equality below answer instead, and never fail.
//
// Operators arrive as the GQL expression tree's codes (0 Or, 1 And, 2 Add,
// 3 Sub, 4 Mul, 5 Div, 6 Eq, 7 Neq, 8 Lt, 9 Le, 10 Gt, 11 Ge, 12 In, 13
// StartsWith, 14 EndsWith, 15 Contains), each the graph-row operator of the
// same name.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "query/expr/graph_expr.h"
#include "query/expr/graph_value.h"
#include "util/engine_error.h"
#include "util/result.h"

namespace velstrand::query {

// The graph-row operator of a GQL operator code; none for a code past 15.
std::optional<GraphBinaryOp> graph_binary_op_of_gql(uint8_t gql_op);

// The row value of a GqlValue: the same variant for scalars, lists and maps
// element by element; none when it is or holds a node, edge or path. Past
// kMaxRequestNesting lists and maps, value_nesting_error.
Result<std::optional<RowValue>> gql_value_to_row_value(const GqlValue& value);

// The GqlValue of a row value, consumed. A node, edge or path anywhere in
// it fails with GqlSemantic InvalidReturnExpression "scalar expression
// produced a graph element value" at `span`; past the nesting cap,
// value_nesting_error. A failure leaves nothing behind.
Result<GqlValue> row_value_to_gql_value(RowValue value, SourceSpan span);

// The operator through the graph-row operators (apply_binary_operator, its
// errors unchanged): none (not handled) when either operand holds a node,
// edge or path, for the caller's GQL-native rules. An unknown code fails
// with "unknown GQL binary operator code {}".
Result<std::optional<GqlValue>> eval_binary_expr(uint8_t gql_op, const GqlValue& left, const GqlValue& right);

// GQL-native comparison (codes Eq, Neq, Lt, Le, Gt, Ge, In): Null on either
// side gives Null; Eq and Neq by gql_values_equal; the orderings compare two
// finite numbers by exact value or two strings by bytes, and give Null for
// every other pair; In gives Null for a right side that is not a list, else
// true at the first equal element, Null if the list held a Null, else
// false. Another code gives Null. Never fails.
GqlValue eval_comparison(uint8_t gql_op, GqlValue left, GqlValue right);

// Equality of GqlValues: finite numbers by value across variants; strings
// and bytes by bytes; lists pairwise; maps by key and value; nodes and
// edges by id (both ids absent counts as equal); paths by their id lists. A
// NaN equals nothing. Values of any depth compare, without recursion.
bool gql_values_equal(const GqlValue& a, const GqlValue& b);

// The property `key` of a fetched node as a GqlValue: Null when the node
// was loaded without a property map or lacks the key; a graph element
// stored in it fails as row_value_to_gql_value does, at `span`.
Result<GqlValue> gql_node_property(const GraphNodeValue& node, std::string_view key, SourceSpan span);

}  // namespace velstrand::query
