// Personalized PageRank from a set of seed nodes.
//
// A random walk follows out-edges in proportion to their weights (each
// edge its own entry, so parallel edges add up) and jumps back to a
// uniformly chosen seed with probability 1 - damping_factor; a node whose
// out-weight is not above 0 (NaN included), or that has no out-edges,
// hands its whole mass back to the seeds. Edges pass the edge label filter
// and are valid at the wall clock of each batch of adjacency reads; a
// neighbour hidden by a prune policy now is not followed. Seeds without a
// node are dropped (prune policies do not apply to seeds).
//
// Exact: power iteration over every node reachable from the seeds, until
// one iteration changes the scores (sum of absolute changes) by less than
// `epsilon`, or `max_iterations`. Approximate: forward push in sweeps,
// reading a node's edges only when mass above the tolerance reaches it; it
// stops when no node's residual (per unit of out-weight) exceeds the
// tolerance, or after kMaxPushSweeps sweeps with `converged` false, since
// negative weights can keep mass moving for ever.
//
// The result holds the nodes of score above 0, highest first, equal scores
// by ascending id, at most `max_results`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand::graph {

inline constexpr uint64_t kMaxPushSweeps = 100'000;

enum class PprAlgorithm : uint8_t { Exact = 0, Approx = 1 };

struct PprOptions {
  PprAlgorithm algorithm = PprAlgorithm::Exact;
  double damping_factor = 0.85;
  uint32_t max_iterations = 20;  // exact only
  double epsilon = 1e-6;         // exact only
  double approx_residual_tolerance = 1e-5;
  // Absent or empty: every label; only unknown names: no edge.
  std::optional<std::vector<std::string>> edge_labels;
  std::optional<uint64_t> max_results;
};

struct PprApproxMeta {
  double residual_tolerance = 0.0;
  uint64_t pushes = 0;
  double max_remaining_residual = 0.0;
};

struct PprResult {
  std::vector<std::pair<NodeId, double>> scores;
  uint32_t iterations = 0;
  bool converged = true;
  PprAlgorithm algorithm = PprAlgorithm::Exact;
  std::optional<PprApproxMeta> approx;  // the approximate algorithm's
};

// An empty seed list returns at once (no option is checked). Otherwise
// InvalidOperation "damping_factor must be in (0.0, 1.0)", "epsilon must
// not be NaN" (exact), "approx_residual_tolerance must be > 0.0" and
// "approx_residual_tolerance must be finite" (approximate), in that order;
// label and read errors pass through.
Result<PprResult> compute_personalized_pagerank(const ReadView& view, std::span<const NodeId> seeds,
                                                const PprOptions& options);

}  // namespace velstrand::graph
