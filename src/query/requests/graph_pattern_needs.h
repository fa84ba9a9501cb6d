// What the pattern and the RETURN list of a graph-row query contribute to
// its property needs: the filters of node patterns and of edge and
// variable-length pieces (verifier group; unnamed occurrences under their
// hidden occurrence number), the where_ of the optional groups (residual)
// and the projections of the RETURN items (output). Each collector inserts
// through the operations of graph_property_needs.h, so what an alias
// already has is merged, never replaced; each refuses input deeper than the
// nesting cap before it walks it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "query/expr/filter_expr.h"
#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_page.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_property_needs.h"
#include "util/result.h"

namespace velstrand::query {

// Verifier needs of a node filter's leaves under `alias`: property leaves
// their key, key leaves the key flag, CreatedAtRange the creation time, the
// other metadata leaves an entry with nothing set. And / Or without
// children record nothing.
Result<void> collect_node_filter_needs(GraphPropertyNeeds& needs, std::string_view alias, const NodeFilter& filter);
// The same for an edge filter under an edge alias.
Result<void> collect_named_edge_filter_needs(GraphPropertyNeeds& needs, std::string_view alias,
                                             const EdgeFilter& filter);
// The edge need of a filter standing alone (the empty need when its leaves
// record nothing).
Result<GraphEdgeNeed> edge_filter_need(const EdgeFilter& filter);

// Verifier needs of every piece filter, depth first with each optional
// group's pieces at its place. Unnamed edge pieces and variable-length
// pieces with neither alias take occurrence numbers from `occurrence` (which
// the walk advances) and record under hidden_edges / hidden_paths; a
// number the schema has no hidden slot for fails with "graph row hidden
// occurrence slot {} is missing from binding schema".
Result<void> collect_edge_filter_needs(GraphPropertyNeeds& needs, const GraphBindingSchema& schema,
                                       const std::vector<GraphPatternPiece>& pieces, uint64_t& occurrence);
// Residual needs of every optional group's where_, nested groups first.
Result<void> collect_optional_where_needs(GraphPropertyNeeds& needs, const GraphBindingSchema& schema,
                                          const std::vector<GraphPatternPiece>& pieces);
// Output needs of one RETURN item: of each alias it returns (directly, in a
// list, map, CASE result or aggregate argument) as its projection and the
// output mode materialize it, and of a path's nodes or edges returned
// through startNode, endNode, nodes or relationships. An alias without a
// slot fails with "graph row return references unknown alias '{}'".
Result<void> collect_return_projection_needs(GraphPropertyNeeds& needs, const GraphBindingSchema& schema,
                                             const GraphExpr& expr, const GraphItemProjection& projection,
                                             bool include_vectors, GraphOutputMode mode);

}  // namespace velstrand::query
