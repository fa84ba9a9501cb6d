// Connectivity: the endpoint checks and short cuts, then a breadth-first
// search from both ends that keeps only the set of nodes each side reached,
// each level walked over its sorted frontier source by source.
#include "graph/connectivity.h"

#include <algorithm>

#include "engine/access/source_list.h"
#include "engine/prune/read_prune.h"
#include "engine/view/label_catalog.h"
#include "util/id_sort.h"

namespace velstrand::graph {
namespace {

struct Side {
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::vector<NodeId> frontier;
  IdSet visited;
  uint32_t levels = 0;
};

}  // namespace

Result<bool> check_connected(const GraphSources& g, NodeId from, NodeId to,
                             EdgeDirection direction, const EdgeLabelIds& labels, int64_t epoch,
                             uint32_t max_depth, std::span<const PruneCutoff> cutoffs) {
  Side fwd{direction, {from}, {from}, 0};
  Side bwd{reversed(direction), {to}, {to}, 0};
  IdSet rejected;  // failed the prune check; never offered again
  IdSet candidate_set;
  std::vector<NodeId> candidates;
  FrontierScratch scratch;
  const bool pruned = !cutoffs.empty();
  while (true) {
    if (fwd.frontier.empty() || bwd.frontier.empty()) return false;
    if (uint64_t{fwd.levels} + bwd.levels >= max_depth) return false;
    Side& side = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
    const Side& other = &side == &fwd ? bwd : fwd;
    ++side.levels;
    candidates.clear();
    candidate_set.clear();
    // The level's sorted frontier walked source by source; without prune
    // policies every reached node may carry the path, so the first one the
    // other side holds ends the search.
    const bool met = VS_TRY(walk_frontier_edges<EdgeFields::IdsOnly>(
        g, side.frontier, side.direction, labels, epoch, scratch,
        [&](NodeId, const NeighborRecord& r) {
          if (!candidate_set.insert(r.node_id).second) return false;
          candidates.push_back(r.node_id);
          return !pruned && other.visited.contains(r.node_id);
        },
        [&](const NeighborRecord& r) { return side.visited.contains(r.node_id) || rejected.contains(r.node_id); }));
    if (met) return true;
    if (pruned) {
      // A hidden node must not join the sides: judge the whole level first.
      const IdSet live = VS_TRY(live_nodes(g.list(), cutoffs, candidates));
      std::erase_if(candidates, [&](NodeId n) {
        if (live.contains(n)) return false;
        rejected.insert(n);
        return true;
      });
    }
    for (NodeId n : candidates) {
      if (other.visited.contains(n)) return true;
      side.visited.insert(n);
    }
    side.frontier.swap(candidates);
    sort_unique_ids(side.frontier);
  }
}

Result<bool> is_connected(const ReadView& view, NodeId from, NodeId to,
                          const ConnectivityOptions& options) {
  std::optional<std::span<const std::string>> names;
  if (options.edge_labels) names = std::span<const std::string>(*options.edge_labels);
  const ResolvedEdgeLabelFilter filter = VS_TRY(resolve_edge_label_filter(*view.labels, names));
  const SourceList& sources = *view.sources;
  std::vector<PruneCutoff> cutoffs;
  if (has_prune_policies(sources)) cutoffs = compile_prune_cutoffs(*prune_policies(sources), prune_now_millis());
  const NodeId ends[] = {from, to};
  const IdSet live = VS_TRY(live_nodes(sources, cutoffs, ends));
  if (!live.contains(from) || !live.contains(to)) return false;
  if (from == to) return true;
  if (filter.filter.kind == EdgeLabelFilter::Kind::NoneMatch) return false;
  const int64_t epoch = read_epoch(options.at_epoch);
  EdgeLabelIds labels;
  if (filter.filter.kind == EdgeLabelFilter::Kind::Ids) labels = std::span<const LabelId>(filter.filter.ids);
  const GraphSources g = VS_TRY(GraphSources::open(sources));
  return check_connected(g, from, to, options.direction, labels, epoch,
                         options.max_depth.value_or(UINT32_MAX), cutoffs);
}

}  // namespace velstrand::graph
