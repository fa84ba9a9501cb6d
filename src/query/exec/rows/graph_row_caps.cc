/*
 * Builds the labels and cap errors of graph-row reads, holds counts to the frontier cap, and puts
 * oriented candidates into their shared order. Both the bindings error and the frontier check go
 * through one formatter, so a cap failure reads the same wherever it arises.
 */
#include "query/exec/rows/graph_row_caps.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

namespace velstrand::query {

std::string variable_length_path_label(const std::optional<std::string>& path_alias,
                                       const std::optional<std::string>& edge_alias, uint64_t piece_index) {
  if (path_alias) return *path_alias;
  if (edge_alias) return *edge_alias;
  return fmt::format("variable_length_piece_{}", piece_index);
}

EngineError graph_row_cap_exceeded_error(std::string_view cap, uint64_t value,
                                         const std::optional<GraphRowCapContext>& context) {
  if (context) {
    return EngineError::invalid_operation(fmt::format("graph row {} exceeded configured cap {}; path={}; piece_index={}",
                                                      cap, value, context->path, context->piece_index));
  }
  return EngineError::invalid_operation(fmt::format("graph row {} exceeded configured cap {}", cap, value));
}

EngineError bindings_cap_exceeded_error(const GraphRowOptions& options,
                                        const std::optional<GraphRowCapContext>& context) {
  return graph_row_cap_exceeded_error(options.bindings_cap_option, options.max_intermediate_bindings, context);
}

Result<void> check_frontier_cap(uint64_t& frontier_peak, uint64_t count, uint64_t max_frontier,
                                const std::optional<GraphRowCapContext>& context) {
  frontier_peak = std::max(frontier_peak, count);
  // The cap itself is allowed: with a cap of 100, a count of 100 passes and 101 fails.
  if (count > max_frontier) return Err(graph_row_cap_exceeded_error("max_frontier", max_frontier, context));
  return {};
}

std::optional<uint64_t> frontier_read_limit(uint64_t max_frontier) {
  // Adding one to the largest value would wrap to 0 and ask the store for nothing, so that cap
  // means no limit. A cap of 100 gives 101, and a read that returns 101 ids then fails
  // check_frontier_cap.
  if (max_frontier == std::numeric_limits<uint64_t>::max()) return std::nullopt;
  return max_frontier + 1;
}

void sort_oriented_candidates(std::vector<OrientedEdgeCandidate>& candidates) {
  // With the edge id last in the key, two entries tie just when they are the same edge in the same
  // orientation, so the unstable sort cannot reorder distinct candidates.
  const auto less = [](const OrientedEdgeCandidate& a, const OrientedEdgeCandidate& b) {
    return std::tie(a.from_id, a.to_id, a.edge.id) < std::tie(b.from_id, b.to_id, b.edge.id);
  };
  // One segment's adjacency of one direction comes in this order already.
  if (!std::is_sorted(candidates.begin(), candidates.end(), less)) std::sort(candidates.begin(), candidates.end(), less);
}

}  // namespace velstrand::query
