// The static checks of a graph-row pattern, run by normalization between
// its own steps: the aliases each piece uses or introduces (recorded in the
// alias scope), the shape and hop limit of variable-length pieces, whether
// the pattern can start from an anchor or needs allow_full_scan, the aliases
// an optional group's predicate may see, the connectivity of an all-edge
// pattern (and the parts of a run of fixed edges, which a GQL read joins as
// their product), and the pieces an edge-distinct group names. Every failure is InvalidOperation; the anchoring
// ones carry RefusalCode::FullScanRequired, by which the GQL read path
// recognises them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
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

// The parts of one run of fixed edges, each edge given by its two ends:
// edges that share an end are in one part, and so are all the edges with an
// end `bound_before` holds (bound in the rows the run starts from). Each
// part lists its edges' positions in the run in order, the parts in the
// order of their first edges.
using GraphEdgeEnds = std::pair<std::string_view, std::string_view>;
template <typename Bound>
std::vector<std::vector<size_t>> fixed_edge_run_parts(const std::vector<GraphEdgeEnds>& run, const Bound& bound_before);
// Whether a run of top-level fixed edges falls into two parts or more, the
// rows it starts from binding `outer_node_aliases` and the ends of every
// piece before it: such a read answers as the product of its parts
// (normalization's product_of_parts).
bool pattern_has_unjoined_parts(const std::vector<GraphPatternPiece>& pieces, const GraphAliasSet& outer_node_aliases);

// An edge-distinct group's scope selects optional pieces ("graph row
// edge-distinct group scope references piece {}, not an optional group")
// and its pieces are Edge or VariableLength pieces of that list
// (edge_distinct_piece_error).
Result<void> check_edge_distinct_group(const std::vector<GraphPatternPiece>& pieces, const GraphEdgeDistinctGroup& g);
// "graph row edge-distinct group references piece {}, not an edge piece".
EngineError edge_distinct_piece_error(uint64_t piece);

template <typename Bound>
std::vector<std::vector<size_t>> fixed_edge_run_parts(const std::vector<GraphEdgeEnds>& run, const Bound& bound_before) {
  // Union by position; the rows before the run are one more element.
  const size_t rows = run.size();
  std::vector<size_t> parent(run.size() + 1);
  for (size_t i = 0; i < parent.size(); ++i) parent[i] = i;
  const auto root = [&](size_t i) {
    while (parent[i] != i) i = parent[i] = parent[parent[i]];
    return i;
  };
  std::map<std::string_view, size_t> first_touch;
  for (size_t i = 0; i < run.size(); ++i) {
    for (std::string_view end : {run[i].first, run[i].second}) {
      const size_t other = bound_before(end) ? rows : first_touch.try_emplace(end, i).first->second;
      parent[root(i)] = root(other);
    }
  }
  std::vector<std::vector<size_t>> parts;
  std::map<size_t, size_t> part_of_root;
  for (size_t i = 0; i < run.size(); ++i) {
    auto [it, fresh] = part_of_root.try_emplace(root(i), parts.size());
    if (fresh) parts.emplace_back();
    parts[it->second].push_back(i);
  }
  return parts;
}

}  // namespace velstrand::query
