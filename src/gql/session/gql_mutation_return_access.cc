// The elements a mutation RETURN reads back over one view, in two batch
// reads.
#include <fmt/format.h>

#include "gql/session/gql_mutation_return_rows.h"
#include "query/exec/rows/binding_hydration.h"

namespace velstrand::gql {

using query::GraphEdgeValue;
using query::GraphNodeValue;

// Copies each id set into an ascending vector, fetches every non-empty one in a single batch, and
// turns the positional answers into maps keyed by id. Both fetches finish before any slot is
// examined, so a failed edge fetch is reported ahead of a node that is missing from the view.
Result<MutationReadBack> hydrate_return_elements(const ReadView& view, const std::set<NodeId>& nodes,
                                                 const std::set<EdgeId>& edges) {
  MutationReadBack out;
  std::vector<NodeId> node_ids(nodes.begin(), nodes.end());
  std::vector<EdgeId> edge_ids(edges.begin(), edges.end());
  std::vector<std::optional<GraphNodeValue>> node_values;
  std::vector<std::optional<GraphEdgeValue>> edge_values;
  if (!node_ids.empty()) {
    query::GraphNodeNeed need{query::PropertySelection::all(), true, true, query::GraphVectorSelection::Both};
    node_values = VS_TRY(query::fetch_node_values_for_need(view, node_ids, need));
  }
  if (!edge_ids.empty()) {
    query::GraphEdgeNeed need{query::PropertySelection::all(), true};
    edge_values = VS_TRY(query::fetch_edge_values_for_need(view, edge_ids, need));
  }
  // The loops below pair slot i with id i, so a count mismatch has to stop here, before any slot
  // is indexed. An empty id set passes as 0 against 0.
  if (node_values.size() != node_ids.size() || edge_values.size() != edge_ids.size()) {
    return Err(EngineError::invalid_operation("GQL mutation RETURN read-back returned a wrong number of records"));
  }
  for (size_t i = 0; i < node_ids.size(); ++i) {
    if (!node_values[i]) {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation RETURN node {} was not visible in the projection view", node_ids[i])));
    }
    // The ids come from a set, so no two slots share a key and each emplace inserts a new entry.
    out.nodes.emplace(node_ids[i], std::move(*node_values[i]));
  }
  for (size_t i = 0; i < edge_ids.size(); ++i) {
    if (!edge_values[i]) {
      return Err(EngineError::invalid_operation(
          fmt::format("GQL mutation RETURN edge {} was not visible in the projection view", edge_ids[i])));
    }
    out.edges.emplace(edge_ids[i], std::move(*edge_values[i]));
  }
  return out;
}

}  // namespace velstrand::gql
