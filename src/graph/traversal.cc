// The traversal: checks, start node, then one pass per depth: expand the
// sorted frontier, keep each new node's smallest (expanded node, edge)
// pair, check the discoveries' metadata when prune cutoffs or an emit
// filter need it, and emit past the cursor until the page is full.
#include "graph/traversal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <span>

#include "core/prune_cutoff.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_batch.h"
#include "engine/prune/read_prune.h"
#include "engine/view/label_catalog.h"
#include "graph/graph_sources.h"
#include "graph/met_table.h"
#include "graph/parallel_walk.h"
#include "util/id_sort.h"
#include "util/parallel.h"
#include "util/thread_storage.h"

namespace velstrand::graph {
namespace {

class PageBuilder {
 public:
  explicit PageBuilder(const TraversalOptions& o) : o_(o) {
    if (o.limit) page_.items.reserve(std::min<uint64_t>(*o.limit, 64));
  }
  // Room for `more` hits past those held, within the page's limit.
  void expect(size_t more) {
    const size_t room = o_.limit ? static_cast<size_t>(std::min<uint64_t>(*o_.limit, SIZE_MAX)) : SIZE_MAX;
    const size_t held = page_.items.size();
    if (held < room) page_.items.reserve(held + std::min(more, room - held));
  }
  // False when the page is full: the cursor then names the last hit.
  bool add(NodeId node, uint32_t depth, std::optional<EdgeId> via) {
    if (o_.cursor) {
      if (depth < o_.cursor->depth) return true;
      if (depth == o_.cursor->depth && node <= o_.cursor->last_node_id) return true;
    }
    if (o_.limit && page_.items.size() >= *o_.limit) {
      const TraversalHit& last = page_.items.back();
      page_.next_cursor = TraversalCursor{last.depth, last.node_id};
      return false;
    }
    page_.items.push_back(TraversalHit{node, depth, via, score(depth)});
    return true;
  }
  // Whether `n` hits of a depth past those on the page are all taken: no
  // cursor to skip to and room for them all.
  bool takes_all(size_t n) const {
    return !o_.cursor && (!o_.limit || (page_.items.size() <= *o_.limit && n <= *o_.limit - page_.items.size()));
  }
  // `n` more hits, for the caller to fill (after takes_all(n)).
  std::span<TraversalHit> append(size_t n) {
    const size_t held = page_.items.size();
    page_.items.resize(held + n);
    return std::span<TraversalHit>(page_.items).subspan(held);
  }
  std::optional<double> score(uint32_t depth) const {
    if (!o_.decay_lambda) return std::nullopt;
    return std::exp(-*o_.decay_lambda * static_cast<double>(depth));
  }
  TraversalPage take() { return std::move(page_); }

 private:
  const TraversalOptions& o_;
  TraversalPage page_;
};

// The span of node ids the segments' adjacency indexes hold, as (first,
// count): every edge of a segment has both ends in it, the source in the
// outgoing index and the target in the incoming one. (0, 0) without
// segment edges.
Result<std::pair<NodeId, uint64_t>> segment_node_span(const GraphSources& g) {
  NodeId lo = UINT64_MAX;
  NodeId hi = 0;
  for (size_t p = g.memtable_count(); p < g.size(); ++p) {
    const std::optional<AdjacencyPayloads>& payloads = g.segment_payloads(p);
    if (!payloads) continue;
    for (const PayloadBytes index : {payloads->out_index, payloads->in_index}) {
      const uint64_t rows = leading_count(index);
      if (rows == 0) continue;
      lo = std::min(lo, VS_TRY(read_adjacency_index_row(index, 0)).node);
      hi = std::max(hi, VS_TRY(read_adjacency_index_row(index, rows - 1)).node);
    }
  }
  if (lo > hi || hi - lo == UINT64_MAX) return std::pair<NodeId, uint64_t>{0, 0};
  return std::pair<NodeId, uint64_t>{lo, hi - lo + 1};
}

// One level's edges to nodes not met before, as (node, expanded, edge):
// the frontier is cut into pieces walked on the CPU pool, each against the
// table of earlier levels (only read while they run), and the pieces'
// edges are then entered into the table in piece order. The smallest pair
// of each node wins whatever order the edges came in.
class LevelWalk {
 public:
  LevelWalk(const GraphSources& g, const TraversalOptions& o, const EdgeLabelIds& labels, int64_t epoch,
            NodeId span_first, uint64_t span_count, MetTable& met)
      : g_(g), o_(o), labels_(labels), epoch_(epoch), span_first_(span_first), span_count_(span_count), met_(met) {}

  // The nodes first met at `depth` from `frontier`, sorted, entered into
  // the table.
  Result<void> expand(uint32_t depth, const std::vector<NodeId>& frontier, std::vector<NodeId>& found) {
    found.clear();
    const size_t pieces = VS_TRY(walk(frontier));
    size_t edges_met = 0;
    for (size_t c = 0; c < pieces; ++c) edges_met += reached_[c].size();
    if (met_.dense() && pieces > 1 && edges_met >= kPoolEnter) {
      enter_grouped(depth, pieces, found);
    } else {
      for (size_t c = 0; c < pieces; ++c) {
        for (const Reach& r : reached_[c]) {
          if (met_.enter(r.node, depth, r.expanded, r.edge)) found.push_back(r.node);
        }
      }
      sort_unique_ids(found);
    }
    return {};
  }

 private:
  struct Reach {
    NodeId node;
    NodeId expanded;
    EdgeId edge;
  };
  // A level with many edges is entered on the pool: its edges are grouped
  // by which of kBuckets equal ranges of the table's arrays their node
  // falls in (ids outside the arrays in one more group), keeping piece
  // order within a group, and each group is entered by one task, which
  // writes only its own range and sorts the nodes it met; the groups in
  // order are then the level's sorted discoveries.
  static constexpr size_t kBuckets = 64;
  static constexpr size_t kPoolEnter = 16384;  // edges of a level, at least
  static constexpr size_t kPoolFrontier = 32;  // nodes of a frontier walked on the pool, at least
  static constexpr double kPoolEdges = 8192;   // and the edges it is expected to look at, at least

  size_t group_of(NodeId id) const {
    const uint64_t at = id - span_first_;
    return at < span_count_ ? static_cast<size_t>(at * kBuckets / span_count_) : kBuckets;
  }

  // Walks the frontier's edges into reached_; returns the number of pieces.
  Result<size_t> walk(const std::vector<NodeId>& frontier) {
    // Small pieces balance a graph whose few hubs hold most edges, and
    // spread a frontier of a few dozen nodes over the pool too; a smaller
    // one, or one whose nodes the last level says hold fewer edges than a
    // few thousand (every level of a short walk in a graph like a package
    // graph), is walked here: waking the pool and waiting for it costs
    // more than such a level.
    const double expected_edges =
        static_cast<double>(last_looked_) / static_cast<double>(last_frontier_) * static_cast<double>(frontier.size());
    const bool alone = frontier.size() < kPoolFrontier || expected_edges < kPoolEdges;
    const size_t piece = alone ? frontier.size() : std::clamp<size_t>(frontier.size() / 64, 16, 256);
    const size_t pieces = (frontier.size() + piece - 1) / piece;
    reached_.resize(std::max(reached_.size(), pieces));
    errors_.assign(pieces, std::nullopt);
    looked_.assign(pieces, 0);
    auto walk_piece = [&](size_t c) {
      std::vector<Reach>& out = reached_[c];
      out.clear();
      size_t seen = 0;  // stored once: neighbouring pieces' counts share a cache line
      thread_local ThreadScratch<FrontierScratch> kept_scratch;
      FrontierScratch& scratch = kept_scratch.get();
      const std::span<const NodeId> part =
          std::span<const NodeId>(frontier).subspan(c * piece, std::min(piece, frontier.size() - c * piece));
      Result<bool> r = walk_frontier_edges<EdgeFields::IdsOnly>(
          g_, part, o_.direction, labels_, epoch_, scratch,
          [&](NodeId expanded, const NeighborRecord& e) {
            out.push_back(Reach{e.node_id, expanded, e.edge_id});
            return false;
          },
          [&](const NeighborRecord& e) {
            ++seen;
            return met_.contains(e.node_id);
          });
      looked_[c] = seen;
      if (!r) errors_[c] = std::move(r.error());
    };
    VS_TRY(run_chunks(pieces, errors_, walk_piece));
    last_looked_ = 0;
    for (size_t n : looked_) last_looked_ += n;
    last_frontier_ = frontier.size();
    return pieces;
  }

  void enter_grouped(uint32_t depth, size_t pieces, std::vector<NodeId>& found) {
    constexpr size_t kGroups = kBuckets + 1;
    slots_.assign(pieces * kGroups, 0);
    par::for_each_index(0, pieces, [&](size_t c) {
      size_t* count = slots_.data() + c * kGroups;
      for (const Reach& r : reached_[c]) ++count[group_of(r.node)];
    });
    group_found_.resize(kGroups);
    std::array<size_t, kGroups + 1> group_start;
    size_t at = 0;
    for (size_t b = 0; b < kGroups; ++b) {
      group_start[b] = at;
      for (size_t c = 0; c < pieces; ++c) {
        const size_t n = slots_[c * kGroups + b];
        slots_[c * kGroups + b] = at;
        at += n;
      }
    }
    group_start[kGroups] = at;
    grouped_.resize(at);
    par::for_each_index(0, pieces, [&](size_t c) {
      size_t* slot = slots_.data() + c * kGroups;
      for (const Reach& r : reached_[c]) grouped_[slot[group_of(r.node)]++] = r;
    });
    // Ids outside the arrays live in the table's map, which only the last
    // group's task touches.
    par::for_each_index(0, kGroups, [&](size_t b) {
      std::vector<NodeId>& mine = group_found_[b];
      mine.clear();
      for (size_t i = group_start[b]; i < group_start[b + 1]; ++i) {
        const Reach& r = grouped_[i];
        if (met_.enter(r.node, depth, r.expanded, r.edge)) mine.push_back(r.node);
      }
      std::sort(mine.begin(), mine.end());
    });
    for (const std::vector<NodeId>& mine : group_found_) found.insert(found.end(), mine.begin(), mine.end());
    // Ids outside the arrays may lie on either side of them.
    if (!group_found_[kBuckets].empty()) sort_unique_ids(found);
  }

  const GraphSources& g_;
  const TraversalOptions& o_;
  const EdgeLabelIds& labels_;
  const int64_t epoch_;
  const NodeId span_first_;
  const uint64_t span_count_;
  MetTable& met_;
  std::vector<std::vector<Reach>> reached_;
  std::vector<std::optional<EngineError>> errors_;
  std::vector<size_t> looked_;  // per piece: the edges its walk looked at
  size_t last_looked_ = 0;      // the edges the last level looked at, from
  size_t last_frontier_ = 1;    // a frontier of this many nodes
  std::vector<Reach> grouped_;
  std::vector<size_t> slots_;                     // per piece, per group: where its next edge goes
  std::vector<std::vector<NodeId>> group_found_;  // kBuckets + 1 of them, once a level needs them
};

// Emits one level's hits; false when the page filled up.
bool emit_level(PageBuilder& page, uint32_t depth, const std::vector<NodeId>& emits, const MetTable& met) {
  if (!page.takes_all(emits.size())) {
    page.expect(emits.size());
    for (NodeId n : emits) {
      if (!page.add(n, depth, met.via_edge(n))) return false;
    }
    return true;
  }
  const std::span<TraversalHit> hits = page.append(emits.size());
  const std::optional<double> score = page.score(depth);
  auto fill = [&](size_t first, size_t end) {
    for (size_t i = first; i < end; ++i) hits[i] = TraversalHit{emits[i], depth, met.via_edge(emits[i]), score};
  };
  constexpr size_t kFillPiece = 16384;
  if (emits.size() > kFillPiece) {
    par::for_each_index(0, (emits.size() + kFillPiece - 1) / kFillPiece, [&](size_t c) {
      fill(c * kFillPiece, std::min(emits.size(), (c + 1) * kFillPiece));
    });
  } else {
    fill(0, emits.size());
  }
  return true;
}

}  // namespace

Result<TraversalPage> run_traverse(const ReadView& view, NodeId start, uint32_t max_depth,
                                   const TraversalOptions& o) {
  if (max_depth < o.min_depth) return Err(EngineError::invalid_operation("min_depth must be <= max_depth"));
  if (o.decay_lambda && (!std::isfinite(*o.decay_lambda) || *o.decay_lambda < 0.0)) {
    return Err(EngineError::invalid_operation("decay_lambda must be finite and non-negative"));
  }
  std::optional<std::span<const std::string>> names;
  if (o.edge_labels) names = std::span<const std::string>(*o.edge_labels);
  const ResolvedEdgeLabelFilter edge_filter = VS_TRY(resolve_edge_label_filter(*view.labels, names));
  return traverse_breadth_first(view, start, max_depth, o, edge_filter.filter);
}

Result<TraversalPage> traverse_breadth_first(const ReadView& view, NodeId start, uint32_t max_depth,
                                             const TraversalOptions& o, const EdgeLabelFilter& edges) {
  const ResolvedNodeLabelFilter emit = VS_TRY(resolve_node_label_filter(*view.labels, o.emit_filter));
  if (emit.kind == ResolvedNodeLabelFilter::Kind::MatchNothing) return TraversalPage{};
  if (o.limit && *o.limit == 0) return TraversalPage{};

  const SourceList& sources = *view.sources;
  const int64_t epoch = read_epoch(o.at_epoch);
  std::vector<PruneCutoff> cutoffs;
  if (has_prune_policies(sources)) cutoffs = compile_prune_cutoffs(*prune_policies(sources), prune_now_millis());
  const bool check_meta = !cutoffs.empty() || emit.kind == ResolvedNodeLabelFilter::Kind::Labels;

  std::optional<NodeRecord> start_record = VS_TRY(lookup_node_in_sources(sources, sources.snapshot_seq, start));
  if (!start_record) return TraversalPage{};
  if (!cutoffs.empty() && matches_prune_cutoffs(cutoffs, start_record->labels, start_record->updated_at,
                                                start_record->weight)) {
    return TraversalPage{};
  }
  PageBuilder page(o);
  if (o.min_depth == 0 && label_filter_matches(emit, start_record->labels)) {
    page.add(start, 0, std::nullopt);
  }
  if (edges.kind == EdgeLabelFilter::Kind::NoneMatch || max_depth == 0) return page.take();
  const EdgeLabelIds labels = edges.kind == EdgeLabelFilter::Kind::All
                                  ? EdgeLabelIds{}
                                  : EdgeLabelIds{std::span<const LabelId>(edges.ids)};

  // A walk of a few levels would spend a good share of its time opening.
  std::optional<GraphSources> owned;
  const GraphSources& g = *VS_TRY(GraphSources::open_reused(view.sources, owned));
  // Nodes that were pruned or not live stay in it and so are never met
  // again.
  const auto [span_first, span_count] = VS_TRY(segment_node_span(g));
  MetTable met(span_first, span_count);
  met.enter(start, 0, 0, 0);
  LevelWalk walk(g, o, labels, epoch, span_first, span_count, met);
  std::vector<NodeId> frontier{start};
  std::vector<NodeId> found;
  // The frontier stays sorted and distinct: it is the start, then the
  // sorted discoveries of a depth.
  for (uint32_t depth = 1;; ++depth) {
    VS_TRY(walk.expand(depth, frontier, found));
    std::vector<NodeId> next;
    std::vector<NodeId> emit_list;
    const bool checked = check_meta && !found.empty();
    if (checked) {
      const std::vector<NodeMetadataEntry> meta = VS_TRY(get_node_metadata_batch(sources, found));
      for (size_t i = 0; i < found.size(); ++i) {
        if (meta[i].state != NodeMetadataState::Live) continue;
        if (!cutoffs.empty() &&
            matches_prune_cutoffs(cutoffs, meta[i].labels, meta[i].updated_at, meta[i].weight)) {
          continue;
        }
        next.push_back(found[i]);
        if (label_filter_matches(emit, meta[i].labels)) emit_list.push_back(found[i]);
      }
    }
    if (depth >= o.min_depth && !emit_level(page, depth, checked ? emit_list : found, met)) return page.take();
    if (checked) {
      frontier = std::move(next);
    } else {
      std::swap(frontier, found);
    }
    if (depth >= max_depth || frontier.empty()) break;
  }
  return page.take();
}

}  // namespace velstrand::graph
