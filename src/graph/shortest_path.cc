// Shortest paths. find_shortest_path and find_all_shortest_paths resolve
// the label filter, compile the prune cutoffs, check both endpoints and
// hand over to the breadth-first search from both ends or the weighted
// searches (weighted_path.h), or to the all-paths searches (all_paths.h).
// Search state grows with what is reached, never with a caller's limit,
// and paths are rebuilt by loops over parent links.
#include "graph/shortest_path.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "core/prune_cutoff.h"
#include "engine/access/source_list.h"
#include "engine/prune/read_prune.h"
#include "engine/view/label_catalog.h"
#include "graph/all_paths.h"
#include "graph/graph_sources.h"
#include "graph/path_marks.h"
#include "graph/path_search.h"
#include "graph/path_weights.h"
#include "graph/weighted_path.h"
#include "util/id_sort.h"
#include "util/invariant.h"
#include "util/thread_storage.h"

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
// never offered again. A plain segment pass (see walk_frontier_edges)
// decodes its postings straight into the level's judge.
//
// What a breadth-first path search keeps between levels. Each thread keeps
// one set between its searches (a search is never nested in another), so
// the tables do not regrow from nothing on every call.
struct BfsScratch {
  PathMarks marks;
  // Per side, the (node, link) of every node the side reached, in the
  // order reached: a node's parent is always reached before it.
  struct Reached {
    NodeId node;
    ParentLink link;
  };
  std::vector<Reached> forward_links, backward_links;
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
    thread_local ThreadScratch<BfsScratch> slot;
    BfsScratch& kept = slot.get();
    if (kept.busy) {
      owned_ = std::make_unique<BfsScratch>();
      s_ = owned_.get();
    } else {
      s_ = &kept;
      s_->busy = true;
    }
    s_->marks.reset();
    for (std::vector<NodeId>* v : {&s_->forward, &s_->backward, &s_->candidates}) trim(*v);
    trim(s_->forward_links);
    trim(s_->backward_links);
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

// The chain of links from `meeting` back to `endpoint` in one side's
// `reached` list, nearest first. Each node is in the list once and after
// its parent, so one backward scan finds the whole chain.
void follow_links(const std::vector<BfsScratch::Reached>& reached, NodeId endpoint, NodeId meeting,
                  std::vector<ParentLink>& chain) {
  size_t i = reached.size();
  for (NodeId x = meeting; x != endpoint;) {
    do {
      if (i == 0) engine_invariant_failed("missing breadth-first parent link");
      --i;
    } while (reached[i].node != x);
    chain.push_back(reached[i].link);
    x = reached[i].link.node;
  }
}

enum : uint64_t { kForward = 1, kBackward = 2, kRejected = 4 };

// Judges the edges one side's level meets, in the order met: an edge to a
// node neither this level nor this side reached before reaches it (its
// link is appended to the side's list); reaching a node the other side has
// committed joins the halves. Each edge waits in a short queue while the
// mark of its far node is prefetched and is judged kAhead edges later, so
// the mark's cache miss overlaps the decoding of the next postings. Small
// and copied by value into the segment pass, so that its fields stay in
// registers there.
class LevelJudge {
 public:
  // `commit`: whether a node is committed when reached (no prune
  // policies) or only after the level is judged in one batch.
  LevelJudge(PathMarks& marks, std::vector<BfsScratch::Reached>& reached, uint64_t mine, uint64_t now,
             bool commit)
      : marks_(&marks),
        reached_(&reached),
        mine_(mine),
        theirs_(mine ^ (kForward | kBackward)),
        now_(now),
        commit_(commit ? mine : 0) {}

  // True when the halves joined (at this edge or one queued before it).
  [[gnu::always_inline]] bool offer(NodeId expanded, NodeId node, EdgeId edge) {
    marks_->prefetch(node);
    // The slot of this edge holds the one met kAhead edges before it.
    Met& slot = queue_[met_ % kAhead];
    if (met_ >= kAhead && judge(slot)) return true;
    slot = Met{expanded, node, edge};
    ++met_;
    return false;
  }
  // Judges the queued edges; true when the halves joined.
  [[gnu::noinline]] bool finish() {
    for (size_t i = met_ < kAhead ? 0 : met_ - kAhead; i < met_; ++i) {
      if (judge(queue_[i % kAhead])) return true;
    }
    return false;
  }
  // Where the halves joined, once offer or finish said so.
  NodeId meeting() const { return meeting_; }

 private:
  static constexpr size_t kAhead = 8;
  static constexpr unsigned kBits = PathMarks::kFlagBits;
  struct Met {
    NodeId expanded;
    NodeId node;
    EdgeId edge;
  };

  [[gnu::always_inline]] bool judge(const Met& e) {
    PathMark& m = marks_->mark(e.node);
    const uint64_t w = m.word;
    if ((w & (mine_ | kRejected)) != 0 || (w >> kBits) == now_) return false;
    m.word = (now_ << kBits) | (w & PathMarks::kFlagMask) | commit_;
    reached_->push_back({e.node, ParentLink{e.expanded, e.edge}});
    if (commit_ == 0 || (w & theirs_) == 0) return false;
    meeting_ = e.node;
    return true;
  }

  PathMarks* marks_;
  std::vector<BfsScratch::Reached>* reached_;
  uint64_t mine_, theirs_, now_, commit_;
  size_t met_ = 0;  // edges offered
  NodeId meeting_ = 0;
  std::array<Met, kAhead> queue_;
};

// A plain pass of walk_frontier_edges over one segment's `pass` index
// (Outgoing or Incoming) with the judging inlined: the frontier's rows in
// index order, their postings valid at `epoch` and admitted by `labels`.
// Returns whether the halves joined; the judge (by value here, so its
// state lives in registers) is handed back through `judge`.
Result<bool> judge_plain_pass(const AdjacencyPayloads& p, EdgeDirection pass, std::span<const NodeId> frontier,
                              const EdgeLabelIds& labels, const AdjacencyEpoch& epoch, LevelJudge& judge) {
  LevelJudge j = judge;
  const bool incoming = pass == EdgeDirection::Incoming;
  const PayloadBytes index = incoming ? p.in_index : p.out_index;
  const PayloadBytes postings = incoming ? p.in_postings : p.out_postings;
  const AdjacencyIndexRows rows(index);
  bool joined = false;
  // One node's rows from `t` on; returns the row after them.
  auto node_rows = [&](uint64_t t, NodeId node) __attribute__((always_inline)) -> Result<uint64_t> {
    for (; t < rows.count(); ++t) {
      const AdjacencyIndexRow row = VS_TRY(rows.row(t));
      if (row.node != node) break;
      if (!adjacency_label_admitted(labels, row.label)) continue;
      joined = VS_TRY(for_each_valid_adjacency_link(postings, row.posting_offset, row.posting_count, epoch,
                                                    [&](const AdjacencyLink& l) __attribute__((always_inline)) {
                                                      return j.offer(node, l.neighbour, l.edge_id);
                                                    }));
      if (joined) break;
    }
    return t;
  };
  if (rows.count() != 0 && !frontier.empty()) {
    if (VS_TRY(adjacency_prefers_walk(index, frontier))) {
      uint64_t t = 0;
      for (NodeId node : frontier) {
        t = VS_TRY(rows.first_at_least(t, node));
        if (t >= rows.count()) break;
        t = VS_TRY(node_rows(t, node));
        if (joined) break;
      }
    } else {
      const AdjacencyRowDirectory* directory = p.directory(incoming);
      for (NodeId node : frontier) {
        const std::optional<uint64_t> first =
            directory != nullptr ? directory->first_row(node) : VS_TRY(find_adjacency_index_row(index, node));
        if (first) {
          VS_TRY(node_rows(*first, node));
          if (joined) break;
        }
      }
    }
  }
  judge = j;
  return joined;
}

Result<std::optional<ShortestPath>> bidirectional_bfs(const PathSearch& s, NodeId from, NodeId to,
                                                      EdgeDirection direction, uint32_t hop_limit) {
  const BfsScratchLease lease;
  BfsScratch& scratch = *lease;
  // Each mark holds which sides committed the node and the generation of
  // the last level that discovered it (so a level keeps the first
  // discovery of a node).
  PathMarks& marks = scratch.marks;
  marks.mark(from).word |= kForward;
  marks.mark(to).word |= kBackward;
  // A frontier is sorted only when it is expanded: the last one a search
  // builds on the larger side is usually never walked.
  struct Side {
    uint64_t flag;
    EdgeDirection direction;
    std::vector<NodeId>& frontier;
    std::vector<BfsScratch::Reached>& reached;
    uint32_t levels = 0;
    bool sorted = true;
  };
  Side fwd{kForward, direction, scratch.forward, scratch.forward_links};
  Side bwd{kBackward, reversed(direction), scratch.backward, scratch.backward_links};
  fwd.frontier.push_back(from);
  bwd.frontier.push_back(to);
  const bool pruned = !s.cutoffs.empty();
  std::vector<NodeId>& candidates = scratch.candidates;
  uint32_t level = 0;
  auto path_through = [&](NodeId meeting) {
    std::vector<ParentLink> back;
    follow_links(fwd.reached, from, meeting, back);
    ShortestPath path;
    for (size_t i = back.size(); i-- > 0;) {
      path.nodes.push_back(back[i].node);
      path.edges.push_back(back[i].edge);
    }
    path.nodes.push_back(meeting);
    back.clear();
    follow_links(bwd.reached, to, meeting, back);
    for (const ParentLink& l : back) {
      path.nodes.push_back(l.node);
      path.edges.push_back(l.edge);
    }
    path.total_cost = static_cast<double>(path.edges.size());
    return path;
  };
  while (true) {
    if (fwd.frontier.empty() || bwd.frontier.empty()) return std::nullopt;
    if (uint64_t{fwd.levels} + bwd.levels >= hop_limit) return std::nullopt;
    Side& side = fwd.frontier.size() <= bwd.frontier.size() ? fwd : bwd;
    const uint64_t mine = side.flag;
    const uint64_t theirs = mine ^ (kForward | kBackward);
    ++side.levels;
    if (!side.sorted) sort_unique_ids(side.frontier);
    // The nodes this level reaches are the side's links from `first_new` on.
    const size_t first_new = side.reached.size();
    LevelJudge judge(marks, side.reached, mine, marks.generation(++level), !pruned);
    bool joined = VS_TRY(walk_frontier_edges<EdgeFields::IdsOnly>(
        *s.g, side.frontier, side.direction, s.labels, s.epoch, scratch.walk,
        [&](NodeId expanded, const NeighborRecord& r) { return judge.offer(expanded, r.node_id, r.edge_id); },
        [](const NeighborRecord&) { return false; },
        [&](size_t position, EdgeDirection pass, const AdjacencyEpoch& epoch) -> Result<std::optional<bool>> {
          const std::optional<AdjacencyPayloads>& payloads = s.g->segment_payloads(position);
          if (!payloads) return std::nullopt;
          return VS_TRY(judge_plain_pass(*payloads, pass, side.frontier, s.labels, epoch, judge));
        }));
    joined = joined || judge.finish();
    if (joined) return path_through(judge.meeting());
    candidates.clear();
    for (size_t i = first_new; i < side.reached.size(); ++i) candidates.push_back(side.reached[i].node);
    if (pruned) {
      const IdSet live = VS_TRY(live_nodes(s.g->list(), s.cutoffs, candidates));
      std::erase_if(candidates, [&](NodeId n) {
        if (live.contains(n)) return false;
        marks.mark(n).word |= kRejected;
        return true;
      });
      for (NodeId n : candidates) {
        PathMark& m = marks.mark(n);
        m.word |= mine;
        if ((m.word & theirs) != 0) return path_through(n);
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
