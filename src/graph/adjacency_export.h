// The graph, or the part that label filters select, as index tables for
// numeric graph libraries: the node ids, a node label name table with each
// node's label positions in it, an edge label name table, and the edge
// list.
//
// Nodes: every visible node (node_selection.h) matching the node label
// filter, ascending. Edges: for each exported node in ascending order, its
// outgoing edges in walk order whose target is exported, whose label
// passes the edge label filter and that are valid at the wall clock; a
// self-loop of an exported node is included. node_labels is ordered by
// label id, edge_labels by first use in the edge list. A node label filter
// that can match nothing gives five empty tables; an edge label filter
// none of whose names is known gives the nodes and no edges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "util/result.h"

namespace velstrand::graph {

struct ExportOptions {
  std::optional<NodeLabelFilter> node_filter;
  std::optional<std::vector<std::string>> edge_labels;
  bool include_weights = true;
};

struct ExportEdge {
  NodeId from_id = 0;
  NodeId to_id = 0;
  uint32_t edge_label_index = 0;
  float weight = 0.0f;
  bool has_weight = false;
  bool operator==(const ExportEdge&) const = default;
};

struct AdjacencyExport {
  std::vector<NodeId> node_ids;
  std::vector<std::string> node_labels;
  std::vector<std::vector<uint32_t>> node_label_indexes;  // parallel to node_ids
  std::vector<std::string> edge_labels;
  std::vector<ExportEdge> edges;
};

// InvalidOperation "export node label side table references missing node
// label_id {}" and "export edge {} references missing edge-label label_id
// {}" when the catalogue lacks a name; label and read errors pass through.
Result<AdjacencyExport> export_adjacency(const ReadView& view, const ExportOptions& options);

}  // namespace velstrand::graph
