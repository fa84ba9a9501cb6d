// Whether one node reaches another within a number of hops.
//
// Both endpoints must be live nodes that no prune policy hides; otherwise
// the answer is false. A node reaches itself. Edges follow the shared walk's
// visibility and validity rules; under prune policies a hidden node is never
// passed through.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/prune_cutoff.h"
#include "engine/view/read_view.h"
#include "graph/edge_walk_options.h"
#include "graph/graph_sources.h"
#include "util/result.h"

namespace velstrand::graph {

struct ConnectivityOptions : EdgeWalkOptions {
  // Most edges on the path; absent: no bound.
  std::optional<uint32_t> max_depth;
};

Result<bool> is_connected(const ReadView& view, NodeId from, NodeId to,
                          const ConnectivityOptions& options);

// The search itself, for two distinct visible endpoints: breadth-first from
// both ends, one whole level at a time on the side with the smaller
// frontier, until the two explored sets touch or the levels of both sides
// add up to `max_depth`. `cutoffs` empty: no prune policy.
Result<bool> check_connected(const GraphSources& g, NodeId from, NodeId to,
                             EdgeDirection direction, const EdgeLabelIds& labels, int64_t epoch,
                             uint32_t max_depth, std::span<const PruneCutoff> cutoffs);

}  // namespace velstrand::graph
