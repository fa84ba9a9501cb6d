// NormalizedGraphRowQuery: a graph-row request after normalization
// (graph_row_normalize.h): every static check passed, RETURN * expanded,
// parameters replaced by literals, the binding schema built, WHERE, RETURN
// and ORDER BY bound to its slots and the property needs collected. The
// planner, the runtime, fingerprints and cursors read only this. It owns
// every part; it keeps copies of the request's WHERE, ORDER BY and RETURN
// as requested next to their validated and bound forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records.h"
#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_page.h"
#include "core/prop_value.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_property_needs.h"
#include "query/requests/graph_row_query.h"

namespace velstrand::query {

// Edge ids already bound to an edge alias (GQL anchors), by alias.
using GraphEdgeIdBindings = std::map<std::string, std::vector<EdgeId>, std::less<>>;

struct NormalizedGraphRowQuery {
  std::optional<uint64_t> logical_row_limit;  // the caller's, unchanged
  std::optional<int64_t> at_epoch;
  GraphBindingSchema schema;
  // The slots incoming rows already bind: by kind, then index; unique.
  std::vector<SlotRef> initially_bound_slots;
  std::vector<GraphNodePattern> nodes;
  // The pieces with every optional group's where_ validated.
  std::vector<GraphPatternPiece> pieces;
  std::vector<GraphFixedPathScope> fixed_path_scopes;
  std::vector<GraphEdgeDistinctGroup> edge_distinct_groups;
  // After RETURN * expansion, expressions validated.
  std::vector<GraphProjectItem> return_items;
  std::vector<std::pair<BoundGraphExpr, GraphItemProjection>> bound_return_items;
  std::vector<std::string> output_columns;  // one per RETURN item; may repeat
  std::vector<GraphOrderItem> order_by;  // expressions validated
  std::vector<std::pair<BoundGraphExpr, GraphSortDirection>> bound_order_by;
  // Every referenced parameter, ascending by name.
  std::vector<std::pair<std::string, PropValue>> used_params;
  std::optional<GraphExpr> requested_where;
  std::vector<GraphOrderItem> requested_order_by;
  std::optional<std::vector<GraphProjectItem>> requested_return;  // absent for Star
  GraphPageRequest page;
  GraphRowOptions options;
  std::optional<GraphExpr> where_;  // validated
  std::optional<BoundGraphExpr> bound_where;
  GraphEdgeIdBindings edge_id_bindings;
  GraphPropertyNeedGroups property_needs;  // by GraphNeedGroup
  GraphOutputOptions output;
  // The only reader of the rows keeps one row per distinct binding, the
  // first (a DISTINCT projection, or grouping whose every aggregate is
  // DISTINCT): set by the pipeline compiler, never by a request, and not
  // part of any fingerprint, since it follows from the stages.
  bool rows_read_distinct = false;
  // The top-level pieces may fall into parts no node joins, whose rows join
  // as their product (normalize_graph_row_query's `product_of_parts`).
  bool product_of_parts = false;
};

}  // namespace velstrand::query
