// Shortest paths. find_shortest_path resolves the label filter, compiles
// the prune cutoffs, checks both endpoints and hands over to the
// breadth-first search from both ends or to the weighted searches
// (weighted_path.h). Search state grows with what is reached, never with a
// caller's limit, and paths are rebuilt by loops over parent links.
#include "graph/shortest_path.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/prune_cutoff.h"
#include "engine/prune/read_prune.h"
#include "engine/sources/source_list.h"
#include "engine/view/label_catalog.h"
#include "graph/graph_sources.h"
#include "graph/path_search.h"
#include "graph/path_weights.h"
#include "graph/weighted_path.h"
#include "util/id_sort.h"

namespace velstrand::graph {
namespace {

// Breadth-first search from both ends, one whole level at a time on the
// side with the smaller frontier (equal sizes: the source's side). Each
// level walks the sorted frontier source by source; the first node the
// walk meets that the other side has committed joins the two halves. Under
// prune policies the whole level is walked and its new nodes are judged in
// one batch first; those hidden are never offered again.
Result<std::optional<ShortestPath>> bidirectional_bfs(const PathSearch& s, NodeId from, NodeId to,
                                                      EdgeDirection direction, uint32_t hop_limit) {
  enum : uint8_t { kForward = 1, kBackward = 2, kRejected = 4 };
  // One entry per node either side reached: which sides committed it, the
  // link towards each side's endpoint, and the last level that discovered
  // it (so a level keeps the first discovery of a node).
  struct Mark {
    ParentLink forward;
    ParentLink backward;
    uint32_t level = 0;
    uint8_t flags = 0;
  };
  absl::flat_hash_map<NodeId, Mark, IdHash> marks;
  marks[from].flags |= kForward;
  marks[to].flags |= kBackward;
  struct Side {
    uint8_t flag;
    EdgeDirection direction;
    std::vector<NodeId> frontier;
    uint32_t levels = 0;
  };
  Side fwd{kForward, direction, {from}};
  Side bwd{kBackward, reversed(direction), {to}};
  const bool pruned = !s.cutoffs.empty();
  std::vector<NodeId> candidates;
  FrontierScratch scratch;
  uint32_t level = 0;
  while (true) {
    if (fwd.frontier.empty() || bwd.frontier.empty()) return std::nullopt;
    if (uint64_t{fwd.levels} + bwd.levels >= hop_limit) return std::nullopt;
    Side& side = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
    const bool forward = &side == &fwd;
    const uint8_t mine = side.flag;
    const uint8_t theirs = mine ^ (kForward | kBackward);
    ++side.levels;
    ++level;
    candidates.clear();
    VS_TRY(walk_frontier_edges(
        *s.g, side.frontier, side.direction, s.labels, s.epoch, scratch,
        [&](NodeId expanded, const NeighborRecord& r) {
          Mark& m = marks[r.node_id];
          if ((m.flags & (mine | kRejected)) != 0 || m.level == level) return false;
          m.level = level;
          (forward ? m.forward : m.backward) = ParentLink{expanded, r.edge_id};
          candidates.push_back(r.node_id);
          return !pruned && (m.flags & theirs) != 0;
        },
        [](const NeighborRecord&) { return false; }));
    if (pruned) {
      const IdSet live = VS_TRY(live_nodes(s.g->list(), s.cutoffs, candidates));
      std::erase_if(candidates, [&](NodeId n) {
        if (live.contains(n)) return false;
        marks[n].flags |= kRejected;
        return true;
      });
    }
    for (NodeId n : candidates) {
      Mark& m = marks[n];
      m.flags |= mine;
      if ((m.flags & theirs) == 0) continue;
      return assemble_path(
          [&](NodeId x) -> std::optional<ParentLink> {
            if (x == from) return std::nullopt;
            return marks.at(x).forward;
          },
          [&](NodeId x) -> std::optional<ParentLink> {
            if (x == to) return std::nullopt;
            return marks.at(x).backward;
          },
          n);
    }
    side.frontier.swap(candidates);
    sort_unique_ids(side.frontier);
  }
}

struct State {
  NodeId node = 0;
  uint32_t hops = 0;
  bool operator==(const State&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const State& st) {
    return H::combine(std::move(h), st.node, st.hops);
  }
};

// What both requests share: the filter, the cutoffs, the endpoint check.
struct Prologue {
  enum class Outcome : uint8_t { NoPath, SameNode, Search };
  Outcome outcome = Outcome::NoPath;
  ResolvedEdgeLabelFilter filter;
  PathSearch search;
};

Result<Prologue> prologue(const ReadView& view, NodeId from, NodeId to,
                          const ShortestPathOptions& options) {
  Prologue p;
  std::optional<std::span<const std::string>> names;
  if (options.edge_labels) names = std::span<const std::string>(*options.edge_labels);
  p.filter = VS_TRY(resolve_edge_label_filter(*view.labels, names));
  const SourceList& sources = *view.sources;
  if (has_prune_policies(sources)) {
    p.search.cutoffs = compile_prune_cutoffs(*prune_policies(sources), prune_now_millis());
  }
  const NodeId ends[] = {from, to};
  const IdSet live = VS_TRY(live_nodes(sources, p.search.cutoffs, ends));
  if (!live.contains(from) || !live.contains(to)) return p;
  if (from == to) {
    p.outcome = Prologue::Outcome::SameNode;
    return p;
  }
  if (p.filter.filter.kind == EdgeLabelFilter::Kind::NoneMatch) return p;
  p.search.epoch = read_epoch(options.at_epoch);
  p.outcome = Prologue::Outcome::Search;
  return p;
}

// Costs of every state no dearer than the target's, with every
// predecessor that reaches a state at its best cost; then the paths,
// depth-first from the source over the transitions that lead on to the
// target at its best cost.
Result<std::vector<ShortestPath>> all_paths(const PathSearch& s, NodeId from, NodeId to,
                                            EdgeDirection direction,
                                            const std::optional<std::string>& field,
                                            std::optional<uint32_t> max_depth,
                                            std::optional<double> max_cost, uint64_t max_paths) {
  // Hop counts are states only when a weighted search has a hop limit: a
  // path by hops that is shortest has at most max_depth hops exactly when
  // the shortest distance has.
  const bool hop_states = field.has_value() && max_depth.has_value();
  const uint32_t hop_limit = max_depth.value_or(UINT32_MAX);
  struct Link {
    State from;
    EdgeId edge;
  };
  struct Node {
    double cost;
    bool settled = false;
    std::vector<Link> preds;
  };
  absl::flat_hash_map<State, Node> states;
  struct Entry {
    double cost;
    State state;
  };
  auto later = [](const Entry& a, const Entry& b) { return a.cost > b.cost; };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> heap(later);
  std::optional<EdgeWeights> weights;
  if (field) weights.emplace(s.g->list(), *field);
  NeighborStep step(s);
  const State start{from, 0};
  states.emplace(start, Node{0.0});
  heap.push({0.0, start});
  std::optional<double> target_cost;
  EdgeIdSet seen;
  std::vector<NeighborRecord> scratch;
  while (!heap.empty()) {
    const Entry top = heap.top();
    heap.pop();
    if (target_cost && top.cost > *target_cost + kCostTolerance) break;
    Node& n = states.at(top.state);
    if (n.settled || top.cost > n.cost) continue;
    n.settled = true;
    if (top.state.node == to) {
      if (!target_cost) target_cost = top.cost;
      continue;  // paths do not pass through the target
    }
    const uint32_t hops_so_far = hop_states ? top.state.hops : 0;
    if (hop_states && hops_so_far >= hop_limit) continue;
    seen.clear();
    auto relax = [&](size_t, const NeighborRecord& r) -> Result<void> {
      if (!VS_TRY(step.visible(r.node_id))) return {};
      const double w = weights ? VS_TRY(weights->cost(r.edge_id, r.weight)) : 1.0;
      const double cost = top.cost + w;
      if (field && max_cost && cost > *max_cost + kCostTolerance) return {};
      if (!field && cost > static_cast<double>(hop_limit)) return {};
      const State st{r.node_id, hop_states ? hops_so_far + 1 : 0};
      auto [it, fresh] = states.try_emplace(st, Node{cost});
      Node& next = it->second;
      if (fresh) {
        next.preds.push_back({top.state, r.edge_id});
        heap.push({cost, st});
      } else if (cost < next.cost - kCostTolerance && !next.settled) {
        next.cost = cost;
        next.preds.assign(1, {top.state, r.edge_id});
        heap.push({cost, st});
      } else if (!(cost > next.cost + kCostTolerance)) {
        next.preds.push_back({top.state, r.edge_id});
      }
      return {};
    };
    VS_TRY(walk_node_edges(*s.g, top.state.node, direction, s.labels, s.epoch, seen, scratch, relax));
  }
  std::vector<ShortestPath> out;
  if (!target_cost) return out;

  // The states on some best path: backwards from the target's best states.
  absl::flat_hash_map<State, std::vector<Link>> succ;  // state -> (next state, edge)
  std::vector<State> stack;
  absl::flat_hash_set<State> useful;
  for (const auto& [st, n] : states) {
    if (st.node == to && n.settled && !(n.cost > *target_cost + kCostTolerance)) {
      if (useful.insert(st).second) stack.push_back(st);
    }
  }
  while (!stack.empty()) {
    const State st = stack.back();
    stack.pop_back();
    for (const Link& l : states.at(st).preds) {
      succ[l.from].push_back({st, l.edge});
      if (useful.insert(l.from).second) stack.push_back(l.from);
    }
  }
  // Each state's successors by edge id, so the enumeration order depends on
  // the graph only, not on the order in which the search met the edges.
  for (auto& [st, list] : succ) {
    std::sort(list.begin(), list.end(), [](const Link& a, const Link& b) { return a.edge < b.edge; });
  }

  // Depth-first from the source with an explicit stack; nodes already on
  // the current path are not entered again (zero-weight cycles).
  struct Frame {
    State state;
    size_t next = 0;
  };
  std::vector<Frame> path_stack{{start, 0}};
  std::vector<EdgeId> edges;
  absl::flat_hash_set<NodeId, IdHash> on_path{from};
  while (!path_stack.empty()) {
    Frame& f = path_stack.back();
    if (f.state.node == to) {
      ShortestPath p;
      for (const Frame& x : path_stack) p.nodes.push_back(x.state.node);
      p.edges = edges;
      p.total_cost = field ? states.at(f.state).cost : static_cast<double>(edges.size());
      out.push_back(std::move(p));
      if (max_paths != 0 && out.size() >= max_paths) break;
      on_path.erase(f.state.node);
      path_stack.pop_back();
      if (!edges.empty()) edges.pop_back();
      continue;
    }
    auto it = succ.find(f.state);
    if (it == succ.end() || f.next >= it->second.size()) {
      on_path.erase(f.state.node);
      path_stack.pop_back();
      if (!edges.empty()) edges.pop_back();
      continue;
    }
    const Link l = it->second[f.next++];
    if (on_path.contains(l.from.node)) continue;
    on_path.insert(l.from.node);
    edges.push_back(l.edge);
    path_stack.push_back({l.from, 0});
  }
  return out;
}

}  // namespace

Result<std::optional<ShortestPath>> find_shortest_path(const ReadView& view, NodeId from,
                                                       NodeId to,
                                                       const ShortestPathOptions& options) {
  Prologue p = VS_TRY(prologue(view, from, to, options));
  if (p.outcome == Prologue::Outcome::NoPath) return std::nullopt;
  if (p.outcome == Prologue::Outcome::SameNode) return ShortestPath{{from}, {}, 0.0};
  if (p.filter.filter.kind == EdgeLabelFilter::Kind::Ids) p.search.labels = std::span<const LabelId>(p.filter.filter.ids);
  const GraphSources g = VS_TRY(GraphSources::open(*view.sources));
  p.search.g = &g;
  if (!options.weight_field) {
    return bidirectional_bfs(p.search, from, to, options.direction, options.max_depth.value_or(UINT32_MAX));
  }
  return bidirectional_dijkstra(
      p.search, from, to,
      WeightedPathRequest{options.direction, *options.weight_field, options.max_depth, options.max_cost});
}

Result<std::vector<ShortestPath>> find_all_shortest_paths(const ReadView& view, NodeId from,
                                                          NodeId to,
                                                          const ShortestPathOptions& options,
                                                          uint64_t max_paths) {
  Prologue p = VS_TRY(prologue(view, from, to, options));
  if (p.outcome == Prologue::Outcome::NoPath) return std::vector<ShortestPath>{};
  if (p.outcome == Prologue::Outcome::SameNode) return std::vector<ShortestPath>{{{from}, {}, 0.0}};
  if (p.filter.filter.kind == EdgeLabelFilter::Kind::Ids) p.search.labels = std::span<const LabelId>(p.filter.filter.ids);
  const GraphSources g = VS_TRY(GraphSources::open(*view.sources));
  p.search.g = &g;
  return all_paths(p.search, from, to, options.direction, options.weight_field, options.max_depth,
                   options.max_cost, max_paths);
}

}  // namespace velstrand::graph
