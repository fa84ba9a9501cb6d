// PLACEHOLDER bodies of expression binding and property-need collection
// (graph_bind.h): empty results until those land.
#include "query/requests/graph_bind.h"

namespace velstrand::query {

Result<BoundGraphExpr> resolve_expr_bindings(const GraphBindingSchema&, const GraphExpr&) {
  return BoundGraphExpr{};
}

Result<std::vector<std::pair<BoundGraphExpr, GraphItemProjection>>> bind_return_items(
    const GraphBindingSchema&, const std::vector<GraphProjectItem>& items) {
  std::vector<std::pair<BoundGraphExpr, GraphItemProjection>> out;
  out.reserve(items.size());
  for (const GraphProjectItem& i : items) out.emplace_back(BoundGraphExpr{}, i.projection);
  return out;
}

Result<std::vector<std::pair<BoundGraphExpr, GraphSortDirection>>> bind_order_items(
    const GraphBindingSchema&, const std::vector<GraphOrderItem>& items) {
  std::vector<std::pair<BoundGraphExpr, GraphSortDirection>> out;
  out.reserve(items.size());
  for (const GraphOrderItem& i : items) out.emplace_back(BoundGraphExpr{}, i.direction);
  return out;
}

Result<GraphPropertyNeedGroups> collect_graph_row_property_needs(
    const GraphBindingSchema&, const GraphNodePatternFilters&, const std::vector<GraphPatternPiece>&,
    const std::optional<GraphExpr>&, const std::vector<GraphOrderItem>&, const std::vector<GraphProjectItem>&, bool,
    GraphOutputMode) {
  return GraphPropertyNeedGroups{};
}

Result<void> collect_expr_property_needs(const GraphExpr&, const GraphBindingSchema&, GraphPropertyNeeds&,
                                         GraphNeedGroup) {
  return {};
}

Result<GraphPropertyNeeds> validate_property_needs(GraphPropertyNeeds needs, GraphNeedGroup) { return needs; }

}  // namespace velstrand::query
