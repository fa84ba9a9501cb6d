// Lowering of analysed GQL expressions into GraphExpr, the expression form
// graph-row queries, pipeline stages and mutation slots evaluate.
//
// Pure: reads the expression and the alias scope, touches no database
// state. The walk recurses once per level of the expression, whose height
// the parser bounds (a caller with a deep statement runs it on the deep
// stack, gql_deep_stack.h). The first refusal ends the walk and is returned
// (GqlSemantic, InvalidReturnExpression or InvalidPropertyAccess); the
// input is never changed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gql/syntax/gql_ast.h"
#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_expr.h"
#include "util/result.h"

namespace velstrand::gql {

// The aliases visible to an expression and their binding kinds, by name.
// Assigning an alias already present replaces its kind.
using GqlAliasScope = std::map<std::string, query::GraphBindingKind, std::less<>>;

// What the base of a property access may be. A graph-row request reads
// properties of its bindings only; an expression computed once before the
// rows (a SKIP or LIMIT count, a constant ORDER BY key) reads `x.key` of any
// value as the entry of a map (`$p.k`, `{a: 1}.a`).
enum class GqlPropertyBases : uint8_t { AliasesOnly, AnyValue };

Result<query::GraphExpr> lower_gql_expr(const GqlExpr& e, const GqlAliasScope& scope,
                                        GqlPropertyBases bases = GqlPropertyBases::AliasesOnly);

// The endpoint-identity and metadata forms of a call (id(startNode(r)),
// weight(n), validFrom(r), ...) over an alias the scope binds; nothing when
// the call is none of them and resolution goes on with the scalar table.
std::optional<query::GraphExpr> lower_gql_metadata_call(const GqlExpr::FunctionCall& call,
                                                        const GqlAliasScope& scope);

// alias.key for an alias the scope binds with `kind`: a node or edge
// property, the entry of a scalar (map) value, or the refusal of a path.
Result<query::GraphExpr> lower_gql_property_access(std::string_view alias, query::GraphBindingKind kind,
                                                   std::string_view key, SourceSpan key_span);

// The graph-row function a call computes; a GQL-only function left over
// (a metadata field of an alias that has none) is refused with
// "unsupported GQL scalar function" at the name.
Result<query::FunctionId> graph_function_of_call(const GqlExpr::FunctionCall& call);

query::GraphBinaryOp graph_binary_op_from_gql(GqlBinaryOp op);
query::GraphAggregateFunction graph_aggregate_from_gql(GqlAggregateKind kind);

}  // namespace velstrand::gql
