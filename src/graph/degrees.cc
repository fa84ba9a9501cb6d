// Degrees: the cache route (one lookup per memtable cache and per segment
// sidecar), the walk (walk_node_edges, counting), and under prune policies
// the walk with per-neighbour tallies, from which edges to hidden
// neighbours are taken out afterwards.
#include "graph/degrees.h"

#include <algorithm>
#include <array>
#include <bit>

#include "degree/degree_cache.h"
#include "engine/sources/source_list.h"
#include "engine/view/label_catalog.h"
#include "util/id_sort.h"

namespace velstrand::graph {
namespace {

struct Filter {
  bool none_known = false;
  bool all = true;
  std::vector<LabelId> ids;
  EdgeLabelIds ids_filter() const {
    return all ? EdgeLabelIds{} : EdgeLabelIds{std::span<const LabelId>(ids)};
  }
};

Result<Filter> resolve(const ReadView& view, const DegreeOptions& options) {
  std::optional<std::span<const std::string>> names;
  if (options.edge_labels) names = std::span<const std::string>(*options.edge_labels);
  ResolvedEdgeLabelFilter r = VS_TRY(resolve_edge_label_filter(*view.labels, names));
  return Filter{r.filter.kind == EdgeLabelFilter::Kind::NoneMatch,
                r.filter.kind == EdgeLabelFilter::Kind::All, std::move(r.filter.ids)};
}

bool cache_allowed(const GraphSources& g, const Filter& f, const DegreeOptions& options) {
  return f.all && !options.at_epoch && !has_prune_policies(g.list()) &&
         g.every_segment_has_degree_sidecar();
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
// of bounded validity or a tombstone of the node sends it to the walk.
std::optional<DegreeStats> cached_answer(const GraphSources& g, NodeId node, const NodeDegreeDelta& sum,
                                         EdgeDirection direction) {
  if (sum.time_bounded_edges > 0) return std::nullopt;
  // A deleted node counts nothing, whatever the deltas of older sources say;
  // any tombstone of the node sends it to the walk, which decides exactly.
  if (g.node_tombstoned_anywhere(node)) return std::nullopt;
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

NodeDegreeDelta as_delta(const DegreeDeltaCounters& c) {
  return NodeDegreeDelta{c.out_degree,      c.in_degree,           c.out_weight_sum,
                         c.in_weight_sum,   c.self_loop_count,     c.self_loop_weight_sum,
                         c.bounded_validity_count};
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
    if (std::optional<DegreeDeltaCounters> c = sidecar->find(node)) sum.add(as_delta(*c));
  }
  return cached_answer(g, node, sum, direction);
}

Result<DegreeStats> node_degree_stats(const ReadView& view, NodeId node,
                                      const DegreeOptions& options) {
  const Filter f = VS_TRY(resolve(view, options));
  if (f.none_known) return DegreeStats{};
  const SourceList& sources = *view.sources;
  const GraphSources g = VS_TRY(GraphSources::open(sources));
  if (cache_allowed(g, f, options)) {
    if (auto cached = cached_degree_stats(g, node, options.direction)) return *cached;
  }
  return walk_stats(g, node, options.direction, f.ids_filter(), read_epoch(options.at_epoch));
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

}  // namespace

Result<std::vector<uint64_t>> node_degrees(const ReadView& view, std::span<const NodeId> nodes,
                                           const DegreeOptions& options) {
  std::vector<uint64_t> out;
  const Filter f = VS_TRY(resolve(view, options));
  if (nodes.empty()) return out;
  out.resize(nodes.size());
  if (f.none_known) return out;
  const SortedBatch batch = sort_batch(nodes);
  const std::vector<NodeId>& ids = batch.ids;
  // Per distinct id.
  std::vector<uint64_t> degree(ids.size());
  const SourceList& sources = *view.sources;
  const GraphSources g = VS_TRY(GraphSources::open(sources));
  const int64_t epoch = read_epoch(options.at_epoch);
  const EdgeLabelIds labels = f.ids_filter();
  std::vector<size_t> misses;  // indexes into ids
  if (cache_allowed(g, f, options)) {
    // Every cache and sidecar is read in id order, a run of ids at a time
    // so that the run's sums stay in the nearest cache.
    constexpr size_t kRun = 256;
    std::array<NodeDegreeDelta, kRun> sums;
    for (size_t first = 0; first < ids.size(); first += kRun) {
      const auto run = std::span<const NodeId>(ids).subspan(first, std::min(kRun, ids.size() - first));
      std::fill_n(sums.begin(), run.size(), NodeDegreeDelta{});
      auto add = [&](size_t i, const NodeDegreeDelta& d) { sums[i].add(d); };
      sources.active_degrees.find_each(run, sources.snapshot_seq, add);
      for (const ImmutableMemtable& fm : frozen_memtables(sources)) {
        fm.degree_deltas.find_each(run, sources.snapshot_seq, add);
      }
      for (const DegreeSidecarHandle* sidecar : g.degree_sidecars()) {
        sidecar->find_sorted(run, [&](size_t i, const DegreeDeltaCounters& c) { sums[i].add(as_delta(c)); });
      }
      for (size_t i = 0; i < run.size(); ++i) {
        if (auto cached = cached_answer(g, run[i], sums[i], options.direction)) {
          degree[first + i] = cached->count;
        } else {
          misses.push_back(first + i);
        }
      }
    }
  } else {
    misses.resize(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) misses[i] = i;
  }
  EdgeIdSet seen;
  std::vector<NeighborRecord> scratch;
  if (!has_prune_policies(sources)) {
    for (size_t i : misses) {
      degree[i] = VS_TRY(walk_one(g, ids[i], options.direction, labels, epoch, seen, scratch, nullptr)).count;
    }
  } else {
    // Prune policies: one tally per node, one visibility question for all
    // neighbours of the call.
    std::vector<std::pair<size_t, Tally>> tallies;  // index into ids
    std::vector<NodeId> neighbours;
    for (size_t i : misses) {
      Tally tally;
      const DegreeStats s = VS_TRY(walk_one(g, ids[i], options.direction, labels, epoch, seen, scratch, &tally));
      if (s.count == 0) continue;
      for (const auto& [n, t] : tally) neighbours.push_back(n);
      tallies.emplace_back(i, std::move(tally));
      degree[i] = s.count;
    }
    const IdSet hidden = VS_TRY(hidden_neighbor_ids(sources, std::move(neighbours)));
    if (!hidden.empty()) {
      for (const auto& [i, tally] : tallies) {
        DegreeStats s{degree[i], 0.0};
        subtract_hidden(s, tally, hidden);
        degree[i] = s.count;
      }
    }
  }
  for (size_t i = 0; i < nodes.size(); ++i) out[i] = degree[batch.slot[i]];
  return out;
}

}  // namespace velstrand::graph
