// Components. The whole graph: resolve the filters, list the visible
// nodes, give them dense positions, walk every visible node's outgoing
// edges on the CPU pool into one union-find, name each set by its root.
// One node: a breadth-first walk over both directions from it, each level
// read in one batch and its new nodes checked for visibility in one batch.
#include "graph/components.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "graph/analytics_common.h"
#include "graph/graph_sources.h"
#include "graph/node_selection.h"
#include "graph/parallel_walk.h"
#include "graph/union_find.h"
#include "util/parallel.h"
#include "util/thread_storage.h"

namespace velstrand::graph {

Result<std::vector<std::pair<NodeId, NodeId>>> connected_components(const ReadView& view,
                                                                    const ComponentOptions& o) {
  using Out = std::vector<std::pair<NodeId, NodeId>>;
  const ResolvedEdgeLabels edges = VS_TRY(resolve_edge_labels(view, o.edge_labels));
  const ResolvedNodeLabelFilter nodes_filter = VS_TRY(resolve_node_label_filter(*view.labels, o.node_filter));
  if (nodes_filter.kind == ResolvedNodeLabelFilter::Kind::MatchNothing) return Out{};
  const SourceList& sources = *view.sources;
  const std::vector<PruneCutoff> cutoffs = prune_cutoffs_now(sources);
  const SelectedNodes nodes = VS_TRY(list_visible_nodes(sources, nodes_filter, cutoffs, false));
  const std::vector<NodeId>& ids = nodes.ids;
  Out out;
  out.reserve(ids.size());
  if (edges.none_known() || ids.empty()) {
    for (NodeId id : ids) out.emplace_back(id, id);
    return out;
  }
  const NodeIndex index = VS_TRY(NodeIndex::build(ids));
  ConcurrentUnionFind sets(ids.size());
  const GraphSources g = VS_TRY(GraphSources::open(sources));
  const int64_t epoch = read_epoch(o.at_epoch);
  const EdgeLabelIds labels = edges.ids();
  // Each piece of the ascending ids is one frontier walk: one pass over
  // each segment's outgoing index for the whole piece, ids only.
  constexpr size_t kPiece = 2048;
  const size_t pieces = (ids.size() + kPiece - 1) / kPiece;
  std::vector<std::optional<EngineError>> errors(pieces);
  par::for_each_index(0, pieces, [&](size_t c) {
    thread_local ThreadScratch<FrontierScratch> kept_scratch;
    FrontierScratch& scratch = kept_scratch.get();
    const std::span<const NodeId> part =
        std::span<const NodeId>(ids).subspan(c * kPiece, std::min(kPiece, ids.size() - c * kPiece));
    Result<bool> r = walk_frontier_edges<EdgeFields::IdsOnly>(
        g, part, EdgeDirection::Outgoing, labels, epoch, scratch,
        [&](NodeId node, const NeighborRecord& e) {
          const uint32_t i = index.find(node);
          const uint32_t j = index.find(e.node_id);
          // An edge to a node outside the selection joins nothing.
          if (j != NodeIndex::kNone && j != i) sets.unite(i, j);
          return false;
        },
        [](const NeighborRecord&) { return false; });
    if (!r) errors[c] = std::move(r.error());
  });
  for (std::optional<EngineError>& e : errors) {
    if (e) return Err(std::move(*e));
  }
  for (size_t i = 0; i < ids.size(); ++i) out.emplace_back(ids[i], ids[sets.find(static_cast<uint32_t>(i))]);
  return out;
}

Result<std::vector<NodeId>> component_of(const ReadView& view, NodeId node, const ComponentOptions& o) {
  const ResolvedEdgeLabels edges = VS_TRY(resolve_edge_labels(view, o.edge_labels));
  const ResolvedNodeLabelFilter nodes_filter = VS_TRY(resolve_node_label_filter(*view.labels, o.node_filter));
  if (nodes_filter.kind == ResolvedNodeLabelFilter::Kind::MatchNothing) return std::vector<NodeId>{};
  const SourceList& sources = *view.sources;
  const std::vector<PruneCutoff> cutoffs = prune_cutoffs_now(sources);
  const NodeId start[] = {node};
  std::vector<NodeId> result = VS_TRY(visible_node_set(sources, start, nodes_filter, cutoffs));
  if (result.empty() || edges.none_known()) return result;

  const GraphSources g = VS_TRY(GraphSources::open(sources));
  const int64_t epoch = read_epoch(o.at_epoch);
  // Every node met so far, accepted or not: each is examined once.
  absl::flat_hash_set<NodeId, IdHash> seen{node};
  std::vector<NodeId> frontier{node};
  while (!frontier.empty()) {
    const std::vector<std::vector<NodeId>> met = VS_TRY(walk_nodes_in_chunks<std::vector<NodeId>>(
        g, frontier, EdgeDirection::Both, edges.ids(), epoch,
        [](std::vector<NodeId>& out, size_t, const NeighborRecord& r) { out.push_back(r.node_id); },
        [&](const NeighborRecord& r) { return seen.contains(r.node_id); }));
    std::vector<NodeId> fresh;
    for (const std::vector<NodeId>& chunk : met) {
      for (NodeId id : chunk) {
        if (seen.insert(id).second) fresh.push_back(id);
      }
    }
    if (fresh.empty()) break;
    frontier = VS_TRY(visible_node_set(sources, fresh, nodes_filter, cutoffs));
    result.insert(result.end(), frontier.begin(), frontier.end());
  }
  std::sort(result.begin(), result.end());
  return result;
}

}  // namespace velstrand::graph
