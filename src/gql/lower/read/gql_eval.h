// The evaluator of GQL expression trees over one row of GqlValues, whose
// one user left is the mutation row evaluator (gql/session/gql_row_eval.h);
// a read computes every value, its SKIP and LIMIT too, with the bound
// evaluator. It works on the tree as parsed, against a context that says
// which column of the row holds which node, edge, property or field of an
// alias, what kind each alias of the statement is, and the statement's
// parameters.
//
// Scalar operands go through the graph-row operators and functions
// (binary_ops.h, scalar_functions.h), so a GQL statement and a graph-row
// request compute the same numbers, texts and comparisons; what is GQL's
// own is here: the short-circuit three-valued AND and OR (the right operand
// is evaluated only when the left does not decide), CASE (only the branch
// taken is evaluated), coalesce (it stops at the first non-Null argument),
// the refusal of aliases whose element the row does not carry, and
// equality of graph elements. Operands are evaluated left to right and the
// first error ends the evaluation.
//
// Errors of the evaluator itself are GqlSemantic InvalidReturnExpression at
// the span of the expression they concern (a missing parameter is a
// GqlParameter error); errors of the graph-row operators and functions
// pass through as they are, InvalidOperation without a span.
//
// Evaluation recurses once per level of the tree and refuses a tree nested
// deeper than kGqlMaxNesting (the parser's bound) rather than follow it. A
// tree deeper than kGqlCallerStackNesting should be evaluated on the deep
// stack (run_gql_walk, gql_deep_stack.h). Nothing in the context is
// written; values are copied out of it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "gql/bind/gql_semantic.h"
#include "gql/syntax/gql_ast.h"
#include "gql/syntax/gql_options.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::gql {

using query::GqlValue;
using query::GraphEdgeField;
using query::GraphNodeField;
using query::RowValue;

// Which value of an alias a row column holds. Keys order by variant, then
// alias bytes, then property key bytes or field code.
struct GqlColumnKey {
  struct NodeAlias {
    std::string alias;
    auto operator<=>(const NodeAlias&) const = default;
  };
  struct EdgeAlias {
    std::string alias;
    auto operator<=>(const EdgeAlias&) const = default;
  };
  struct NodeProperty {
    std::string alias;
    std::string key;
    auto operator<=>(const NodeProperty&) const = default;
  };
  struct EdgeProperty {
    std::string alias;
    std::string key;
    auto operator<=>(const EdgeProperty&) const = default;
  };
  struct NodeField {
    std::string alias;
    GraphNodeField field;
    auto operator<=>(const NodeField&) const = default;
  };
  struct EdgeField {
    std::string alias;
    GraphEdgeField field;
    auto operator<=>(const EdgeField&) const = default;
  };
  // Variant order is the key order.
  std::variant<NodeAlias, EdgeAlias, NodeProperty, EdgeProperty, NodeField, EdgeField> v;

  auto operator<=>(const GqlColumnKey&) const = default;
};

// Column key to its position in a row.
using GqlColumnMap = std::map<GqlColumnKey, uint64_t>;

// Borrowed for one evaluation. Alias and parameter names match by exact
// bytes.
struct GqlEvalContext {
  const GqlColumnMap& columns;
  std::span<const GqlValue> row;  // may be empty
  const GqlAliasBindings& aliases;
  const GqlParamMap& params;
};

// An alias the statement binds whose element this row does not carry (or
// a path or scalar alias, which the row never carries as a column). Not a
// value: whatever needs a value refuses it (require_value).
struct GqlUnresolvedAlias {
  std::string name;
  GraphBindingKind kind = GraphBindingKind::Node;
};

using GqlEvalOutcome = std::variant<GqlValue, GqlUnresolvedAlias>;

Result<GqlEvalOutcome> eval_gql_expr(const GqlExpr& expr, const GqlEvalContext& context);

// The value of `outcome`; an unresolved alias fails with "alias '{}' ({})
// cannot be used as an implicit scalar value" (the name, then "Node",
// "Edge", "Path" or "Scalar") at the span of `expr`, the expression it came
// from.
Result<GqlValue> require_value(GqlEvalOutcome outcome, const GqlExpr& expr);

// The position of `key` in the row, none when the map lacks it or the
// position is past the row's end.
std::optional<uint64_t> find_column_position(const GqlEvalContext& context, const GqlColumnKey& key);
// A copy of the column's value; Null when the column is absent.
GqlValue lookup_row_column(const GqlEvalContext& context, const GqlColumnKey& key);

// A parameter as a GqlValue: the same variant, Array as List.
GqlValue param_to_gql_value(const PropValue& value);
// A result of the graph-row operators and functions as a GqlValue; a node,
// edge or path in it fails with "scalar expression produced a graph
// element value" at `span`.
Result<GqlValue> scalar_to_gql_value(RowValue value, SourceSpan span);

// Three-valued truth of a boolean operand: the Bool, or none for Null. An
// unresolved alias fails as require_value does; any other value with
// "boolean operators require boolean or null operands" at the span of
// `expr`.
Result<std::optional<bool>> require_boolean_operand(const GqlExpr& expr, GqlEvalOutcome outcome);

// `expr` evaluated and taken as a boolean operand (require_boolean_operand).
Result<std::optional<bool>> eval_boolean_operand(const GqlExpr& expr, const GqlEvalContext& context);

// A comparison (Eq to In) or another operator of the arithmetic and string
// group through the graph-row operators: none when either value has no
// scalar form (a node, edge or path, or a list or map holding one). A
// result that is a graph element fails at `span`; operator and conversion
// errors pass through.
Result<std::optional<GqlValue>> compare_scalar_operands(GqlBinaryOp op, const GqlValue& left,
                                                        const GqlValue& right, SourceSpan span);

// A comparison with a graph element on either side: Null when either is
// Null; Eq and NotEq by structural equality (two top-level numbers by
// exact value; everything else by kind and content, field by field for
// elements, nested floats by IEEE equality and nested numbers of different
// kinds unequal); the orderings Null; In scans a List right side (Null for
// anything else) for an equal item, Null when none was equal but one was
// Null. Never fails.
GqlValue compare_element_operands(GqlBinaryOp op, const GqlValue& left, const GqlValue& right);

// The field column a metadata function (id, elementKey, weight, createdAt,
// updatedAt, validFrom, validTo) reads on an alias of `kind`: node fields
// for a node, edge fields for an edge; none where that kind lacks the field
// (elementKey of an edge, validFrom of a node) and for a path or scalar.
std::optional<GqlColumnKey> gql_metadata_column(GqlMetadataField field, const std::string& alias,
                                                GraphBindingKind kind);

// The text of an alias kind in messages: "Node", "Edge", "Path", "Scalar".
std::string_view gql_alias_kind_text(GraphBindingKind kind);

}  // namespace velstrand::gql
