// Result classes of graph reads: NeighborEntry (one neighbour of a node) and
// TraversalHit (one node a traversal reached), which the page classes hold;
// Subgraph, PprResult with PprApproxMeta, and AdjacencyExport with
// ExportEdge, the results of the analytics. The containers hold plain
// records and make Python objects only when a list attribute is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "classes/results/views.h"
#include "errors.h"
#include "graph/adjacency_export.h"
#include "graph/traversal.h"
#include "py_ref.h"

namespace velstrand::py {

struct NeighborEntryData {
  uint64_t node_id = 0;
  uint64_t edge_id = 0;
  std::string label;
  double weight = 0.0;  // widened from the stored 32-bit weight
  int64_t valid_from = 0;
  int64_t valid_to = 0;
};

// The engine's hit as it is: a traversal's page moves into its result
// without a copy.
using TraversalHitData = graph::TraversalHit;

struct SubgraphData {
  std::vector<NodeViewData> nodes;
  std::vector<EdgeViewData> edges;
};

struct PprApproxMetaData {
  double residual_tolerance = 0.0;
  uint64_t pushes = 0;
  double max_remaining_residual = 0.0;
};

struct PprResultData {
  std::vector<uint64_t> node_ids;
  std::vector<double> scores;  // parallel to node_ids
  uint32_t iterations = 0;
  bool converged = true;
  std::string algorithm;  // "exact" or "approx"
  std::optional<PprApproxMetaData> approx;
};

struct ExportEdgeData {
  uint64_t from_id = 0;
  uint64_t to_id = 0;
  uint32_t edge_label_index = 0;
  std::optional<double> weight;  // widened from the stored 32-bit weight
};

struct AdjacencyExportData {
  std::vector<uint64_t> node_ids;
  std::vector<std::string> node_labels;
  std::vector<std::vector<uint32_t>> node_label_indexes;
  std::vector<std::string> edge_labels;
  std::vector<graph::ExportEdge> edges;  // ExportEdge objects made when read
};

PyResult<PyRef> make_neighbor_entry(NeighborEntryData data);
PyResult<PyRef> make_traversal_hit(TraversalHitData data);
PyResult<PyRef> make_subgraph(SubgraphData data);
PyResult<PyRef> make_ppr_result(PprResultData data);
PyResult<PyRef> make_adjacency_export(AdjacencyExportData data);

}  // namespace velstrand::py
