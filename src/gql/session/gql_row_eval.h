// The evaluator of GQL expressions over one row of a mutation statement:
// the values that CREATE, SET and MERGE write, the items and ORDER BY keys
// of a mutation RETURN, and the arguments of their functions. It is the
// read evaluator's core (gql_eval.h) with the mutation row's rules: an
// alias and its properties read through GqlRowAccess, which answers from
// the statement's staged, hydrated and created elements and never from the
// store; an alias the statement does not bind is Null, never an error; and
// graph elements compare as values of the graph-row bridge (nodes and
// edges by id, paths by their id lists).
//
// Operators, three-valued logic, CASE, the scalar functions, the literal
// forms, the evaluation order, the short-circuits and the nesting cap are
// those of the read evaluator. Its own refusals: a property of a non-map
// (GqlSemantic InvalidPropertyAccess "property access requires a map or
// bound alias"), a graph element under a unary operator ("unary scalar
// expression requires scalar or null input") or in a scalar-function
// argument ("function '{}' expects scalar, list, map, or null input"), an
// aggregate ("aggregate functions are not supported in mutation RETURN"),
// EXISTS ("GQL mutation RETURN does not support subquery expressions"), a
// call of neither a scalar nor an alias function ("function '{}' expects a
// bound alias argument", "unsupported GQL scalar function"); all but the
// first InvalidReturnExpression, at the span of the expression concerned.
#pragma once

#include <optional>
#include <string_view>

#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::gql {

// What the row evaluator reads of a mutation row, for one row. Each call
// answers Null for an alias the statement does not bind, or whose binding
// is absent in the row; its errors (an element its sources do not hold)
// pass through the evaluator unchanged.
class GqlRowAccess {
 public:
  virtual ~GqlRowAccess() = default;
  // The value bound to `alias`: a Node, Edge or Path view, or the scalar.
  virtual Result<query::GqlValue> alias_value(std::string_view alias) const = 0;
  // Property `key` of the node or edge bound to `alias`; Null for a path or
  // scalar alias and for a missing property.
  virtual Result<query::GqlValue> alias_property(std::string_view alias, std::string_view key) const = 0;
  // id(startNode(alias)) or id(endNode(alias)): the endpoint's id as UInt,
  // Null when `alias` is not an edge alias or the endpoint has no id yet.
  virtual Result<query::GqlValue> endpoint_id(std::string_view alias, GqlEndpoint endpoint) const = 0;
  // A function of the element or path bound to `alias`; `lowered` is one
  // of the metadata names (id, elementkey, weight, createdat, updatedat,
  // validfrom, validto), type, labels, length, nodes, relationships,
  // nodeids, edgeids, startnode or endnode.
  virtual Result<query::GqlValue> alias_function(std::string_view lowered, std::string_view alias) const = 0;
};

Result<query::GqlValue> eval_row_scalar_expr(const GqlExpr& expr, const GqlParamMap& params,
                                             const GqlRowAccess& access);

// `expr` as a boolean operand: true, false or none for Null; any other
// value fails with "boolean operators require boolean or null operands" at
// its span. Evaluation errors pass through.
Result<std::optional<bool>> eval_boolean_operand(const GqlExpr& expr, const GqlParamMap& params,
                                                 const GqlRowAccess& access);

// One argument of the scalar function `function` (the name as written),
// evaluated by the row evaluator, in the form the function takes.
Result<query::RowValue> eval_row_function_argument(const GqlExpr& arg, std::string_view function,
                                                   const GqlParamMap& params, const GqlRowAccess& access);

// One metadata field of a view: the id as UInt, the key as String, the
// weight widened to Float, the times as Int; Null when the view lacks the
// field or the element kind has none (elementKey of an edge, validFrom and
// validTo of a node).
query::GqlValue node_metadata_value(const query::GraphNodeValue& node, GqlMetadataField field);
query::GqlValue edge_metadata_value(const query::GraphEdgeValue& edge, GqlMetadataField field);

}  // namespace velstrand::gql
