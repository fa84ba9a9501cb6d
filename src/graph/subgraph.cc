// Subgraph extraction: resolve the filters, check the start node, then per
// level: read the frontier's edges in one batch, sort them into edges to
// visited nodes and pending ones, accept the level's candidates with one
// record batch, take the pending edges to accepted nodes, fetch the level's
// edge records in one batch. The records become views at the end.
#include "graph/subgraph.h"

#include <algorithm>

#include <absl/container/flat_hash_set.h>

#include "engine/access/source_list_batch.h"
#include "engine/prune/read_prune.h"
#include "graph/analytics_common.h"
#include "graph/graph_sources.h"
#include "graph/parallel_walk.h"

namespace velstrand::graph {
namespace {

// An edge the walk crossed, held until its far node is known to be in the result or refused.
struct Crossing {
  NodeId node = 0;  // the node at the far end
  EdgeId edge = 0;
};

// Uses up the records and keeps their order. The first record that fails to convert, for example
// because its label id has no name, fails the whole call, so no partial subgraph comes back.
Result<Subgraph> to_views(const ReadView& view, std::vector<NodeRecord> nodes,
                          std::vector<EdgeRecord> edges) {
  Subgraph out;
  out.nodes.reserve(nodes.size());
  for (NodeRecord& r : nodes) {
    out.nodes.push_back(VS_TRY(node_record_to_view(
        std::move(r), [&](LabelId id) { return view.labels->node_label_name(id); })));
  }
  out.edges.reserve(edges.size());
  for (EdgeRecord& r : edges) {
    out.edges.push_back(VS_TRY(edge_record_to_view(
        std::move(r), [&](LabelId id) { return view.labels->edge_label_name(id); })));
  }
  return out;
}

}  // namespace

Result<Subgraph> extract_subgraph(const ReadView& view, NodeId start, uint32_t max_depth,
                                  const SubgraphOptions& o) {
  const ResolvedEdgeLabels edge_labels = VS_TRY(resolve_edge_labels(view, o.edge_labels));
  const ResolvedNodeLabelFilter filter = VS_TRY(resolve_node_label_filter(*view.labels, o.node_filter));
  if (filter.kind == ResolvedNodeLabelFilter::Kind::MatchNothing) return Subgraph{};
  const bool filtered = filter.kind == ResolvedNodeLabelFilter::Kind::Labels;
  const SourceList& sources = *view.sources;

  const NodeId first[] = {start};
  std::vector<std::optional<NodeRecord>> start_record = VS_TRY(get_visible_nodes(sources, first));
  if (!start_record[0] || !label_filter_matches(filter, start_record[0]->labels)) return Subgraph{};
  std::vector<NodeRecord> nodes;
  std::vector<EdgeRecord> edges;
  nodes.push_back(std::move(*start_record[0]));
  // With nothing to walk, the start node is returned before the graph sources are opened.
  if (edge_labels.none_known() || max_depth == 0) return to_views(view, std::move(nodes), {});

  const GraphSources g = VS_TRY(GraphSources::open(sources));
  const int64_t epoch = read_epoch(o.at_epoch);
  // Holds the start from the beginning, so an edge that leads back to it counts as an edge to a
  // visited node.
  absl::flat_hash_set<NodeId, IdHash> visited{start};
  absl::flat_hash_set<NodeId, IdHash> rejected;  // refused once, never offered again
  absl::flat_hash_set<EdgeId, IdHash> taken;     // edges in the result
  std::vector<NodeId> frontier{start};
  // Level n expands the nodes accepted at level n - 1. With edges A to B, A to C and B to C and a
  // max_depth of 1 from A, only A is expanded, so B to C is not read; with 2, level 2 expands B
  // and finds C visited, so the edge is taken.
  for (uint32_t level = 1; level <= max_depth && !frontier.empty(); ++level) {
    const std::vector<std::vector<Crossing>> crossed = VS_TRY(walk_nodes_in_chunks<std::vector<Crossing>>(
        g, frontier, o.direction, edge_labels.ids(), epoch,
        [](std::vector<Crossing>& out, size_t, const NeighborRecord& r) {
          out.push_back(Crossing{r.node_id, r.edge_id});
        },
        [&](const NeighborRecord& r) { return rejected.contains(r.node_id); }));
    std::vector<EdgeId> level_edges;
    std::vector<Crossing> pending;
    std::vector<NodeId> candidates;
    absl::flat_hash_set<NodeId, IdHash> candidate_set;
    // visited does not change in this loop, so an edge to a node first met at this level waits in
    // pending, however often the node comes up.
    for (const std::vector<Crossing>& chunk : crossed) {
      for (const Crossing& c : chunk) {
        if (visited.contains(c.node)) {
          // An edge may come up again, for example from its other end at a later level; taken
          // keeps it from being listed twice.
          if (taken.insert(c.edge).second) level_edges.push_back(c.edge);
          continue;
        }
        pending.push_back(c);
        if (candidate_set.insert(c.node).second) candidates.push_back(c.node);
      }
    }

    std::vector<std::optional<NodeRecord>> found = VS_TRY(get_visible_nodes(sources, candidates));
    // Positions into candidates and found, which run in parallel. Sorting the positions rather
    // than the ids keeps each node matched with its record.
    std::vector<size_t> accepted;
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (found[i] && label_filter_matches(filter, found[i]->labels)) {
        accepted.push_back(i);
      } else {
        rejected.insert(candidates[i]);
      }
    }
    if (filtered) {
      std::sort(accepted.begin(), accepted.end(),
                [&](size_t a, size_t b) { return candidates[a] < candidates[b]; });
    }
    // The order of accepted becomes the order of the next frontier, and so the scan order of the
    // next level's edges.
    frontier.clear();
    for (size_t i : accepted) {
      visited.insert(candidates[i]);
      frontier.push_back(candidates[i]);
    }
    // Runs after the accepted nodes have entered visited, since that is what tells accepted far
    // nodes from refused ones here. If B was accepted and C refused, the pending edge to B is
    // taken and the one to C is dropped.
    for (const Crossing& c : pending) {
      if (visited.contains(c.node) && taken.insert(c.edge).second) level_edges.push_back(c.edge);
    }
    std::vector<std::optional<EdgeRecord>> edge_records = VS_TRY(get_edges_batch(sources, level_edges));
    // An edge without a record is left out, and the call still succeeds.
    for (std::optional<EdgeRecord>& e : edge_records) {
      if (e) edges.push_back(std::move(*e));
    }
    for (size_t i : accepted) nodes.push_back(std::move(*found[i]));
  }
  return to_views(view, std::move(nodes), std::move(edges));
}

}  // namespace velstrand::graph
