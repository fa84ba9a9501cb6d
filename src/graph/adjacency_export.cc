// The export: resolve both filters, list the selected nodes with their
// labels, build the node label table (ascending label id) and each node's
// positions in it, walk every selected node's outgoing edges on the CPU
// pool keeping those to selected nodes, then number the edge labels by
// first use in edge list order.
#include "graph/adjacency_export.h"

#include <map>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "graph/analytics_common.h"
#include "graph/graph_sources.h"
#include "graph/node_selection.h"
#include "graph/parallel_walk.h"

namespace velstrand::graph {

Result<AdjacencyExport> export_adjacency(const ReadView& view, const ExportOptions& o) {
  const ResolvedNodeLabelFilter filter = VS_TRY(resolve_node_label_filter(*view.labels, o.node_filter));
  AdjacencyExport out;
  // Returns before the edge label filter is resolved, so an error in that filter does not surface
  // when no node can match.
  if (filter.kind == ResolvedNodeLabelFilter::Kind::MatchNothing) return out;
  const ResolvedEdgeLabels edge_labels = VS_TRY(resolve_edge_labels(view, o.edge_labels));
  const SourceList& sources = *view.sources;
  const std::vector<PruneCutoff> cutoffs = prune_cutoffs_now(sources);
  SelectedNodes nodes = VS_TRY(list_visible_nodes(sources, filter, cutoffs, true));

  // An ordered map, because the loop below hands out positions in iteration order. The zeros are
  // placeholders: with label ids 7 and 3 in use, 3 gets position 0 and 7 gets position 1.
  std::map<LabelId, uint32_t> node_label_at;
  for (const NodeLabelSet& set : nodes.labels) {
    for (LabelId id : set) node_label_at.emplace(id, 0);
  }
  for (auto& [id, at] : node_label_at) {
    const std::string* name = view.labels->node_label_name(id);
    if (name == nullptr) {
      return Err(EngineError::invalid_operation(
          fmt::format("export node label side table references missing node label_id {}", id)));
    }
    at = static_cast<uint32_t>(out.node_labels.size());
    out.node_labels.push_back(*name);
  }
  out.node_label_indexes.reserve(nodes.ids.size());
  for (const NodeLabelSet& set : nodes.labels) {
    std::vector<uint32_t>& positions = out.node_label_indexes.emplace_back();
    positions.reserve(set.size());
    for (LabelId id : set) positions.push_back(node_label_at.at(id));
  }
  // Releases the label sets before the edge walk, as the positions now stand in for them.
  nodes.labels = {};
  out.node_ids = std::move(nodes.ids);
  if (edge_labels.none_known() || out.node_ids.empty()) return out;

  const NodeIndex index = VS_TRY(NodeIndex::build(out.node_ids));
  const GraphSources g = VS_TRY(GraphSources::open(sources));
  struct Chunk {
    std::vector<ExportEdge> edges;  // edge_label_index holds the label id here
    // The visitor returns nothing, so it notes the first edge with an unnamed label here and the
    // error is raised after the walk.
    std::optional<std::pair<EdgeId, LabelId>> unnamed;
  };
  // The visitor reads `out.node_ids` by index during the walk, so that vector must stay unchanged
  // until it returns. The last callback drops neighbours that are not exported.
  std::vector<Chunk> chunks = VS_TRY(walk_nodes_in_chunks<Chunk>(
      g, out.node_ids, EdgeDirection::Outgoing, edge_labels.ids(), read_epoch(std::nullopt),
      [&](Chunk& c, size_t i, const NeighborRecord& r) {
        if (view.labels->edge_label_name(r.label_id) == nullptr) {
          if (!c.unnamed) c.unnamed.emplace(r.edge_id, r.label_id);
          return;
        }
        c.edges.push_back(ExportEdge{out.node_ids[i], r.node_id, r.label_id,
                                     o.include_weights ? r.weight : 0.0f, o.include_weights});
      },
      [&](const NeighborRecord& r) { return index.find(r.node_id) == NodeIndex::kNone; }));
  // Every chunk is checked before any edge is added to the result; the sum then sizes the edge
  // list in one step.
  size_t total = 0;
  for (const Chunk& c : chunks) {
    if (c.unnamed) {
      return Err(EngineError::invalid_operation(fmt::format(
          "export edge {} references missing edge-label label_id {}", c.unnamed->first, c.unnamed->second)));
    }
    total += c.edges.size();
  }
  out.edges.reserve(total);
  // Numbering runs over the chunks in order on one thread, so it does not depend on how the pool
  // scheduled them. Label ids 9, 4, 9 become positions 0, 1, 0.
  absl::flat_hash_map<LabelId, uint32_t> edge_label_at;
  for (Chunk& c : chunks) {
    for (ExportEdge& e : c.edges) {
      // The table size is read before its name is pushed, so a new label gets the position that
      // its name is about to take.
      auto [it, fresh] = edge_label_at.try_emplace(e.edge_label_index, static_cast<uint32_t>(out.edge_labels.size()));
      if (fresh) out.edge_labels.push_back(*view.labels->edge_label_name(e.edge_label_index));
      e.edge_label_index = it->second;
      out.edges.push_back(e);
    }
    // Frees each chunk once copied, so the two copies of the edge list do not both stay whole
    // until the end.
    c.edges = {};
  }
  return out;
}

}  // namespace velstrand::graph
