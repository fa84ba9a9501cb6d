// Expression binding and property-need collection of graph-row queries, as
// normalization calls them: expressions bound to the slots of a binding
// schema (BoundGraphExpr) and the four property-need groups of a query.
// Expressions come with their parameters replaced by literals
// (graph_validate_expr.h); a Param left over is refused. Every walk checks
// the nesting cap of what it is given first (graph_request_depth.h), so an
// engine caller's tree deeper than the cap is refused, never recursed into.
// The collectors of the pattern and RETURN needs are in
// graph_pattern_needs.h, the need operations in graph_property_needs.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "query/expr/filter_expr.h"
#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_page.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_property_needs.h"
#include "util/result.h"

namespace velstrand::query {

// The expression bound to the slots of `schema`, independent of both
// arguments, or the first failure in walk order: "graph row param '{}' must
// be resolved before expression binding", "graph row references unknown
// binding '{}'" (any alias read), "graph row property expression cannot
// reference path alias '{}'", "graph row property expression requires a
// node or edge alias, got '{}'" (scalar and hidden), "graph row {node|edge|
// path} field references non-{node|edge|path} alias '{}'", "aggregate
// expressions require graph pipeline projection execution", "EXISTS
// subqueries require graph pipeline predicate execution". A Binding of any
// kind binds, hidden occurrence slots too (the evaluator refuses reading
// those).
Result<BoundGraphExpr> resolve_expr_bindings(const GraphBindingSchema& schema, const GraphExpr& expr);

// One (bound expression, projection copy) per RETURN item, in order.
Result<std::vector<std::pair<BoundGraphExpr, GraphItemProjection>>> bind_return_items(
    const GraphBindingSchema& schema, const std::vector<GraphProjectItem>& items);

// One (bound expression, direction) per ORDER BY item, in order.
Result<std::vector<std::pair<BoundGraphExpr, GraphSortDirection>>> bind_order_items(
    const GraphBindingSchema& schema, const std::vector<GraphOrderItem>& items);

// The node patterns' filters, one (alias, filter copy) per pattern in order.
using GraphNodePatternFilters = std::vector<std::pair<std::string, std::optional<NodeFilter>>>;

// The four need groups of a normalized query (verifier, residual, order,
// output), finalized; or the first error. Verifier: each node pattern's
// filter, then the piece filters (hidden occurrences numbered as the schema
// numbered them); residual: WHERE, then the optional groups' where_; order:
// each ORDER BY expression; output: each RETURN item's expression, then
// what its projection asks of the bindings it returns.
Result<GraphPropertyNeedGroups> collect_graph_row_property_needs(
    const GraphBindingSchema& schema, const GraphNodePatternFilters& node_filters,
    const std::vector<GraphPatternPiece>& pieces, const std::optional<GraphExpr>& where,
    const std::vector<GraphOrderItem>& order_by, const std::vector<GraphProjectItem>& return_items,
    bool include_vectors, GraphOutputMode mode);

// The node patterns' filters borrowed from the patterns: one (alias, filter
// or null) per pattern in order. The same needs without a copy of any tree.
using GraphNodePatternFilterRefs = std::vector<std::pair<std::string_view, const NodeFilter*>>;
Result<GraphPropertyNeedGroups> collect_graph_row_property_needs(
    const GraphBindingSchema& schema, const GraphNodePatternFilterRefs& node_filters,
    const std::vector<GraphPatternPiece>& pieces, const std::optional<GraphExpr>& where,
    const std::vector<GraphOrderItem>& order_by, const std::vector<GraphProjectItem>& return_items,
    bool include_vectors, GraphOutputMode mode);

}  // namespace velstrand::query
