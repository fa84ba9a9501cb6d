// The static checks of a graph-row pattern, run by normalization between
// its own steps: the aliases each piece uses or introduces (recorded in the
// alias scope), the shape and hop limit of variable-length pieces, whether
// the pattern can start from an anchor or needs allow_full_scan, the aliases
// an optional group's predicate may see, the connectivity of an all-edge
// pattern, and the pieces an edge-distinct group names. Every failure is InvalidOperation; the anchoring
// messages all hold "allow_full_scan=true", by which the GQL read path
// recognises them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "query/requests/graph_alias_scope.h"
#include "core/prop_value.h"
#include "query/requests/graph_pattern.h"
#include "query/requests/graph_row_query.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

using GraphAliasSet = absl::flat_hash_set<std::string>;

// Alias references and introductions of one piece, recursively for groups.
Result<void> check_pattern_piece(const GraphPatternPiece& piece, bool in_optional, GraphAliasScope& scope);
// Every variable-length piece at any depth: max_hops at most `max_path_hops`.
Result<void> check_max_path_hops(const std::vector<GraphPatternPiece>& pieces, uint8_t max_path_hops);

// A node pattern with an id, a key, a filter or a label.
bool anchored_node_pattern(const GraphNodePattern& n);
Result<void> check_graph_row_anchors(const GraphRowQuery& query, const GraphEdgeIdBindings& edge_id_bindings,
                                     const GraphAliasSet& outer_node_aliases);
// One piece against the aliases anchored so far, which it grows.
Result<void> check_piece_anchor(const GraphPatternPiece& piece, const GraphEdgeIdBindings& edge_id_bindings,
                                GraphAliasSet& anchored);
bool piece_touches_anchored_alias(const GraphPatternPiece& piece, const GraphAliasSet& anchored);
bool piece_has_internal_anchor(const GraphPatternPiece& piece, const GraphEdgeIdBindings& edge_id_bindings);

// Each optional group's where_ against the aliases bound at that group.
Result<void> check_optional_where_scopes(const std::vector<GraphPatternPiece>& pieces,
                                         const std::vector<GraphFixedPathScope>& fixed_paths,
                                         const GraphAliasSet& node_alias_set, const PropMap& params);

// A pattern made only of top-level edge pieces is one connected component.
Result<void> check_fixed_pattern_connectivity(const GraphRowQuery& query, const GraphAliasSet& outer_node_aliases);
// What that check asks: false only for a pattern of top-level edge pieces
// whose node patterns, bar the outer ones, are not all joined to the first
// edge's source.
bool fixed_pattern_is_connected(const std::vector<GraphNodePattern>& nodes, const std::vector<GraphPatternPiece>& pieces,
                                const GraphAliasSet& outer_node_aliases);

// An edge-distinct group's scope selects optional pieces ("graph row
// edge-distinct group scope references piece {}, not an optional group")
// and its pieces are Edge or VariableLength pieces of that list
// (edge_distinct_piece_error).
Result<void> check_edge_distinct_group(const std::vector<GraphPatternPiece>& pieces, const GraphEdgeDistinctGroup& g);
// "graph row edge-distinct group references piece {}, not an edge piece".
EngineError edge_distinct_piece_error(uint64_t piece);

}  // namespace velstrand::query
