// Shortest paths. find_shortest_path resolves the label filter, compiles
// the prune cutoffs, checks both endpoints and hands over to the
// breadth-first search from both ends or to Dijkstra. Search state grows
// with what is reached, never with a caller's limit, and paths are rebuilt
// by loops over parent links.
#include "graph/shortest_path.h"

#include <algorithm>
#include <cmath>
#include <queue>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fmt/format.h>

#include "core/prune_cutoff.h"
#include "engine/prune/read_prune.h"
#include "engine/sources/source_list.h"
#include "engine/view/label_catalog.h"
#include "graph/graph_sources.h"

namespace velstrand::graph {
namespace {

constexpr double kCostTolerance = 1e-10;

struct Search {
  const GraphSources* g = nullptr;
  EdgeLabelIds labels;
  int64_t epoch = 0;
  std::vector<PruneCutoff> cutoffs;
};

// One side of the breadth-first search: every node it committed, with its
// hop count from the side's endpoint and the (parent, edge) that reached it.
struct BfsSide {
  NodeId endpoint = 0;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::vector<NodeId> frontier;
  struct Reached {
    uint32_t hops = 0;
    NodeId parent = 0;
    EdgeId edge = 0;
  };
  absl::flat_hash_map<NodeId, Reached, IdHash> reached;
  uint32_t levels = 0;
};

// Appends the path from `node` back to the side's endpoint (nodes and the
// edges between them, nearest first).
void trace(const BfsSide& side, NodeId node, std::vector<NodeId>& nodes, std::vector<EdgeId>& edges) {
  while (node != side.endpoint) {
    const BfsSide::Reached& r = side.reached.at(node);
    edges.push_back(r.edge);
    nodes.push_back(r.parent);
    node = r.parent;
  }
}

Result<std::optional<ShortestPath>> bidirectional_bfs(const Search& s, NodeId from, NodeId to,
                                                      EdgeDirection direction, uint32_t hop_limit) {
  BfsSide fwd{from, direction, {from}, {}, 0};
  BfsSide bwd{to, reversed(direction), {to}, {}, 0};
  fwd.reached.emplace(from, BfsSide::Reached{});
  bwd.reached.emplace(to, BfsSide::Reached{});
  IdSet rejected;
  EdgeIdSet seen;
  std::vector<NeighborRecord> scratch;
  std::vector<NodeId> candidates;
  absl::flat_hash_map<NodeId, std::pair<NodeId, EdgeId>, IdHash> level_parents;
  while (true) {
    if (fwd.frontier.empty() || bwd.frontier.empty()) return std::nullopt;
    if (uint64_t{fwd.levels} + bwd.levels >= hop_limit) return std::nullopt;
    BfsSide& side = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
    BfsSide& other = &side == &fwd ? bwd : fwd;
    ++side.levels;
    std::sort(side.frontier.begin(), side.frontier.end());
    candidates.clear();
    level_parents.clear();
    for (NodeId expanded : side.frontier) {
      seen.clear();
      VS_TRY(walk_node_edges(
          *s.g, expanded, side.direction, s.labels, s.epoch, seen, scratch,
          [&](size_t, const NeighborRecord& r) -> Result<void> {
            if (level_parents.try_emplace(r.node_id, expanded, r.edge_id).second) candidates.push_back(r.node_id);
            return {};
          },
          [&](const NeighborRecord& r) { return side.reached.contains(r.node_id) || rejected.contains(r.node_id); }));
    }
    if (!s.cutoffs.empty()) {
      const IdSet live = VS_TRY(live_nodes(s.g->list(), s.cutoffs, candidates));
      std::erase_if(candidates, [&](NodeId n) {
        if (live.contains(n)) return false;
        rejected.insert(n);
        return true;
      });
    }
    // The meeting node nearest the other side's endpoint makes the shortest
    // path; among equals the first discovered.
    std::optional<NodeId> meet;
    uint32_t meet_hops = UINT32_MAX;
    for (NodeId n : candidates) {
      const auto& [parent, edge] = level_parents.at(n);
      side.reached.emplace(n, BfsSide::Reached{side.levels, parent, edge});
      auto o = other.reached.find(n);
      if (o != other.reached.end() && o->second.hops < meet_hops) {
        meet = n;
        meet_hops = o->second.hops;
      }
    }
    if (meet) {
      ShortestPath path;
      std::vector<NodeId> back_nodes{*meet};
      std::vector<EdgeId> back_edges;
      trace(fwd, *meet, back_nodes, back_edges);
      path.nodes.assign(back_nodes.rbegin(), back_nodes.rend());
      path.edges.assign(back_edges.rbegin(), back_edges.rend());
      trace(bwd, *meet, path.nodes, path.edges);
      path.total_cost = static_cast<double>(path.edges.size());
      return path;
    }
    side.frontier = std::move(candidates);
    candidates = {};
  }
}

// The cost of walking one edge.
class EdgeWeights {
 public:
  EdgeWeights(const SourceList& sources, const std::string& field) : sources_(sources), field_(field) {}
  Result<double> weight(const NeighborRecord& r) {
    double w = double{r.weight};
    if (field_ != "weight") {
      std::optional<EdgeRecord> edge = VS_TRY(lookup_edge_in_sources(sources_, r.edge_id));
      if (!edge) {
        return Err(EngineError::invalid_operation(fmt::format("edge {} not found during weight extraction", r.edge_id)));
      }
      auto it = edge->props.find(field_);
      if (it == edge->props.end()) {
        return Err(EngineError::invalid_operation(fmt::format("edge {} has no property '{}'", r.edge_id, field_)));
      }
      const PropValue& v = it->second;
      switch (v.tag()) {
        case PropTag::Int:
          w = static_cast<double>(v.as_int());
          break;
        case PropTag::UInt:
          w = static_cast<double>(v.as_uint());
          break;
        case PropTag::Float:
          w = v.as_float();
          break;
        default:
          return Err(EngineError::invalid_operation(
              fmt::format("weight field '{}' is not numeric on edge {}", field_, r.edge_id)));
      }
    }
    if (!std::isfinite(w) || w < 0.0) {
      return Err(EngineError::invalid_operation(
          "invalid edge weight (negative, NaN, or infinite); Dijkstra requires finite non-negative weights"));
    }
    return w;
  }

 private:
  const SourceList& sources_;
  const std::string& field_;
};

struct State {
  NodeId node = 0;
  uint32_t hops = 0;
  bool operator==(const State&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const State& st) {
    return H::combine(std::move(h), st.node, st.hops);
  }
};

// Dijkstra over (node, hops) states; without a hop limit every state of a
// node is its hop count 0, so each node is settled once.
Result<std::optional<ShortestPath>> dijkstra(const Search& s, NodeId from, NodeId to,
                                             EdgeDirection direction, const std::string& field,
                                             std::optional<uint32_t> max_depth,
                                             std::optional<double> max_cost) {
  struct Best {
    double cost;
    State parent;
    EdgeId edge;
    bool settled;
  };
  absl::flat_hash_map<State, Best> best;
  struct Entry {
    double cost;
    State state;
  };
  auto later = [](const Entry& a, const Entry& b) { return a.cost > b.cost; };
  std::priority_queue<Entry, std::vector<Entry>, decltype(later)> heap(later);
  EdgeWeights weights(s.g->list(), field);
  absl::flat_hash_map<NodeId, bool, IdHash> visible;  // prune answers, per node
  const State start{from, 0};
  best.emplace(start, Best{0.0, start, 0, false});
  heap.push({0.0, start});
  EdgeIdSet seen;
  std::vector<NeighborRecord> scratch;
  while (!heap.empty()) {
    const Entry top = heap.top();
    heap.pop();
    Best& b = best.at(top.state);
    if (b.settled || top.cost > b.cost) continue;
    b.settled = true;
    if (top.state.node == to) {
      ShortestPath path;
      State at = top.state;
      path.nodes.push_back(to);
      while (!(at == start)) {
        const Best& link = best.at(at);
        path.edges.push_back(link.edge);
        path.nodes.push_back(link.parent.node);
        at = link.parent;
      }
      std::reverse(path.nodes.begin(), path.nodes.end());
      std::reverse(path.edges.begin(), path.edges.end());
      path.total_cost = top.cost;
      return path;
    }
    if (max_depth && top.state.hops >= *max_depth) continue;
    const uint32_t next_hops = max_depth ? top.state.hops + 1 : 0;
    seen.clear();
    VS_TRY(walk_node_edges(*s.g, top.state.node, direction, s.labels, s.epoch, seen, scratch,
                           [&](size_t, const NeighborRecord& r) -> Result<void> {
                             if (!s.cutoffs.empty()) {
                               auto [it, fresh] = visible.try_emplace(r.node_id, false);
                               if (fresh) {
                                 const NodeId id = r.node_id;
                                 it->second = VS_TRY(live_nodes(s.g->list(), s.cutoffs, {&id, 1})).contains(id);
                               }
                               if (!it->second) return {};
                             }
                             const double w = VS_TRY(weights.weight(r));
                             const double cost = top.cost + w;
                             if (max_cost && cost > *max_cost + kCostTolerance) return {};
                             const State st{r.node_id, next_hops};
                             auto [it, fresh] = best.try_emplace(st, Best{cost, top.state, r.edge_id, false});
                             if (!fresh) {
                               if (it->second.settled || !(cost < it->second.cost - kCostTolerance)) return {};
                               it->second = Best{cost, top.state, r.edge_id, false};
                             }
                             heap.push({cost, st});
                             return {};
                           }));
  }
  return std::nullopt;
}

// What both requests share: the filter, the cutoffs, the endpoint check.
struct Prologue {
  enum class Outcome : uint8_t { NoPath, SameNode, Search };
  Outcome outcome = Outcome::NoPath;
  ResolvedEdgeLabelFilter filter;
  Search search;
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
Result<std::vector<ShortestPath>> all_paths(const Search& s, NodeId from, NodeId to,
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
  absl::flat_hash_map<NodeId, bool, IdHash> visible;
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
    VS_TRY(walk_node_edges(*s.g, top.state.node, direction, s.labels, s.epoch, seen, scratch,
                           [&](size_t, const NeighborRecord& r) -> Result<void> {
                             if (!s.cutoffs.empty()) {
                               auto [it, fresh] = visible.try_emplace(r.node_id, false);
                               if (fresh) {
                                 const NodeId id = r.node_id;
                                 it->second = VS_TRY(live_nodes(s.g->list(), s.cutoffs, {&id, 1})).contains(id);
                               }
                               if (!it->second) return {};
                             }
                             const double w = weights ? VS_TRY(weights->weight(r)) : 1.0;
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
                           }));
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
  return dijkstra(p.search, from, to, options.direction, *options.weight_field, options.max_depth,
                  options.max_cost);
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
