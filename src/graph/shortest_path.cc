// Shortest paths. find_shortest_path and find_all_shortest_paths resolve
// the label filter, compile the prune cutoffs, check both endpoints and
// hand over to the breadth-first search from both ends or the weighted
// searches (weighted_path.h), or to the all-paths searches (all_paths.h).
// Search state grows with what is reached, never with a caller's limit,
// and paths are rebuilt by loops over parent links.
#include "graph/shortest_path.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/prune_cutoff.h"
#include "engine/prune/read_prune.h"
#include "engine/sources/source_list.h"
#include "engine/view/label_catalog.h"
#include "graph/all_paths.h"
#include "graph/graph_sources.h"
#include "graph/path_marks.h"
#include "graph/path_search.h"
#include "graph/path_weights.h"
#include "graph/weighted_path.h"
#include "util/id_sort.h"
#include "util/invariant.h"

namespace velstrand::graph {
namespace {

// Breadth-first search from both ends, one whole level at a time on the
// side with the smaller frontier (equal sizes: the source's side). Each
// level walks the sorted frontier source by source; the first node the
// walk meets that the other side has committed joins the two halves.
// Without prune policies a node is committed the moment the walk first
// meets it (later edges to it within the level then pass it by, as they
// would by a node of this level). Under prune policies the whole level is
// walked and its new nodes are judged in one batch first; those hidden are
// never offered again.
// What a breadth-first path search keeps between levels. Each thread keeps
// one set between its searches (a search is never nested in another), so
// the tables do not regrow from nothing on every call.
struct BfsScratch {
  PathMarks marks;
  // A side's links to nodes the other side reached first.
  struct Crossing {
    NodeId node;
    bool forward;
    ParentLink link;
  };
  std::vector<Crossing> crossings;
  std::vector<NodeId> forward, backward, candidates;
  FrontierScratch walk;
  bool busy = false;
};

// The calling thread's BfsScratch, emptied, or a fresh one if the thread's
// is in use. Vectors a search grew past PathMarks::kKeptSlots entries are
// given back rather than kept.
class BfsScratchLease {
 public:
  BfsScratchLease() {
    thread_local BfsScratch kept;
    if (kept.busy) {
      owned_ = std::make_unique<BfsScratch>();
      s_ = owned_.get();
    } else {
      s_ = &kept;
      s_->busy = true;
    }
    s_->marks.reset();
    for (std::vector<NodeId>* v : {&s_->forward, &s_->backward, &s_->candidates}) trim(*v);
    trim(s_->crossings);
  }
  ~BfsScratchLease() {
    if (!owned_) s_->busy = false;
  }
  BfsScratchLease(const BfsScratchLease&) = delete;
  BfsScratchLease& operator=(const BfsScratchLease&) = delete;
  BfsScratch& operator*() const { return *s_; }

 private:
  template <typename T>
  static void trim(std::vector<T>& v) {
    if (v.capacity() > PathMarks::kKeptSlots) std::vector<T>().swap(v);
    v.clear();
  }
  BfsScratch* s_ = nullptr;
  std::unique_ptr<BfsScratch> owned_;
};

Result<std::optional<ShortestPath>> bidirectional_bfs(const PathSearch& s, NodeId from, NodeId to,
                                                      EdgeDirection direction, uint32_t hop_limit) {
  // kLinkForward / kLinkBackward: which side owns the mark's link.
  enum : uint32_t { kForward = 1, kBackward = 2, kRejected = 4, kLinkForward = 8, kLinkBackward = 16 };
  const BfsScratchLease lease;
  BfsScratch& scratch = *lease;
  // Each mark holds which sides committed the node, the last level that
  // discovered it (so a level keeps the first discovery of a node) and the
  // link of the first side that reached it. A side reaching a node the
  // other side reached first (where the halves meet) keeps its link in
  // `crossings`; under prune policies a level may make several.
  PathMarks& marks = scratch.marks;
  std::vector<BfsScratch::Crossing>& crossings = scratch.crossings;
  auto link_of = [&](NodeId x, bool forward) -> ParentLink {
    const PathMark* m = marks.find(x);
    if (m != nullptr && (m->flags & (forward ? kLinkForward : kLinkBackward)) != 0) {
      return ParentLink{m->parent, m->edge};
    }
    for (const BfsScratch::Crossing& c : crossings) {
      if (c.node == x && c.forward == forward) return c.link;
    }
    engine_invariant_failed("missing breadth-first parent link");
  };
  marks.mark(from).flags |= kForward;
  marks.mark(to).flags |= kBackward;
  // A frontier is sorted only when it is expanded: the last one a search
  // builds on the larger side is usually never walked.
  struct Side {
    uint32_t flag;
    EdgeDirection direction;
    std::vector<NodeId>& frontier;
    uint32_t levels = 0;
    bool sorted = true;
  };
  Side fwd{kForward, direction, scratch.forward};
  Side bwd{kBackward, reversed(direction), scratch.backward};
  fwd.frontier.push_back(from);
  bwd.frontier.push_back(to);
  const bool pruned = !s.cutoffs.empty();
  std::vector<NodeId>& candidates = scratch.candidates;
  uint32_t level = 0;
  auto path_through = [&](NodeId meeting) {
    return assemble_path(
        [&](NodeId x) -> std::optional<ParentLink> {
          if (x == from) return std::nullopt;
          return link_of(x, true);
        },
        [&](NodeId x) -> std::optional<ParentLink> {
          if (x == to) return std::nullopt;
          return link_of(x, false);
        },
        meeting);
  };
  while (true) {
    if (fwd.frontier.empty() || bwd.frontier.empty()) return std::nullopt;
    if (uint64_t{fwd.levels} + bwd.levels >= hop_limit) return std::nullopt;
    Side& side = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
    const bool forward = &side == &fwd;
    const uint32_t mine = side.flag;
    const uint32_t theirs = mine ^ (kForward | kBackward);
    const uint32_t my_link = forward ? kLinkForward : kLinkBackward;
    ++side.levels;
    ++level;
    if (!side.sorted) sort_unique_ids(side.frontier);
    candidates.clear();
    std::optional<NodeId> meeting;
    VS_TRY(walk_frontier_edges<EdgeFields::IdsOnly>(
        *s.g, side.frontier, side.direction, s.labels, s.epoch, scratch.walk,
        [&](NodeId expanded, const NeighborRecord& r) __attribute__((always_inline)) {
          PathMark& m = marks.mark(r.node_id);
          if ((m.flags & (mine | kRejected)) != 0 || m.level == level) return false;
          m.level = level;
          if ((m.flags & (kLinkForward | kLinkBackward)) == 0) [[likely]] {
            m.flags |= my_link;
            m.parent = expanded;
            m.edge = r.edge_id;
          } else {
            crossings.push_back({r.node_id, forward, ParentLink{expanded, r.edge_id}});
          }
          candidates.push_back(r.node_id);
          if (pruned) return false;
          m.flags |= mine;
          if ((m.flags & theirs) == 0) return false;
          meeting = r.node_id;
          return true;
        },
        [](const NeighborRecord&) { return false; }));
    if (meeting) return path_through(*meeting);
    if (pruned) {
      const IdSet live = VS_TRY(live_nodes(s.g->list(), s.cutoffs, candidates));
      std::erase_if(candidates, [&](NodeId n) {
        if (live.contains(n)) return false;
        marks.mark(n).flags |= kRejected;
        return true;
      });
      for (NodeId n : candidates) {
        PathMark& m = marks.mark(n);
        m.flags |= mine;
        if ((m.flags & theirs) != 0) return path_through(n);
      }
    }
    side.frontier.swap(candidates);
    side.sorted = false;
  }
}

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
  if (!options.weight_field) {
    return all_shortest_paths_unweighted(p.search, from, to, options.direction, options.max_depth, max_paths);
  }
  return all_shortest_paths_weighted(
      p.search, from, to,
      WeightedPathRequest{options.direction, *options.weight_field, options.max_depth, options.max_cost},
      max_paths);
}

}  // namespace velstrand::graph
