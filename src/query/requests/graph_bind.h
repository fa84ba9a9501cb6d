// Expression binding and property-need collection of graph-row queries, as
// normalization calls them: expressions bound to the slots of a binding
// schema (BoundGraphExpr) and the four property-need groups of a query.
// Every expression handed in has passed the nesting checks
// (graph_request_depth.h) and has its parameters replaced by literals
// (graph_validate_expr.h).
//
// PLACEHOLDER BODIES (graph_bind.cc): until expression binding and
// property-need collection land, each returns its empty result (one empty
// BoundGraphExpr per item, empty need groups) and never fails. The
// declarations are the interface normalization relies on.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "query/expr/filter_expr.h"
#include "query/requests/graph_binding_schema.h"
#include "query/requests/graph_bound_expr.h"
#include "query/requests/graph_expr.h"
#include "query/requests/graph_page.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_projection.h"
#include "query/requests/graph_property_needs.h"
#include "util/result.h"

namespace velstrand::query {

// The expression bound to the slots of `schema`, or the first binding error.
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
// output), finalized; or the first error.
Result<GraphPropertyNeedGroups> collect_graph_row_property_needs(
    const GraphBindingSchema& schema, const GraphNodePatternFilters& node_filters,
    const std::vector<GraphPatternPiece>& pieces, const std::optional<GraphExpr>& where,
    const std::vector<GraphOrderItem>& order_by, const std::vector<GraphProjectItem>& return_items,
    bool include_vectors, GraphOutputMode mode);

// The needs of every alias `expr` reads, merged into `needs` for `group`.
Result<void> collect_expr_property_needs(const GraphExpr& expr, const GraphBindingSchema& schema,
                                         GraphPropertyNeeds& needs, GraphNeedGroup group);

// `needs` with every selection normalized for `group`, or the first error.
Result<GraphPropertyNeeds> validate_property_needs(GraphPropertyNeeds needs, GraphNeedGroup group);

}  // namespace velstrand::query
