// expand_variable_length_path in its order: the far endpoint's binding,
// the one-node start, then per depth: emission (ends matched against the
// far endpoint, counted per first node), the end checks, the distinct
// frontier nodes, the hop's verified edges, the adjacency of the frontier
// nodes, the extension of every path by every edge it does not hold yet,
// and the next frontier in its order.
#include "query/exec/variable_length_expand.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "query/exec/edge_delegated.h"
#include "query/exec/graph_row_edge_read.h"
#include "query/exec/graph_row_edge_step.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

// A walk in expansion order with the start node first. It holds one more node than edges, so
// edge_ids[i] joins node_ids[i] to node_ids[i + 1]. A reversed expansion builds it from the
// pattern's to side, and it is turned round only on emission.
struct FrontierPath {
  std::vector<NodeId> node_ids;
  std::vector<EdgeId> edge_ids;
};

// Node lists decide and edge lists only break ties, which parallel edges need: nodes {1, 2} over
// edge 5 sort before nodes {1, 2} over edge 9.
bool frontier_path_less(const std::vector<NodeId>& an, const std::vector<EdgeId>& ae, const std::vector<NodeId>& bn,
               const std::vector<EdgeId>& be) {
  if (an != bn) return std::lexicographical_compare(an.begin(), an.end(), bn.begin(), bn.end());
  return std::lexicographical_compare(ae.begin(), ae.end(), be.begin(), be.end());
}

// Walking a pattern from its far end crosses each edge backwards, so Outgoing and Incoming swap
// while Both is its own mirror.
EdgeDirection mirrored_direction(EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Outgoing: return EdgeDirection::Incoming;
    case EdgeDirection::Incoming: return EdgeDirection::Outgoing;
    case EdgeDirection::Both: return EdgeDirection::Both;
  }
  return d;
}

// The verified edges at the frontier nodes for one hop.
Result<std::vector<EdgeCandidate>> read_hop_edges(const GraphRowRunContext& cx, StepSourceStats* stats,
                                                  const VariableLengthPathRuntime& piece, EdgeDirection hop,
                                                  const std::vector<NodeId>& nodes, const GraphRowCapContext& ctx) {
  const SourceList& sources = *cx.view->sources;
  const GraphRowOptions& o = cx.query->options;
  uint64_t& frontier_peak = cx.counters->frontier_peak;
  // Explicit IDs replace the choice of a source: the same list is verified at each hop whatever
  // the frontier nodes are. The result may therefore hold edges that touch none of them, which the
  // caller's adjacency map drops.
  if (!piece.edge_ids.empty()) {
    std::vector<EdgeId> ids = piece.edge_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // The cap is charged with distinct IDs, so {7, 3, 7} counts as 2.
    VS_TRY(check_frontier_cap(frontier_peak, ids.size(), o.max_frontier, ctx));
    return verify_graph_row_edges(sources, ids, piece.label_ids, piece.filter, cx.at_epoch, cx.cutoffs);
  }
  const std::vector<NodeId> none;
  // The direction is carried by which of the three lists holds the nodes; the others refer to the
  // empty `none`, which must outlive these references.
  const std::vector<NodeId>& out_ids = hop == EdgeDirection::Outgoing ? nodes : none;
  const std::vector<NodeId>& in_ids = hop == EdgeDirection::Incoming ? nodes : none;
  const std::vector<NodeId>& both_ids = hop == EdgeDirection::Both ? nodes : none;
  // A forced source decides alone. Without one, plain adjacency is read only when the filter
  // accepts everything; any other filter goes through the edge queries below.
  const bool adjacency = cx.forced_edge_source ? *cx.forced_edge_source == EdgeCandidateSourceKind::EndpointAdjacency
                                     : piece.filter.kind == FilterKind::AlwaysTrue;
  if (adjacency) {
    std::vector<EdgeId> ids;
    VS_TRY(read_endpoint_adjacency(sources, ids, out_ids, in_ids, both_ids, piece.label_ids, o.max_frontier,
                                   frontier_peak, ctx));
    // The filter still has to be checked here, because a forced adjacency read can come with one
    // other than AlwaysTrue.
    return verify_graph_row_edges(sources, ids, piece.label_ids, piece.filter, cx.at_epoch, cx.cutoffs);
  }
  const ResolvedEdgePattern step = variable_length_hop_step(piece, hop);
  DelegatedEdgeQueryRead read = VS_TRY(run_endpoint_anchored_edge_queries(
      *cx.view, o.max_frontier, o.allow_full_scan, step, out_ids, in_ids, both_ids, cx.at_epoch, cx.cutoffs,
      frontier_peak, stats != nullptr, ctx));
  // Followups go to the run context even when no stats are collected.
  for (IndexHealthReport& r : read.followups) cx.index_followups->push_back(std::move(r));
  if (stats != nullptr) {
    stats->queries = saturating_add(stats->queries, read.queries);
    stats->verified_step_edges = saturating_add(stats->verified_step_edges, read.run.size());
    stats->planned_modes.insert(read.planned_modes.begin(), read.planned_modes.end());
    stats->planned_warnings.insert(read.planned_warnings.begin(), read.planned_warnings.end());
  }
  // A member of a local is not moved implicitly on return, so without std::move the edge list
  // would be copied.
  return std::move(read.run);
}

}  // namespace

// Gives an error for a slot that is not a node slot or lies beyond the row, an empty optional for
// a slot in any state but Bound, and the node ID otherwise. The expansion takes the empty optional
// as "no fixed far end", not as a failure.
Result<std::optional<NodeId>> variable_length_endpoint(const GraphBindingRow& row, SlotRef slot) {
  if (slot.kind != GraphBindingKind::Node) return Err(slot_kind_error(slot.kind, GraphBindingKind::Node));
  if (slot.index >= row.node_slots.size()) return Err(slot_out_of_bounds_error("node", slot.index));
  const NodeSlot& s = row.node_slots[slot.index];
  if (s.state != SlotState::Bound) return std::optional<NodeId>();
  return std::optional<NodeId>(s.value.id);
}

GraphRowCapContext variable_length_cap_context(const VariableLengthPathRuntime& piece) {
  return GraphRowCapContext{variable_length_path_label(piece.path_alias, piece.edge_alias, piece.piece_index),
                            piece.piece_index};
}

// Presents one hop as an ordinary edge pattern for the endpoint-anchored queries. Only the
// direction is the caller's, since a reversed expansion passes the mirrored one; aliases and slots
// stay in pattern order.
ResolvedEdgePattern variable_length_hop_step(const VariableLengthPathRuntime& piece, EdgeDirection direction) {
  ResolvedEdgePattern step;
  step.filter = piece.filter;
  step.from_alias = piece.from_alias;
  step.to_alias = piece.to_alias;
  step.edge_ids = piece.edge_ids;
  step.alias = piece.edge_alias;
  step.label_ids = piece.label_ids;
  step.from_slot = piece.from_slot;
  step.to_slot = piece.to_slot;
  step.direction = direction;
  return step;
}

// Breadth-first over paths in which a node may repeat but an edge may not, so a closed triangle
// can end at its start after three hops. `paths_per_start` belongs to the caller and is only added
// to, so counts carry over between calls that share it.
Result<std::vector<ExpandedPath>> expand_variable_length_path(const GraphRowRunContext& cx, StepSourceStats* stats,
                                                              const VariableLengthPathRuntime& piece,
                                                              const ResolvedNodePattern& far_pattern,
                                                              const GraphBindingRow& row, VariableLengthStart start,
                                                              PathsPerStart& paths_per_start) {
  const GraphRowOptions& o = cx.query->options;
  uint64_t& frontier_peak = cx.counters->frontier_peak;
  const GraphRowCapContext ctx = variable_length_cap_context(piece);
  // The target is the end opposite the start: the from slot when the expansion runs reversed, else
  // the to slot.
  const std::optional<NodeId> target =
      VS_TRY(variable_length_endpoint(row, start.reversed ? piece.from_slot : piece.to_slot));
  const EdgeDirection hop = start.reversed ? mirrored_direction(piece.direction) : piece.direction;
  const SourceList& sources = *cx.view->sources;

  std::vector<FrontierPath> frontier;
  frontier.push_back(FrontierPath{{start.node}, {}});
  // The start alone is a frontier of one and is recorded before the zero cap is refused, so the
  // peak reads 1 even on that error.
  frontier_peak = std::max<uint64_t>(frontier_peak, 1);
  if (o.max_frontier == 0) return Err(graph_row_cap_exceeded_error("max_frontier", 0, ctx));

  std::vector<ExpandedPath> result;
  // The loop has no condition because the exit sits after the emission: paths of exactly max_hops
  // must still be emitted. With min_hops and max_hops both 0, depth 0 emits the one-node path and
  // the loop ends.
  for (uint64_t depth = 0;; ++depth) {
    if (depth >= piece.min_hops) {
      std::vector<ExpandedPath> candidates;
      for (const FrontierPath& p : frontier) {
        // This skips emission only. The path stays in the frontier, since a longer extension of it
        // may still reach the target.
        if (target && p.node_ids.back() != *target) continue;
        ExpandedPath e{p.node_ids, p.edge_ids};
        // Emitted paths run in pattern order: a walk over nodes {9, 5, 3} and edges {2, 1} becomes
        // nodes {3, 5, 9} and edges {1, 2}. The far end is then at the front, which the lookups
        // below rely on.
        if (start.reversed) {
          std::reverse(e.node_ids.begin(), e.node_ids.end());
          std::reverse(e.edge_ids.begin(), e.edge_ids.end());
        }
        candidates.push_back(std::move(e));
      }
      if (!candidates.empty()) {
        std::vector<NodeId> ends;
        for (const ExpandedPath& e : candidates) ends.push_back(start.reversed ? e.node_ids.front() : e.node_ids.back());
        std::sort(ends.begin(), ends.end());
        ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
        const absl::flat_hash_set<NodeId> accepted =
            VS_TRY(verify_endpoint_node_candidates(sources, far_pattern, std::move(ends)));
        for (ExpandedPath& e : candidates) {
          if (!accepted.contains(start.reversed ? e.node_ids.front() : e.node_ids.back())) continue;
          // The count belongs to the path's first node in pattern order, which is the far end when
          // reversed. It is tested before it grows: with a cap of 2, the third accepted path fails
          // the whole call, while paths with rejected ends cost nothing.
          uint64_t& count = paths_per_start[e.node_ids.front()];
          if (count >= o.max_paths_per_start) {
            return Err(graph_row_cap_exceeded_error("max_paths_per_start", o.max_paths_per_start, ctx));
          }
          ++count;
          result.push_back(std::move(e));
        }
      }
    }
    if (depth >= piece.max_hops || frontier.empty()) break;

    std::vector<NodeId> nodes;
    for (const FrontierPath& p : frontier) nodes.push_back(p.node_ids.back());
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    VS_TRY(check_frontier_cap(frontier_peak, nodes.size(), o.max_frontier, ctx));
    // No edge can pass here, so the read is skipped. Emission at this depth is already done, so a
    // zero-hop path survives. An absent label list, unlike an empty one, does not stop the
    // expansion.
    if (piece.filter.kind == FilterKind::AlwaysFalse || (piece.label_ids && piece.label_ids->empty())) break;

    const std::vector<EdgeCandidate> edges = VS_TRY(read_hop_edges(cx, stats, piece, hop, nodes, ctx));
    // (edge, neighbour) lists of the frontier nodes, by (neighbour, edge).
    absl::flat_hash_map<NodeId, std::vector<std::pair<NodeId, EdgeId>>> adjacency;
    // Each frontier node gets an entry even if no edge touches it. `add` uses the entry as its
    // membership test, and the extension loop dereferences its find without a check.
    for (NodeId n : nodes) adjacency[n];
    const auto add = [&](NodeId at, NodeId neighbour, EdgeId edge) {
      auto it = adjacency.find(at);
      if (it != adjacency.end()) it->second.emplace_back(neighbour, edge);
    };
    for (const EdgeCandidate& e : edges) {
      switch (hop) {
        case EdgeDirection::Outgoing: add(e.from, e.to, e.id); break;
        case EdgeDirection::Incoming: add(e.to, e.from, e.id); break;
        case EdgeDirection::Both:
          add(e.from, e.to, e.id);
          // A self-loop would otherwise be listed twice at its node and yield the same path twice.
          if (e.to != e.from) add(e.to, e.from, e.id);
          break;
      }
    }
    for (auto& [node, list] : adjacency) std::sort(list.begin(), list.end());

    std::vector<FrontierPath> next;
    for (const FrontierPath& p : frontier) {
      const auto& list = adjacency.find(p.node_ids.back())->second;
      for (const auto& [neighbour, edge] : list) {
        // Keeps a path from reusing an edge: after crossing edge 1 from A to B with Both, edge 1
        // back to A is refused. This also bounds the walk on cycles, however large max_hops is.
        if (std::find(p.edge_ids.begin(), p.edge_ids.end(), edge) != p.edge_ids.end()) continue;
        // Tested before the push, so exactly max_frontier paths fit and the next one fails. Here
        // the cap counts paths, while the check above counts distinct nodes.
        if (next.size() >= o.max_frontier) return Err(graph_row_cap_exceeded_error("max_frontier", o.max_frontier, ctx));
        FrontierPath q = p;
        q.node_ids.push_back(neighbour);
        q.edge_ids.push_back(edge);
        next.push_back(std::move(q));
      }
    }
    std::sort(next.begin(), next.end(), [](const FrontierPath& a, const FrontierPath& b) {
      return frontier_path_less(a.node_ids, a.edge_ids, b.node_ids, b.edge_ids);
    });
    frontier_peak = std::max<uint64_t>(frontier_peak, next.size());
    frontier = std::move(next);
  }
  // Shorter paths come first. The sort is needed even though each frontier is ordered, because
  // reversed paths were produced in the order of their turned-round lists.
  std::sort(result.begin(), result.end(), [](const ExpandedPath& a, const ExpandedPath& b) {
    if (a.edge_ids.size() != b.edge_ids.size()) return a.edge_ids.size() < b.edge_ids.size();
    return frontier_path_less(a.node_ids, a.edge_ids, b.node_ids, b.edge_ids);
  });
  return result;
}

}  // namespace velstrand::query
