// Evaluation of bound expressions (graph_bound_expr.h) on one binding row:
// WHERE filters, RETURN columns and ORDER BY keys of graph rows and GQL
// statements, the RETURN of a mutation included (EvalDialect).
//
// Evaluation reads the row and never changes it; it holds no state between
// calls, so it may run on several threads at once. The first error ends it
// and drops every partial result. In the Read dialect, errors raised here
// are InvalidOperation; those of the operators, functions, element readers
// and conversions pass up unchanged. A field a node or edge was not loaded
// with is an error, never a Null: the property needs decide what hydration
// loads.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "query/expr/binding_row.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_projection.h"
#include "query/expr/graph_value.h"
#include "query/expr/sort_atom.h"
#include "util/result.h"

namespace velstrand::query {

// The value of `expr` on `row`. Beyond the operators' and functions' own
// texts: "graph row function {} expects exactly one argument" for an entity
// function given another count (before any argument is evaluated), "graph
// row function {} received a path with no node ids", the missing-field
// texts with subject "bound node" or "bound edge" and field "props" for a
// property of an element loaded without its map, "graph row property
// expression cannot reference path bindings", "graph row property
// expression requires a node or edge binding", "graph row map entry access
// expects a map, got {}", and "graph row expression nests deeper than {}
// levels" for a tree past the nesting cap.
Result<RowValue> eval_graph_expr(const BoundGraphExpr& expr, const GraphBindingRow& row);

// Which rules an evaluation keeps where the two GQL routes differ. Read is
// the rule of every read and of the values a mutation writes. MutationReturn
// is how the RETURN of a mutation (and its ORDER BY keys) has always
// computed; all its refusals are GqlSemantic InvalidReturnExpression at the
// span of the node named:
// - a node, edge or path (or a list or map holding one) is refused as the
//   operand of a unary operator ("unary scalar expression requires scalar
//   or null input", the operand), of an arithmetic or string operator
//   ("scalar operator requires scalar, list, map, or null operands", the
//   left operand) and as a scalar function's argument ("function '{}'
//   expects scalar, list, map, or null input", the argument; the name as
//   the statement wrote it);
// - a comparison with such a value on either side gives Null when either
//   side is Null; = and <> compare finite numbers by value across kinds,
//   nodes and edges by id (two without an id are equal), paths by their id
//   lists, lists and maps item by item, anything else by kind and content
//   (a NaN or an infinity equals nothing); the orderings give Null; IN
//   scans a List right side that way and gives Null for any other;
// - a CASE subject matches a WHEN when `=` gives true;
// - a scalar function given the wrong number of arguments: "function '{}'
//   expects {}" (the call; name as written, then the arity phrase);
// - an entity function whose argument is not a bound alias: "function '{}'
//   expects a bound alias argument" (the call); id(startNode(x)) and
//   id(endNode(x)) are the endpoint's id for an edge x and Null otherwise;
//   a function the alias's kind has no answer for is Null (startNode of an
//   edge, labels of a path); length(p) is an Int; startNode(p) of a path
//   without nodes is Null;
// - a field or the properties that a loaded node or edge does not hold read
//   Null (labels an empty list), and `s.key` of a scalar alias that holds
//   no map is Null;
// - a node or edge slot Bound without a record, read where the record is
//   needed (as a value, a property, any field but the id), fails with
//   InvalidOperation "GQL mutation RETURN node {} was not hydrated" (edge
//   likewise) at that read, in evaluation order; a path read as a value, or
//   its members through nodes(), relationships(), startNode() or endNode(),
//   likewise at its first member without one, nodes first (unless
//   elements_as_ids, which reads no member record).
enum class EvalDialect : uint8_t { Read, MutationReturn };

// How a GQL statement evaluates at the place in its text each node came
// from. In the Read dialect only two refusals are worded that way, for an
// expression it computes once before any row (SKIP, LIMIT, a constant
// ORDER BY key): an operand of AND or OR, or a WHEN of a CASE without
// subject, that is neither Bool nor Null is GqlSemantic
// InvalidReturnExpression "boolean operators require boolean or null
// operands" at that operand; an entry read of a value that is neither a
// map nor Null is `property_access_code` "property access requires a map
// or bound alias" at the access. Everything else fails as above.
// The MutationReturn dialect is described at EvalDialect.
struct PositionedEval {
  GqlSemanticCode property_access_code = GqlSemanticCode::InvalidReturnExpression;
  EvalDialect dialect = EvalDialect::Read;
  // MutationReturn only, for ORDER BY keys: the members of a path
  // (nodes(p), relationships(p), startNode(p), endNode(p)) are their ids,
  // and a path alias is its id lists without its members.
  bool elements_as_ids = false;
  // The statement's text, which the spans index, for the names of
  // functions as written; without it messages use the canonical names.
  std::string_view source_text;
};
Result<RowValue> eval_graph_expr_positioned(const BoundGraphExpr& expr, const GraphBindingRow& row,
                                            const PositionedEval& positioned);

// Whether the row passes a WHERE: Bool gives its value, Null false, any
// other value fails with "graph row WHERE expressions must evaluate to a
// boolean or null".
Result<bool> eval_where_predicate(const BoundGraphExpr& expr, const GraphBindingRow& row);

// The sort key of a row: one order atom (row_value_order_atom) per ORDER BY
// item, in item order; the first error ends the key.
Result<SortAtomList> eval_order_key_atoms(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> items,
                                          const GraphBindingRow& row);
// The same into `out` (cleared first), which keeps its storage from row to
// row when the caller reuses it.
Result<void> eval_order_key_atoms_into(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> items,
                                       const GraphBindingRow& row, SortAtomList& out);

}  // namespace velstrand::query
