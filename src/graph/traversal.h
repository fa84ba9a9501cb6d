// Breadth-first traversal from one node, page by page.
//
// Depth by depth, the frontier (ascending ids) is expanded through
// walk_node_edges; a node is reported once, at its smallest depth, with the
// edge that first reached it: the one from the smallest expanded node id,
// and among that node's edges the smallest edge id. Within a depth hits come
// in ascending node id, so an unchanged graph always gives the same pages.
// Nodes that a prune policy hides now are neither reported nor expanded;
// nodes that miss the emit filter are expanded but not reported.
//
// Paging pins no snapshot: each page walks again from the start node and
// skips every hit up to the cursor (its depth and node id).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "graph/edge_walk_options.h"
#include "util/result.h"

namespace velstrand::graph {

struct TraversalCursor {
  uint32_t depth = 0;
  NodeId last_node_id = 0;
  bool operator==(const TraversalCursor&) const = default;
};

struct TraversalOptions : EdgeWalkOptions {
  uint32_t min_depth = 1;
  std::optional<NodeLabelFilter> emit_filter;
  // Scores hits exp(-lambda x depth) when given; finite and >= 0.
  std::optional<double> decay_lambda;
  // Hits per page; 0 gives an empty page, absent no limit.
  std::optional<uint64_t> limit;
  std::optional<TraversalCursor> cursor;
};

struct TraversalHit {
  NodeId node_id = 0;
  uint32_t depth = 0;
  std::optional<EdgeId> via_edge_id;  // absent for the start node
  std::optional<double> score;
  bool operator==(const TraversalHit&) const = default;
};

struct TraversalPage {
  std::vector<TraversalHit> items;
  // Present exactly when a further hit exists.
  std::optional<TraversalCursor> next_cursor;
};

// InvalidOperation "min_depth must be <= max_depth", then "decay_lambda must
// be finite and non-negative"; label errors pass through.
Result<TraversalPage> run_traverse(const ReadView& view, NodeId start, uint32_t max_depth,
                                   const TraversalOptions& options);

// The traversal with its edge labels already resolved: `edges` replaces
// options.edge_labels, and the caller has made run_traverse's checks.
Result<TraversalPage> traverse_breadth_first(const ReadView& view, NodeId start, uint32_t max_depth,
                                             const TraversalOptions& options,
                                             const EdgeLabelFilter& edges);

}  // namespace velstrand::graph
