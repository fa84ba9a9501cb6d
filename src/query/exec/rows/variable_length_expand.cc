// expand_variable_length_path in its order: the far endpoint's binding,
// the one-node start, then per depth: emission (ends matched against the
// far endpoint, counted per first node), the end checks, the distinct
// frontier nodes, the hop's verified edges, the adjacency of the frontier
// nodes, the extension of every path by every edge it does not hold yet,
// and the next frontier in its order.
#include "query/exec/rows/variable_length_expand.h"

#include <algorithm>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "engine/access/edge_candidates.h"
#include "graph/graph_sources.h"
#include "query/exec/ids/edge_delegated.h"
#include "query/exec/rows/graph_row_edge_read.h"
#include "query/exec/rows/graph_row_edge_step.h"
#include "query/exec/ids/graph_row_node_verify.h"
#include "util/id_sort.h"
#include "util/saturating.h"

namespace velstrand::query {
namespace {

// The partial paths of one depth, each of `depth` edges, flat: path i is
// its depth + 1 node ids, then its edge ids, at [i * stride, (i + 1) *
// stride). Paths compare as their numbers do: node ids, then edge ids.
struct Frontier {
  uint64_t depth = 0;
  std::vector<uint64_t> ids;

  size_t stride() const { return static_cast<size_t>(2 * depth + 1); }
  size_t size() const { return ids.size() / stride(); }
  const uint64_t* path(size_t i) const { return ids.data() + i * stride(); }
  NodeId end(size_t i) const { return path(i)[depth]; }
  bool holds_edge(size_t i, EdgeId edge) const {
    const uint64_t* edges = path(i) + depth + 1;
    return std::find(edges, edges + depth, edge) != edges + depth;
  }
  // Path i as ids from the start, or reversed.
  ExpandedPath expanded(size_t i, bool reversed) const {
    const uint64_t* p = path(i);
    ExpandedPath e{std::vector<NodeId>(p, p + depth + 1), std::vector<EdgeId>(p + depth + 1, p + stride())};
    if (reversed) {
      std::reverse(e.node_ids.begin(), e.node_ids.end());
      std::reverse(e.edge_ids.begin(), e.edge_ids.end());
    }
    return e;
  }
  // Appends path i extended by `edge` to `neighbour` to `next` (one depth
  // more).
  void extend(size_t i, NodeId neighbour, EdgeId edge, Frontier& next) const {
    const uint64_t* p = path(i);
    next.ids.insert(next.ids.end(), p, p + depth + 1);
    next.ids.push_back(neighbour);
    next.ids.insert(next.ids.end(), p + depth + 1, p + stride());
    next.ids.push_back(edge);
  }
  // Puts the paths in ascending order.
  void sort() {
    const size_t n = size();
    const size_t w = stride();
    const auto less = [&](size_t a, size_t b) {
      return std::lexicographical_compare(ids.begin() + a * w, ids.begin() + (a + 1) * w, ids.begin() + b * w,
                                          ids.begin() + (b + 1) * w);
    };
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = i;
    if (std::is_sorted(order.begin(), order.end(), less)) return;
    std::sort(order.begin(), order.end(), less);
    std::vector<uint64_t> sorted;
    sorted.reserve(ids.size());
    for (size_t i : order) sorted.insert(sorted.end(), ids.begin() + i * w, ids.begin() + (i + 1) * w);
    ids = std::move(sorted);
  }
};

bool expanded_path_less(const ExpandedPath& a, const ExpandedPath& b) {
  if (a.edge_ids.size() != b.edge_ids.size()) return a.edge_ids.size() < b.edge_ids.size();
  if (a.node_ids != b.node_ids) return a.node_ids < b.node_ids;
  return a.edge_ids < b.edge_ids;
}

EdgeDirection mirrored_direction(EdgeDirection d) {
  switch (d) {
    case EdgeDirection::Outgoing: return EdgeDirection::Incoming;
    case EdgeDirection::Incoming: return EdgeDirection::Outgoing;
    case EdgeDirection::Both: return EdgeDirection::Both;
  }
  return d;
}

// The verified edges at the frontier nodes for one hop. `endpoints_verified`
// tells whether the read kept only edges whose endpoints are visible.
Result<std::vector<EdgeCandidate>> read_hop_edges(const GraphRowRunContext& cx, StepSourceStats* stats,
                                                  const VariableLengthPathRuntime& piece, EdgeDirection hop,
                                                  const std::vector<NodeId>& nodes,
                                                  const std::optional<GraphRowCapContext>& ctx, bool& endpoints_verified) {
  endpoints_verified = false;
  const SourceList& sources = *cx.view->sources;
  const GraphRowOptions& o = cx.query->options;
  uint64_t& frontier_peak = cx.counters->frontier_peak;
  if (!piece.edge_ids.empty()) {
    std::vector<EdgeId> ids = piece.edge_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    VS_TRY(check_frontier_cap(frontier_peak, ids.size(), o.max_frontier, ctx));
    endpoints_verified = true;
    return verify_graph_row_edges(sources, ids, piece.label_ids, piece.filter, cx.at_epoch, cx.cutoffs);
  }
  const std::vector<NodeId> none;
  const std::vector<NodeId>& out_ids = hop == EdgeDirection::Outgoing ? nodes : none;
  const std::vector<NodeId>& in_ids = hop == EdgeDirection::Incoming ? nodes : none;
  const std::vector<NodeId>& both_ids = hop == EdgeDirection::Both ? nodes : none;
  const bool adjacency = cx.forced_edge_source ? *cx.forced_edge_source == EdgeCandidateSourceKind::EndpointAdjacency
                                     : piece.filter.kind == FilterKind::AlwaysTrue;
  if (adjacency) {
    endpoints_verified = true;
    return read_verified_endpoint_adjacency(sources, out_ids, in_ids, both_ids, piece.label_ids, piece.filter,
                                            cx.at_epoch, cx.cutoffs, o.max_frontier, frontier_peak, ctx,
                                            cx.visibility);
  }
  const ResolvedEdgePattern step = variable_length_hop_step(piece, hop);
  DelegatedEdgeQueryRead read = VS_TRY(run_endpoint_anchored_edge_queries(
      *cx.view, o.max_frontier, o.allow_full_scan, step, out_ids, in_ids, both_ids, cx.at_epoch, cx.cutoffs,
      frontier_peak, stats != nullptr, ctx));
  for (IndexHealthReport& r : read.followups) cx.index_followups->push_back(std::move(r));
  if (stats != nullptr) {
    const DelegatedEdgeDescription& told = read.description;
    stats->queries = saturating_add(stats->queries, told.queries);
    stats->verified_step_edges = saturating_add(stats->verified_step_edges, read.run.size());
    stats->planned_modes.insert(told.planned_modes.begin(), told.planned_modes.end());
    stats->planned_warnings.insert(told.planned_warnings.begin(), told.planned_warnings.end());
  }
  return std::move(read.run);
}

}  // namespace

Result<std::optional<NodeId>> variable_length_endpoint(const GraphBindingRow& row, SlotRef slot) {
  if (slot.kind != GraphBindingKind::Node) return Err(slot_kind_error(slot.kind, GraphBindingKind::Node));
  if (slot.index >= row.node_slots.size()) return Err(slot_out_of_bounds_error("node", slot.index));
  if (row.node_slots.state(slot.index) != SlotState::Bound) return std::optional<NodeId>();
  return std::optional<NodeId>(row.node_slots.id(slot.index));
}

std::optional<GraphRowCapContext> variable_length_cap_context(const VariableLengthPathRuntime& piece) {
  // A node pattern of its own is read as a path of no hops; the statement
  // names no such piece, so its caps carry none.
  const bool lone_node = piece.max_hops == 0 && piece.from_alias == piece.to_alias && !piece.path_alias &&
                         !piece.edge_alias;
  if (lone_node) return std::nullopt;
  return GraphRowCapContext{variable_length_path_label(piece.path_alias, piece.edge_alias, piece.piece_index),
                            piece.piece_index};
}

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

namespace {

using HopAdjacency = absl::flat_hash_map<NodeId, std::vector<std::pair<NodeId, EdgeId>>>;

// What one expansion from one start holds fixed across its depths.
struct Expansion {
  const GraphRowOptions& o;
  const VariableLengthPathRuntime& piece;
  const std::optional<GraphRowCapContext>& ctx;
  const ResolvedNodePattern& far_pattern;
  const SourceList& sources;
  VariableLengthStart start;
  std::optional<NodeId> target;
  PathsPerStart& paths_per_start;
  // Counting: the number of paths; listing (null): `result`.
  uint64_t* counted;
  std::vector<ExpandedPath>& result;
  // The far pattern asks for nothing beyond the node itself.
  bool far_unconstrained;
};

// The frontier's ends matched against the far endpoint, in frontier order,
// each counted against its first node (as the piece is oriented) and
// emitted; `all_accepted` when the hop verified every end already.
Result<void> emit_frontier_ends(const Expansion& x, const Frontier& frontier, bool all_accepted) {
  std::vector<size_t> candidates;
  std::vector<NodeId> ends;
  for (size_t i = 0; i < frontier.size(); ++i) {
    if (x.target && frontier.end(i) != *x.target) continue;
    candidates.push_back(i);
    ends.push_back(frontier.end(i));
  }
  if (candidates.empty()) return {};
  absl::flat_hash_set<NodeId> accepted;
  if (!all_accepted) accepted = VS_TRY(verify_endpoint_node_candidates(x.sources, x.far_pattern, std::move(ends)));
  for (size_t i : candidates) {
    if (!all_accepted && !accepted.contains(frontier.end(i))) continue;
    uint64_t& n = x.paths_per_start[x.start.reversed ? frontier.end(i) : x.start.node];
    if (n >= x.o.max_paths_per_start) {
      return Err(graph_row_cap_exceeded_error("max_paths_per_start", x.o.max_paths_per_start, x.ctx));
    }
    ++n;
    if (x.counted != nullptr) {
      ++*x.counted;
    } else {
      x.result.push_back(frontier.expanded(i, x.start.reversed));
    }
  }
  return {};
}

// The frontier's distinct end nodes, ascending.
std::vector<NodeId> frontier_nodes(const Frontier& frontier) {
  std::vector<NodeId> nodes;
  nodes.reserve(frontier.size());
  for (size_t i = 0; i < frontier.size(); ++i) nodes.push_back(frontier.end(i));
  std::sort(nodes.begin(), nodes.end());
  nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
  return nodes;
}

// (neighbour, edge) lists of the frontier nodes over the hop's edges, each
// by (neighbour, edge) when `ordered` (a count needs no order).
HopAdjacency hop_adjacency(const std::vector<NodeId>& nodes, const std::vector<EdgeCandidate>& edges,
                           EdgeDirection hop, bool ordered) {
  HopAdjacency adjacency;
  for (NodeId n : nodes) adjacency[n];
  const auto add = [&](NodeId at, NodeId neighbour, EdgeId edge) {
    auto it = adjacency.find(at);
    if (it != adjacency.end()) it->second.emplace_back(neighbour, edge);
  };
  for (const EdgeCandidate& e : edges) {
    switch (hop) {
      case EdgeDirection::Outgoing: add(e.from_id, e.to_id, e.id); break;
      case EdgeDirection::Incoming: add(e.to_id, e.from_id, e.id); break;
      case EdgeDirection::Both:
        add(e.from_id, e.to_id, e.id);
        if (e.to_id != e.from_id) add(e.to_id, e.from_id, e.id);
        break;
    }
  }
  if (ordered) {
    for (auto& [node, list] : adjacency) std::sort(list.begin(), list.end());
  }
  return adjacency;
}

// The last hop, counted: each path extends by every edge of its end it
// does not hold yet, and those ending at the far node are counted, without
// building the last frontier.
Result<void> count_last_hop(const Expansion& x, const Frontier& frontier, const HopAdjacency& adjacency,
                            uint64_t& frontier_peak) {
  uint64_t next_count = 0;
  uint64_t emitted = 0;
  for (size_t i = 0; i < frontier.size(); ++i) {
    const auto& list = adjacency.find(frontier.end(i))->second;
    uint64_t k = 0;
    uint64_t hits = 0;
    for (const auto& [neighbour, edge] : list) {
      if (frontier.holds_edge(i, edge)) continue;
      ++k;
      if (!x.target || neighbour == *x.target) ++hits;
    }
    if (k > x.o.max_frontier - next_count) {
      return Err(graph_row_cap_exceeded_error("max_frontier", x.o.max_frontier, x.ctx));
    }
    next_count += k;
    emitted += hits;
  }
  frontier_peak = std::max<uint64_t>(frontier_peak, next_count);
  if (frontier.depth + 1 >= x.piece.min_hops && emitted > 0) {
    uint64_t& n = x.paths_per_start[x.start.node];
    if (emitted > x.o.max_paths_per_start - std::min(n, x.o.max_paths_per_start)) {
      return Err(graph_row_cap_exceeded_error("max_paths_per_start", x.o.max_paths_per_start, x.ctx));
    }
    n += emitted;
    *x.counted += emitted;
  }
  return {};
}

// Every path of the frontier extended by every edge of its end it does not
// hold yet, within the frontier cap; in order when listing.
Result<Frontier> next_frontier(const Expansion& x, const Frontier& frontier, const HopAdjacency& adjacency,
                               uint64_t& frontier_peak) {
  Frontier next;
  next.depth = frontier.depth + 1;
  uint64_t next_count = 0;
  for (size_t i = 0; i < frontier.size(); ++i) {
    const auto& list = adjacency.find(frontier.end(i))->second;
    for (const auto& [neighbour, edge] : list) {
      if (frontier.holds_edge(i, edge)) continue;
      if (next_count >= x.o.max_frontier) {
        return Err(graph_row_cap_exceeded_error("max_frontier", x.o.max_frontier, x.ctx));
      }
      ++next_count;
      frontier.extend(i, neighbour, edge, next);
    }
  }
  if (x.counted == nullptr) next.sort();
  frontier_peak = std::max<uint64_t>(frontier_peak, next_count);
  return next;
}

// What a walk from one start goes by: the piece's cap context, the far
// endpoint's bound node (then the only end accepted) and the hop
// direction. Counts the one-node start in the frontier peak, and refuses
// a max_frontier of 0.
struct WalkBegin {
  std::optional<GraphRowCapContext> ctx;
  std::optional<NodeId> target;
  EdgeDirection hop = EdgeDirection::Outgoing;
};

Result<WalkBegin> begin_walk(const GraphRowRunContext& cx, const VariableLengthPathRuntime& piece,
                             const GraphBindingRow& row, VariableLengthStart start) {
  WalkBegin b{variable_length_cap_context(piece), std::nullopt, piece.direction};
  b.target = VS_TRY(variable_length_endpoint(row, start.reversed ? piece.from_slot : piece.to_slot));
  if (start.reversed) b.hop = mirrored_direction(piece.direction);
  cx.counters->frontier_peak = std::max<uint64_t>(cx.counters->frontier_peak, 1);
  if (cx.query->options.max_frontier == 0) return Err(graph_row_cap_exceeded_error("max_frontier", 0, b.ctx));
  return b;
}

}  // namespace

Result<std::vector<ExpandedPath>> expand_variable_length_path(const GraphRowRunContext& cx, StepSourceStats* stats,
                                                              const VariableLengthPathRuntime& piece,
                                                              const ResolvedNodePattern& far_pattern,
                                                              const GraphBindingRow& row, VariableLengthStart start,
                                                              PathsPerStart& paths_per_start,
                                                              uint64_t* counted) {
  const GraphRowOptions& o = cx.query->options;
  uint64_t& frontier_peak = cx.counters->frontier_peak;
  const auto [ctx, target, hop] = VS_TRY(begin_walk(cx, piece, row, start));
  Frontier frontier;
  frontier.ids.push_back(start.node);

  std::vector<ExpandedPath> result;
  const Expansion x{o,      piece,           ctx,     far_pattern, *cx.view->sources, start,
                    target, paths_per_start, counted, result,      !node_pattern_constrains(far_pattern)};
  // Past the start, every path ends at an endpoint of an edge its hop read;
  // when the hop verified those and the far pattern asks for nothing more,
  // every end is accepted as it is.
  bool ends_verified = false;
  for (;;) {
    const uint64_t depth = frontier.depth;
    const size_t count = frontier.size();
    if (depth >= piece.min_hops && count > 0) {
      VS_TRY(emit_frontier_ends(x, frontier, ends_verified && x.far_unconstrained));
    }
    if (depth >= piece.max_hops || count == 0) break;

    const std::vector<NodeId> nodes = frontier_nodes(frontier);
    VS_TRY(check_frontier_cap(frontier_peak, nodes.size(), o.max_frontier, ctx));
    if (piece.filter.kind == FilterKind::AlwaysFalse || (piece.label_ids && piece.label_ids->empty())) break;

    const std::vector<EdgeCandidate> edges = VS_TRY(read_hop_edges(cx, stats, piece, hop, nodes, ctx, ends_verified));
    const HopAdjacency adjacency = hop_adjacency(nodes, edges, hop, counted == nullptr);
    if (counted != nullptr && depth + 1 == piece.max_hops && ends_verified && x.far_unconstrained) {
      VS_TRY(count_last_hop(x, frontier, adjacency, frontier_peak));
      break;
    }
    frontier = VS_TRY(next_frontier(x, frontier, adjacency, frontier_peak));
  }
  // Forward paths come out in this order already (by depth, each depth's
  // frontier sorted); reversed ones are sorted on their reversed ids.
  if (!std::is_sorted(result.begin(), result.end(), expanded_path_less)) {
    std::sort(result.begin(), result.end(), expanded_path_less);
  }
  return result;
}

namespace {

// The walk's entry of every node it reached, by node id. Node ids come
// from one counter, so a walk's nodes mostly fall on a few pages of a flat
// table: a lookup per edge is an index, not a hash. A page is made when a
// node on it is reached, while the pages stay within a fixed multiple of
// the entries kept: a walk whose nodes lie far apart would otherwise pay a
// page for each node. The ids of a page that was not made, and ids past
// the table's reach, go to a hash map, and that page is never made later,
// so that each id has one place.
//
// A walk over one segment whose liveness map decides every node reaches
// only the ids that map holds live: it keeps them in the hash map while
// they are few, and then in one array over the map's range, whose size the
// segment's rows bound (a table of 4 bytes an id, which a walk over a good
// share of the graph probes without a hash).
class WalkReachedIndex {
 public:
  static constexpr size_t kAbsent = ~size_t{0};
  // Values the dense table can hold: entries stay below the ids of the
  // map's range, and a pending value carries kDensePending.
  static constexpr size_t kDensePending = size_t{1} << 31;

  WalkReachedIndex() = default;
  explicit WalkReachedIndex(const NodeLivenessMap* live)
      : live_(live != nullptr && live->span() < kDensePending ? live : nullptr) {}

  size_t find(NodeId id) const {
    if (!dense_.empty()) {
      const uint64_t at = live_->offset(id);
      if (at != NodeLivenessMap::kOutside) return widen(dense_[at]);
    }
    const uint64_t page = id >> kPageBits;
    if (page < pages_.size() && pages_[page] != nullptr) return pages_[page][id & kPageMask];
    if (far_.empty()) return kAbsent;
    const auto it = far_.find(id);
    return it == far_.end() ? kAbsent : it->second;
  }
  // The value of `id`, `value` put there when it had none; and whether it
  // had none.
  std::pair<size_t, bool> try_emplace(NodeId id, size_t value) {
    if (uint32_t* d = dense_slot(id)) {
      if (*d != kDenseAbsent) return {widen(*d), false};
      *d = narrow(value);
      ++entries_;
      return {value, true};
    }
    size_t& at = slot(id);
    const bool fresh = at == kAbsent;
    if (fresh) {
      at = value;
      ++entries_;
      if (live_ != nullptr && dense_.empty() && entries_ > kDenseAfter) go_dense();
    }
    return {fresh ? value : at, fresh};
  }
  void set(NodeId id, size_t value) {
    if (uint32_t* d = dense_slot(id)) {
      if (*d == kDenseAbsent) ++entries_;
      *d = narrow(value);
      return;
    }
    size_t& at = slot(id);
    if (at == kAbsent) ++entries_;
    at = value;
    if (live_ != nullptr && dense_.empty() && entries_ > kDenseAfter) go_dense();
  }

 private:
  static constexpr unsigned kPageBits = 10;
  static constexpr uint64_t kPageSlots = uint64_t{1} << kPageBits;
  static constexpr uint64_t kPageMask = kPageSlots - 1;
  // At most 64Mi ids by page: a directory of half a MiB at worst.
  static constexpr uint64_t kMaxPages = uint64_t{1} << 16;
  // Slots the pages may hold for each entry kept, beyond a first few pages
  // that every walk may take.
  static constexpr uint64_t kSlotsPerEntry = 16;
  // Entries a walk keeps hashed before the dense table pays for itself.
  static constexpr uint64_t kDenseAfter = 4096;
  static constexpr uint32_t kDenseAbsent = ~uint32_t{0};

  static size_t widen(uint32_t v) {
    if (v == kDenseAbsent) return kAbsent;
    return (v & kDensePending) != 0 ? (v & ~kDensePending) | (size_t{1} << 63) : v;
  }
  static uint32_t narrow(size_t v) {
    const bool pending = (v >> 63) != 0;
    return static_cast<uint32_t>(v & ~(size_t{1} << 63)) | (pending ? static_cast<uint32_t>(kDensePending) : 0);
  }

  uint32_t* dense_slot(NodeId id) {
    if (dense_.empty()) return nullptr;
    const uint64_t at = live_->offset(id);
    return at == NodeLivenessMap::kOutside ? nullptr : &dense_[at];
  }

  // Moves the hashed ids of the map's range to the dense table.
  void go_dense() {
    dense_.assign(live_->span(), kDenseAbsent);
    for (auto it = far_.begin(); it != far_.end();) {
      const uint64_t at = live_->offset(it->first);
      if (at != NodeLivenessMap::kOutside) {
        dense_[at] = narrow(it->second);
        far_.erase(it++);
      } else {
        ++it;
      }
    }
  }

  bool page_fits() const { return (made_pages_ + 1) * kPageSlots <= kSlotsPerEntry * (entries_ + kPageSlots); }

  bool hashed_page(uint64_t page) const { return page < hashed_pages_.size() && hashed_pages_[page]; }

  size_t& slot(NodeId id) {
    if (live_ != nullptr) return far_.try_emplace(id, kAbsent).first->second;
    const uint64_t page = id >> kPageBits;
    if (page < pages_.size() && pages_[page] != nullptr) return pages_[page][id & kPageMask];
    if (page < kMaxPages && !hashed_page(page)) {
      if (page_fits()) {
        if (page >= pages_.size()) pages_.resize(page + 1);
        std::unique_ptr<size_t[]>& p = pages_[page];
        p = std::make_unique_for_overwrite<size_t[]>(kPageSlots);
        std::fill_n(p.get(), kPageSlots, kAbsent);
        ++made_pages_;
        return p[id & kPageMask];
      }
      if (page >= hashed_pages_.size()) hashed_pages_.resize(page + 1);
      hashed_pages_[page] = true;
    }
    return far_.try_emplace(id, kAbsent).first->second;
  }

  const NodeLivenessMap* live_ = nullptr;
  std::vector<uint32_t> dense_;
  std::vector<std::unique_ptr<size_t[]>> pages_;
  std::vector<bool> hashed_pages_;
  uint64_t made_pages_ = 0;
  uint64_t entries_ = 0;
  absl::flat_hash_map<NodeId, size_t> far_;
};

// A node the walk reached, with the last step of the first trail to it:
// the entry it came from and the edge (none for the start).
struct WalkEntry {
  NodeId node = 0;
  size_t parent = 0;
  EdgeId edge = 0;
};

WalkReachedIndex reached_from(NodeId start, const NodeLivenessMap* live) {
  WalkReachedIndex reached(live);
  reached.set(start, 0);
  return reached;
}

// The level a walk builds from one hop's edges: the nodes not reached
// before, each with the first trail's last step, and the start when it is
// reached again.
struct WalkLevel {
  std::vector<WalkEntry> steps;
  bool start_again = false;
  WalkEntry start_step;
};

// The walk of one start, level by level.
struct Walk {
  const VariableLengthPathRuntime& piece;
  VariableLengthStart start;
  // With a liveness map, every node the walk enters is one it holds live.
  const NodeLivenessMap* live = nullptr;
  std::vector<WalkEntry> entries{WalkEntry{start.node, 0, 0}};
  // Every node reached, with its entry (the start with entry 0, also once
  // reached again), or, while its level is built, kPending and its place
  // in that level: one lookup per edge tells both apart.
  static constexpr size_t kPending = size_t{1} << 63;
  WalkReachedIndex reached = reached_from(start.node, live);
  // The start is an end already (min_hops 0) or was reached again.
  bool start_done = piece.min_hops == 0;
  size_t level_begin = 0;

  // Whether `a` is the last step of a trail to one node that comes before
  // the one ending in `b`: by the entry it comes from, then the edge. A
  // level's entries stand in the order of their first trails, which for a
  // forward start compare from the start (by the entry they come from, then
  // the node), and for a reversed one from the far end (by the node).
  bool first_before(const WalkEntry& a, const WalkEntry& b) const {
    return a.parent != b.parent ? a.parent < b.parent : a.edge < b.edge;
  }

  // The level's nodes to walk on from, ascending; the start reached again
  // ends there.
  std::vector<NodeId> level_nodes() const {
    std::vector<NodeId> nodes;
    nodes.reserve(entries.size() - level_begin);
    for (size_t i = level_begin; i < entries.size(); ++i) {
      if (i != 0 && entries[i].node == start.node) continue;
      nodes.push_back(entries[i].node);
    }
    sort_unique_ids(nodes);
    return nodes;
  }

  // The entry of `node` when it is one of the level's nodes to walk on from.
  std::optional<size_t> level_entry(NodeId node) const {
    const size_t at = reached.find(node);
    if (at == WalkReachedIndex::kAbsent || (at & kPending) != 0 || at < level_begin) return std::nullopt;
    if (at == 0 && level_begin != 0) return std::nullopt;
    return at;
  }

  // Takes the step from entry `from` over `edge` to `to` into the level
  // being built: a node not reached before (and the start, the first
  // time) keeps the first trail's last step.
  Result<void> add_step(WalkLevel& level, size_t from, NodeId to, EdgeId edge, uint64_t max_frontier,
                        const std::optional<GraphRowCapContext>& ctx) {
    const WalkEntry step{to, from, edge};
    if (to == start.node) {
      // Its entry 0 stays: the start reached again is kept apart.
      if (start_done) return {};
      if (!level.start_again || first_before(step, level.start_step)) level.start_step = step;
      if (!level.start_again && level.steps.size() + 1 > max_frontier) {
        return Err(graph_row_cap_exceeded_error("max_frontier", max_frontier, ctx));
      }
      level.start_again = true;
      return {};
    }
    const auto [at, fresh] = reached.try_emplace(to, kPending | level.steps.size());
    if (fresh) {
      if (level.steps.size() + level.start_again + 1 > max_frontier) {
        return Err(graph_row_cap_exceeded_error("max_frontier", max_frontier, ctx));
      }
      level.steps.push_back(step);
    } else if ((at & kPending) != 0) {
      WalkEntry& kept = level.steps[at & ~kPending];
      if (first_before(step, kept)) kept = step;
    }
    return {};
  }

  // The built level becomes the walk's last, in the order of the first
  // trails to its nodes.
  void end_level(WalkLevel& level) {
    if (level.start_again) level.steps.push_back(level.start_step);
    order_level(level.steps);
    level_begin = entries.size();
    for (const WalkEntry& e : level.steps) {
      if (e.node == start.node) {
        start_done = true;
      } else {
        reached.set(e.node, entries.size());
      }
      entries.push_back(e);
    }
  }

  // Puts a built level's steps in the order of their first trails: for a
  // forward start by the entry they come from, which lies in the level
  // walked from, then by node (a counting pass over those entries, then
  // the few steps of each entry by node); for a reversed one by node.
  void order_level(std::vector<WalkEntry>& steps) const {
    const auto by_node = [](const WalkEntry& a, const WalkEntry& b) { return a.node < b.node; };
    const size_t width = entries.size() - level_begin;
    const bool grouped = !start.reversed && std::all_of(steps.begin(), steps.end(), [&](const WalkEntry& e) {
      return e.parent >= level_begin && e.parent - level_begin < width;
    });
    if (!grouped) {
      std::sort(steps.begin(), steps.end(), [&](const WalkEntry& a, const WalkEntry& b) {
        if (!start.reversed && a.parent != b.parent) return a.parent < b.parent;
        return by_node(a, b);
      });
      return;
    }
    // ends[k]: where the steps from entry level_begin + k end.
    std::vector<size_t> ends(width + 1, 0);
    for (const WalkEntry& e : steps) ++ends[e.parent - level_begin + 1];
    for (size_t k = 1; k <= width; ++k) ends[k] += ends[k - 1];
    std::vector<WalkEntry> sorted(steps.size());
    for (const WalkEntry& e : steps) sorted[ends[e.parent - level_begin]++] = e;
    size_t begin = 0;
    for (size_t k = 0; k < width; ++k) {
      std::sort(sorted.begin() + static_cast<ptrdiff_t>(begin), sorted.begin() + static_cast<ptrdiff_t>(ends[k]),
                by_node);
      begin = ends[k];
    }
    steps = std::move(sorted);
  }

  // The next level from the hop's edges.
  Result<void> add_level(const std::vector<EdgeCandidate>& edges, EdgeDirection hop, uint64_t max_frontier,
                         const std::optional<GraphRowCapContext>& ctx) {
    WalkLevel level;
    const bool out = hop == EdgeDirection::Outgoing;
    for (const EdgeCandidate& e : edges) {
      const std::optional<size_t> from = level_entry(out ? e.from_id : e.to_id);
      if (!from) continue;
      VS_TRY(add_step(level, *from, out ? e.to_id : e.from_id, e.id, max_frontier, ctx));
    }
    end_level(level);
    return {};
  }

  // The next level read from the postings of the one segment that holds
  // the view's edges and decides its nodes (`live`, its liveness map), as
  // the hop's read and verification would give it: the level's nodes'
  // postings, tombstoned ones left out, each counted against the frontier
  // cap; those valid at the epoch whose ends the map holds live step on.
  Result<void> add_segment_level(const graph::GraphSources& g, const std::vector<NodeId>& nodes, EdgeDirection hop,
                                 int64_t at_epoch, uint64_t max_frontier, uint64_t& frontier_peak,
                                 const std::optional<GraphRowCapContext>& ctx) {
    const graph::EdgeLabelIds labels =
        piece.label_ids ? graph::EdgeLabelIds(std::span<const LabelId>(*piece.label_ids)) : graph::EdgeLabelIds();
    WalkLevel level;
    uint64_t read = 0;
    std::optional<NodeId> at_node;
    std::optional<size_t> from;
    std::optional<EngineError> failed;
    std::vector<graph::NeighborRecord> scratch;
    const auto visible = [&](NodeId id) {
      const uint64_t at = live->offset(id);
      return at != NodeLivenessMap::kOutside && live->live_at(at);
    };
    VS_TRY(g.segment_postings<graph::EdgeFields::IdsOnly>(
        g.memtable_count(), nodes, hop, labels, scratch, [&](NodeId node, const graph::NeighborRecord& r) {
          if (++read > max_frontier) {
            failed = graph_row_cap_exceeded_error("max_frontier", max_frontier, ctx);
            return true;
          }
          if (node != at_node) {
            at_node = node;
            from = visible(node) ? level_entry(node) : std::nullopt;
          }
          if (!from || !graph::valid_at(r, at_epoch) || !visible(r.node_id)) return false;
          Result<void> added = add_step(level, *from, r.node_id, r.edge_id, max_frontier, ctx);
          if (added) return false;
          failed = std::move(added.error());
          return true;
        }));
    if (failed) return Err(std::move(*failed));
    frontier_peak = std::max(frontier_peak, read);
    end_level(level);
    return {};
  }

  // Entry i's first trail, oriented from the from endpoint; with
  // `ends_only`, its two ends alone.
  ExpandedPath trail(size_t i, bool ends_only) const {
    ExpandedPath p;
    if (ends_only) {
      p.node_ids = start.reversed ? std::vector<NodeId>{entries[i].node, start.node}
                                  : std::vector<NodeId>{start.node, entries[i].node};
      return p;
    }
    for (size_t k = i;; k = entries[k].parent) {
      p.node_ids.push_back(entries[k].node);
      if (k == 0) break;
      p.edge_ids.push_back(entries[k].edge);
    }
    if (!start.reversed) {
      std::reverse(p.node_ids.begin(), p.node_ids.end());
      std::reverse(p.edge_ids.begin(), p.edge_ids.end());
    }
    return p;
  }
};

// A walk that reads its levels from the postings of the view's one
// segment: its sources and the segment's node liveness map.
struct SegmentWalk {
  const graph::GraphSources* sources = nullptr;
  const NodeLivenessMap* live = nullptr;
};

// The segment walk where the hops would read the endpoints' adjacency with
// no edge filter, the view's edges are one segment's and that segment
// decides every node by its liveness map; else none (the hops then read
// and verify their edges as any step does). `owned` keeps sources that
// could not be kept for the thread.
Result<SegmentWalk> segment_walk(const GraphRowRunContext& cx, const VariableLengthPathRuntime& piece,
                                 std::optional<graph::GraphSources>& owned) {
  const bool adjacency = cx.forced_edge_source ? *cx.forced_edge_source == EdgeCandidateSourceKind::EndpointAdjacency
                                               : piece.filter.kind == FilterKind::AlwaysTrue;
  if (!piece.edge_ids.empty() || !adjacency || piece.filter.kind != FilterKind::AlwaysTrue) return SegmentWalk{};
  const SourceList& sources = *cx.view->sources;
  if (VS_TRY(lone_edge_segment(sources)) == nullptr) return SegmentWalk{};
  const NodeLivenessMap* live = lone_segment_node_liveness(sources, cx.cutoffs, 1);
  if (live == nullptr) return SegmentWalk{};
  const graph::GraphSources* g = VS_TRY(graph::GraphSources::open_reused(cx.view->sources, owned));
  if (g->size() != g->memtable_count() + 1) return SegmentWalk{};
  return SegmentWalk{g, live};
}

}  // namespace

Result<std::vector<ExpandedPath>> walk_variable_length_ends(const GraphRowRunContext& cx, StepSourceStats* stats,
                                                            const VariableLengthPathRuntime& piece, bool ends_only,
                                                            const ResolvedNodePattern& far_pattern,
                                                            const GraphBindingRow& row, VariableLengthStart start) {
  const uint64_t max_frontier = cx.query->options.max_frontier;
  uint64_t& frontier_peak = cx.counters->frontier_peak;
  const auto [ctx, target, hop] = VS_TRY(begin_walk(cx, piece, row, start));
  std::optional<graph::GraphSources> owned;
  const SegmentWalk lone = VS_TRY(segment_walk(cx, piece, owned));
  Walk walk{piece, start, lone.live};
  bool hops_verified = true;
  for (uint64_t depth = 0; depth < piece.max_hops && walk.level_begin < walk.entries.size(); ++depth) {
    const std::vector<NodeId> nodes = walk.level_nodes();
    if (nodes.empty()) break;
    VS_TRY(check_frontier_cap(frontier_peak, nodes.size(), max_frontier, ctx));
    if (piece.filter.kind == FilterKind::AlwaysFalse || (piece.label_ids && piece.label_ids->empty())) break;
    if (lone.sources != nullptr) {
      VS_TRY(walk.add_segment_level(*lone.sources, nodes, hop, cx.at_epoch, max_frontier, frontier_peak, ctx));
    } else {
      bool verified = false;
      const std::vector<EdgeCandidate> edges = VS_TRY(read_hop_edges(cx, stats, piece, hop, nodes, ctx, verified));
      hops_verified = hops_verified && verified;
      VS_TRY(walk.add_level(edges, hop, max_frontier, ctx));
    }
    frontier_peak = std::max<uint64_t>(frontier_peak, walk.entries.size() - walk.level_begin);
  }

  // The ends in the order of their first trails; past the start, a hop
  // that verified its edges' endpoints leaves only the far pattern to ask.
  std::vector<size_t> ends;
  for (size_t i = piece.min_hops == 0 ? 0 : 1; i < walk.entries.size(); ++i) {
    if (!target || walk.entries[i].node == *target) ends.push_back(i);
  }
  // A node reached over verified hops is visible, and so passes a far
  // pattern that every visible node passes.
  const bool accept_reached =
      hops_verified &&
      (!node_pattern_constrains(far_pattern) ||
       (walk.entries.size() > 1 && VS_TRY(node_pattern_holds_everywhere(*cx.view->sources, far_pattern))));
  std::vector<NodeId> to_verify;
  for (size_t i : ends) {
    if (i == 0 || !accept_reached) to_verify.push_back(walk.entries[i].node);
  }
  // The entries of the nodes the far pattern accepts: a node other than
  // the start has one, the start its first (the start reached again shares
  // its answer).
  std::vector<uint8_t> accepted(walk.entries.size(), 0);
  if (!to_verify.empty()) {
    for (NodeId id : VS_TRY(verify_endpoint_node_ids(*cx.view->sources, far_pattern, std::move(to_verify)))) {
      const size_t at = walk.reached.find(id);
      if (at < accepted.size()) accepted[at] = 1;
    }
  }
  std::vector<ExpandedPath> result;
  result.reserve(ends.size());
  for (size_t i : ends) {
    const bool again = i != 0 && walk.entries[i].node == start.node;
    if ((i != 0 && accept_reached) || accepted[again ? 0 : i] != 0) result.push_back(walk.trail(i, ends_only));
  }
  return result;
}

}  // namespace velstrand::query
