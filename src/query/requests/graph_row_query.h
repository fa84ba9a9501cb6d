// GraphRowQuery: one graph-row request as the engine holds it (from the
// Python reader of query_graph_rows, from GQL lowering and from pipeline
// Match stages), with its limits GraphRowOptions, and GraphFixedPathScope
// and GraphEdgeDistinctGroup, the named fixed paths and the edge-distinct
// piece groups the GQL front end hands normalization next to a query. Plain owned values; nothing in them refers to the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/expr/graph_expr.h"
#include "query/expr/graph_projection.h"
#include "query/requests/graph_page.h"
#include "core/prop_value.h"
#include "query/requests/graph_pattern.h"

namespace velstrand::query {

// The defaults are those a request gets for an omitted key.
struct GraphRowOptions {
  bool allow_full_scan = false;
  uint64_t max_intermediate_bindings = 65536;
  uint64_t max_frontier = 65536;
  uint8_t max_path_hops = 16;
  uint64_t max_paths_per_start = 4096;
  uint64_t max_page_limit = 10000;
  uint64_t max_order_materialization = 65536;
  uint64_t max_cursor_bytes = 16384;  // the largest decoded cursor payload
  uint64_t max_query_bytes = 1048576;  // carried; normalization does not read it
  bool include_plan = false;
  bool profile = false;
  // The caller's option(s) that max_intermediate_bindings stands for, as
  // its cap error names them: a pipeline's Match stage holds the smaller of
  // max_pipeline_rows and max_intermediate_bindings, and raising the other
  // would not lift it.
  std::string_view bindings_cap_option = "max_intermediate_bindings";
  bool operator==(const GraphRowOptions&) const = default;
};

// The page size a request gets when it omits `limit`.
inline uint64_t default_graph_row_page_limit(const GraphRowOptions& o) {
  return o.max_page_limit < 1000 ? o.max_page_limit : 1000;
}

struct GraphRowQuery {
  std::vector<GraphNodePattern> nodes;
  std::vector<GraphPatternPiece> pieces;
  std::optional<GraphExpr> where_;
  GraphReturn return_items;  // Star when the request omits it
  std::vector<GraphOrderItem> order_by;
  GraphPageRequest page;
  GraphOutputOptions output;
  GraphRowOptions options;
  PropMap params;
  std::optional<int64_t> at_epoch;  // ms since the Unix epoch
};

// One named path over fixed edge pieces. `scope`: the Optional pieces that
// enclose it, outermost first (the first index in the top-level piece list,
// each further one in the group selected so far; empty at top level).
// `edge_pieces` and `after_piece_index` index the piece list `scope`
// selects; lowering composes the path after piece `after_piece_index`.
struct GraphFixedPathScope {
  std::vector<uint64_t> scope;
  std::string alias;
  std::vector<std::string> node_aliases;
  std::vector<uint64_t> edge_pieces;
  uint64_t after_piece_index = 0;
  bool operator==(const GraphFixedPathScope&) const = default;
};

// Pieces of one piece list that no row may bind the same edge in twice: the
// fixed edges and every edge of the variable-length paths among them (a
// GQL MATCH clause's pieces). A filter on the rows the pieces made: the
// caps count what they count without it. `scope` selects the list as that
// of GraphFixedPathScope does; `pieces` index it, each an Edge or
// VariableLength piece.
struct GraphEdgeDistinctGroup {
  std::vector<uint64_t> scope;
  std::vector<uint64_t> pieces;
  bool operator==(const GraphEdgeDistinctGroup&) const = default;
};

}  // namespace velstrand::query
