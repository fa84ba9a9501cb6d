// Degrees: the cache route (one lookup per memtable cache and per segment
// sidecar), the walk (walk_node_edges, counting), and under prune policies
// the walk with per-neighbour tallies, from which edges to hidden
// neighbours are taken out afterwards.
#include "graph/degrees.h"

#include <algorithm>
#include <array>
#include <bit>

#include "degree/degree_cache.h"
#include "engine/access/source_list.h"
#include "engine/view/label_catalog.h"
#include "graph/analytics_common.h"
#include "util/id_sort.h"

namespace velstrand::graph {
namespace {

// How the cache route reads the segments' sidecars, when it is taken.
enum class CacheRoute : uint8_t {
  Walk,     // the filter, the epoch, prune policies or a missing or damaged sidecar rule it out
  Indexed,  // every sidecar has its count index
  Files,    // some sidecar answers from its file only
};

CacheRoute cache_route(const GraphSources& g, const ResolvedEdgeLabels& f, const DegreeOptions& options) {
  if (!f.all() || options.at_epoch || has_prune_policies(g.list()) || !g.every_segment_has_degree_sidecar()) {
    return CacheRoute::Walk;
  }
  build_count_indexes(g.degree_sidecars());
  CacheRoute route = CacheRoute::Indexed;
  for (const DegreeSidecarHandle* sidecar : g.degree_sidecars()) {
    if (sidecar->damaged()) return CacheRoute::Walk;
    if (sidecar->count_index() == nullptr) route = CacheRoute::Files;
  }
  return route;
}

uint64_t clamp_count(int64_t v) {
  if (v <= 0) return 0;
  return v >= int64_t{UINT32_MAX} ? uint64_t{UINT32_MAX} : static_cast<uint64_t>(v);
}

using Tally = absl::flat_hash_map<NodeId, DegreeStats, IdHash>;

// Walks one node; with `tally`, also counts per neighbour.
Result<DegreeStats> walk_one(const GraphSources& g, NodeId node, EdgeDirection direction,
                             const EdgeLabelIds& labels, int64_t epoch, EdgeIdSet& seen,
                             std::vector<NeighborRecord>& scratch, Tally* tally) {
  DegreeStats s;
  seen.clear();
  VS_TRY(walk_node_edges(g, node, direction, labels, epoch, seen, scratch,
                         [&](size_t, const NeighborRecord& r) -> Result<void> {
                           ++s.count;
                           s.weight_sum += double{r.weight};
                           if (tally) {
                             DegreeStats& t = (*tally)[r.node_id];
                             ++t.count;
                             t.weight_sum += double{r.weight};
                           }
                           return {};
                         }));
  return s;
}

void subtract_hidden(DegreeStats& s, const Tally& tally, const IdSet& hidden) {
  for (const auto& [neighbour, t] : tally) {
    if (!hidden.contains(neighbour)) continue;
    s.count = s.count > t.count ? s.count - t.count : 0;
    s.weight_sum -= t.weight_sum;
  }
  if (s.count == 0) s.weight_sum = 0.0;
}

Result<DegreeStats> walk_stats(const GraphSources& g, NodeId node, EdgeDirection direction,
                               const EdgeLabelIds& labels, int64_t epoch) {
  EdgeIdSet seen;
  std::vector<NeighborRecord> scratch;
  if (!has_prune_policies(g.list())) {
    return walk_one(g, node, direction, labels, epoch, seen, scratch, nullptr);
  }
  Tally tally;
  DegreeStats s = VS_TRY(walk_one(g, node, direction, labels, epoch, seen, scratch, &tally));
  std::vector<NodeId> neighbours;
  neighbours.reserve(tally.size());
  for (const auto& [id, t] : tally) neighbours.push_back(id);
  const IdSet hidden = VS_TRY(hidden_neighbor_ids(g.list(), std::move(neighbours)));
  subtract_hidden(s, tally, hidden);
  return s;
}

}  // namespace

namespace {

// The cache's answer from the node's summed deltas, or nothing when an edge
// only a walk counts sends it to the walk.
std::optional<DegreeStats> cached_answer(const GraphSources& g, NodeId node, const NodeDegreeDelta& sum,
                                         EdgeDirection direction) {
  // A deleted node counts nothing, whatever the deltas of older sources say.
  if (g.node_deleted(node)) return DegreeStats{};
  if (sum.walk_only_edges > 0) return std::nullopt;
  const uint64_t out = clamp_count(sum.out_edges);
  const uint64_t in = clamp_count(sum.in_edges);
  const uint64_t loops = clamp_count(sum.self_loops);
  const double out_w = out == 0 ? 0.0 : sum.out_weight;
  const double in_w = in == 0 ? 0.0 : sum.in_weight;
  const double loop_w = loops == 0 ? 0.0 : sum.self_loop_weight;
  switch (direction) {
    case EdgeDirection::Outgoing:
      return DegreeStats{out, out_w};
    case EdgeDirection::Incoming:
      return DegreeStats{in, in_w};
    case EdgeDirection::Both:
      if (out + in <= loops) return DegreeStats{0, 0.0};
      return DegreeStats{out + in - loops, out_w + in_w - loop_w};
  }
  return std::nullopt;
}

// The edge counts of a node summed over the sources (the weights of a
// batch of degrees are not read).
struct CountSum {
  int64_t out = 0;
  int64_t in = 0;
  int64_t loops = 0;
  int64_t walk_only = 0;
  void add(int64_t o, int64_t i, int64_t l, int64_t w) {
    out += o;
    in += i;
    loops += l;
    walk_only += w;
  }
};

// cached_answer's count.
std::optional<uint64_t> cached_count(const GraphSources& g, NodeId node, const CountSum& sum,
                                     EdgeDirection direction) {
  if (g.node_deleted(node)) return 0;
  if (sum.walk_only > 0) return std::nullopt;
  const uint64_t out = clamp_count(sum.out);
  const uint64_t in = clamp_count(sum.in);
  switch (direction) {
    case EdgeDirection::Outgoing:
      return out;
    case EdgeDirection::Incoming:
      return in;
    case EdgeDirection::Both: {
      const uint64_t loops = clamp_count(sum.loops);
      return out + in <= loops ? 0 : out + in - loops;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<DegreeStats> cached_degree_stats(const GraphSources& g, NodeId node,
                                               EdgeDirection direction) {
  const SourceList& sources = g.list();
  NodeDegreeDelta sum;
  if (std::optional<NodeDegreeDelta> d = sources.active_degrees.find(node, sources.snapshot_seq)) sum.add(*d);
  for (const ImmutableMemtable& f : frozen_memtables(sources)) {
    if (std::optional<NodeDegreeDelta> d = f.degree_deltas.find(node, sources.snapshot_seq)) sum.add(*d);
  }
  if (!g.every_segment_has_degree_sidecar()) return std::nullopt;
  for (const DegreeSidecarHandle* sidecar : g.degree_sidecars()) {
    if (std::optional<NodeDegreeDelta> c = sidecar->find(node)) sum.add(*c);
  }
  return cached_answer(g, node, sum, direction);
}

Result<DegreeStats> node_degree_stats(const ReadView& view, NodeId node,
                                      const DegreeOptions& options) {
  const ResolvedEdgeLabels f = VS_TRY(resolve_edge_labels(view, options.edge_labels));
  if (f.none_known()) return DegreeStats{};
  const SourceList& sources = *view.sources;
  const GraphSources g = VS_TRY(GraphSources::open(sources));
  if (cache_route(g, f, options) != CacheRoute::Walk) {
    if (auto cached = cached_degree_stats(g, node, options.direction)) return *cached;
  }
  return walk_stats(g, node, options.direction, f.ids(), read_epoch(options.at_epoch));
}

namespace {

// The distinct ids of a batch ascending, and for each batch position the
// index of its id among them.
struct SortedBatch {
  std::vector<NodeId> ids;
  std::vector<size_t> slot;
};

SortedBatch sort_batch(std::span<const NodeId> nodes) {
  SortedBatch b;
  const size_t n = nodes.size();
  b.slot.resize(n);
  b.ids.reserve(n);
  auto take = [&](NodeId id, size_t position) {
    if (b.ids.empty() || b.ids.back() != id) b.ids.push_back(id);
    b.slot[position] = b.ids.size() - 1;
  };
  // Ids are counters, so an id and its position usually fit one word
  // together: then one radix sort of the words orders both.
  const unsigned bits = static_cast<unsigned>(std::bit_width(n - 1));
  NodeId widest = 0;
  for (NodeId id : nodes) widest |= id;
  if (bits < 64 && (bits == 0 || (widest >> (64 - bits)) == 0)) {
    std::vector<uint64_t> packed(n);
    for (size_t i = 0; i < n; ++i) packed[i] = (nodes[i] << bits) | i;
    sort_unique_ids(packed);  // every word differs: none is dropped
    const uint64_t mask = (uint64_t{1} << bits) - 1;
    for (uint64_t w : packed) take(w >> bits, static_cast<size_t>(w & mask));
    return b;
  }
  std::vector<std::pair<NodeId, size_t>> pairs(n);
  for (size_t i = 0; i < n; ++i) pairs[i] = {nodes[i], i};
  std::sort(pairs.begin(), pairs.end());
  for (const auto& [id, position] : pairs) take(id, position);
  return b;
}

// Every cache and sidecar is read a run of ids at a time, so that the run's
// sums stay in the nearest cache.
constexpr size_t kRun = 256;

// The memtables' degree caches' sums for a run of ids.
void add_memtable_counts(const SourceList& sources, std::span<const NodeId> run, std::span<CountSum> sums) {
  auto add = [&](size_t i, const NodeDegreeDelta& d) {
    sums[i].add(d.out_edges, d.in_edges, d.self_loops, d.walk_only_edges);
  };
  sources.active_degrees.find_each(run, sources.snapshot_seq, add);
  for (const ImmutableMemtable& fm : frozen_memtables(sources)) {
    fm.degree_deltas.find_each(run, sources.snapshot_seq, add);
  }
}

void add_index_counts(const DegreeCountIndex& index, std::span<const NodeId> run, std::span<CountSum> sums) {
  // Far enough ahead that the slots' cache misses overlap.
  constexpr size_t kAhead = 32;
  for (size_t i = 0; i < run.size() && i < kAhead; ++i) index.prefetch(run[i]);
  for (size_t i = 0; i < run.size(); ++i) {
    if (i + kAhead < run.size()) index.prefetch(run[i + kAhead]);
    const DegreeCounts c = index.find(run[i]);
    sums[i].add(c.out_degree, c.in_degree, c.self_loop_count, c.walk_only_edges);
  }
}

// The cache's answer for each of `nodes` into `degree`, one run at a time;
// the indexes of those it cannot answer go to `misses`. `nodes` may be in
// any order, with repeats, when every sidecar has its count index; else
// ascending and distinct (the files are searched forward).
void cached_counts(const GraphSources& g, std::span<const NodeId> nodes, EdgeDirection direction,
                   std::span<uint64_t> degree, std::vector<size_t>& misses) {
  std::array<CountSum, kRun> sums;
  for (size_t first = 0; first < nodes.size(); first += kRun) {
    const auto run = nodes.subspan(first, std::min(kRun, nodes.size() - first));
    const auto run_sums = std::span<CountSum>(sums).first(run.size());
    std::fill(run_sums.begin(), run_sums.end(), CountSum{});
    add_memtable_counts(g.list(), run, run_sums);
    for (const DegreeSidecarHandle* sidecar : g.degree_sidecars()) {
      if (const DegreeCountIndex* index = sidecar->count_index()) {
        add_index_counts(*index, run, run_sums);
      } else {
        sidecar->find_sorted(run, [&](size_t i, const NodeDegreeDelta& c) {
          run_sums[i].add(c.out_edges, c.in_edges, c.self_loops, c.walk_only_edges);
        });
      }
    }
    for (size_t i = 0; i < run.size(); ++i) {
      if (std::optional<uint64_t> count = cached_count(g, run[i], run_sums[i], direction)) {
        degree[first + i] = *count;
      } else {
        misses.push_back(first + i);
      }
    }
  }
}

// The walked degrees of the distinct `ids`, in their order.
Result<std::vector<uint64_t>> walked_degrees(const GraphSources& g, std::span<const NodeId> ids,
                                             EdgeDirection direction, const EdgeLabelIds& labels,
                                             int64_t epoch) {
  std::vector<uint64_t> degree(ids.size());
  EdgeIdSet seen;
  std::vector<NeighborRecord> scratch;
  if (!has_prune_policies(g.list())) {
    for (size_t i = 0; i < ids.size(); ++i) {
      degree[i] = VS_TRY(walk_one(g, ids[i], direction, labels, epoch, seen, scratch, nullptr)).count;
    }
    return degree;
  }
  // Prune policies: one tally per node, one visibility question for all
  // neighbours of the call.
  std::vector<std::pair<size_t, Tally>> tallies;  // index into ids
  std::vector<NodeId> neighbours;
  for (size_t i = 0; i < ids.size(); ++i) {
    Tally tally;
    const DegreeStats s = VS_TRY(walk_one(g, ids[i], direction, labels, epoch, seen, scratch, &tally));
    if (s.count == 0) continue;
    for (const auto& [n, t] : tally) neighbours.push_back(n);
    tallies.emplace_back(i, std::move(tally));
    degree[i] = s.count;
  }
  const IdSet hidden = VS_TRY(hidden_neighbor_ids(g.list(), std::move(neighbours)));
  if (!hidden.empty()) {
    for (const auto& [i, tally] : tallies) {
      DegreeStats s{degree[i], 0.0};
      subtract_hidden(s, tally, hidden);
      degree[i] = s.count;
    }
  }
  return degree;
}

}  // namespace

Result<std::vector<uint64_t>> node_degrees(const ReadView& view, std::span<const NodeId> nodes,
                                           const DegreeOptions& options) {
  std::vector<uint64_t> out;
  const ResolvedEdgeLabels f = VS_TRY(resolve_edge_labels(view, options.edge_labels));
  if (nodes.empty()) return out;
  out.resize(nodes.size());
  if (f.none_known()) return out;
  const GraphSources g = VS_TRY(GraphSources::open(*view.sources));
  const int64_t epoch = read_epoch(options.at_epoch);
  const EdgeLabelIds labels = f.ids();
  const CacheRoute route = cache_route(g, f, options);
  if (route == CacheRoute::Indexed) {
    // Each slot is found directly: no order needed. The few the cache
    // cannot answer are walked once per distinct id.
    std::vector<size_t> misses;  // positions in nodes
    cached_counts(g, nodes, options.direction, out, misses);
    if (misses.empty()) return out;
    std::vector<NodeId> ids;
    ids.reserve(misses.size());
    for (size_t i : misses) ids.push_back(nodes[i]);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const std::vector<uint64_t> walked = VS_TRY(walked_degrees(g, ids, options.direction, labels, epoch));
    for (size_t i : misses) {
      out[i] = walked[static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), nodes[i]) - ids.begin())];
    }
    return out;
  }
  const SortedBatch batch = sort_batch(nodes);
  const std::vector<NodeId>& ids = batch.ids;
  std::vector<uint64_t> degree(ids.size());  // per distinct id
  std::vector<size_t> misses;                // indexes into ids
  if (route == CacheRoute::Files) {
    cached_counts(g, ids, options.direction, degree, misses);
  } else {
    misses.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) misses[i] = i;
  }
  std::vector<NodeId> missed;
  missed.reserve(misses.size());
  for (size_t i : misses) missed.push_back(ids[i]);
  const std::vector<uint64_t> walked = VS_TRY(walked_degrees(g, missed, options.direction, labels, epoch));
  for (size_t k = 0; k < misses.size(); ++k) degree[misses[k]] = walked[k];
  for (size_t i = 0; i < nodes.size(); ++i) out[i] = degree[batch.slot[i]];
  return out;
}

}  // namespace velstrand::graph
