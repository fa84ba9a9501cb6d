#include "degree/degree_cache.h"

#include <atomic>
#include <limits>
#include <type_traits>

namespace velstrand {

namespace {

DegreeShardList fresh_shards() {
  DegreeShardList shards;
  for (auto& shard : shards) {
    shard = std::make_shared<DegreeShard>();
    for (auto& map : *shard) map = std::make_shared<DegreeDeltaMap>();
  }
  return shards;
}

// The edge was valid at the moment it was written.
bool is_counted(const EdgeDegreeState& s) {
  return s.valid_from <= s.updated_at && s.updated_at < s.valid_to;
}

// Open-ended validity that began no later than the edge's creation is the
// only shape whose degree is the same at every epoch.
bool is_time_bounded(const EdgeDegreeState& s) {
  return !(s.valid_to == std::numeric_limits<int64_t>::max() && s.valid_from <= s.created_at);
}

// Adds (sign +1) or takes back (sign -1) what one edge version contributes.
void add_edge_contribution(DegreeDeltaMap& batch, const EdgeDegreeState& s, int64_t sign) {
  const double w = static_cast<double>(s.weight) * static_cast<double>(sign);
  if (is_counted(s)) {
    if (s.from == s.to) {
      add_node_degree_delta(batch, s.from, {sign, sign, w, w, sign, w, 0});
    } else {
      add_node_degree_delta(batch, s.from, {.out_edges = sign, .out_weight = w});
      add_node_degree_delta(batch, s.to, {.in_edges = sign, .in_weight = w});
    }
  }
  if (is_time_bounded(s)) {
    add_node_degree_delta(batch, s.from, {.time_bounded_edges = sign});
    if (s.to != s.from) add_node_degree_delta(batch, s.to, {.time_bounded_edges = sign});
  }
}

// True when the reference held in `p` is the only one. The acquire fence pairs
// with the release of the last other owner (a reader dropping an old version),
// so that owner's reads happen before our in-place change.
template <typename T>
bool sole_owner(const std::shared_ptr<T>& p) {
  if (p.use_count() != 1) return false;
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

}  // namespace

DegreeCache::DegreeCache() : shards_(std::make_shared<const DegreeShardList>(fresh_shards())) {}

DegreeCache::DegreeCache(DegreeShardList shards)
    : shards_(std::make_shared<const DegreeShardList>(std::move(shards))) {}

const NodeDegreeDelta* DegreeCache::find(NodeId node) const {
  const DegreeDeltaMap& map = *(*(*shards_)[degree_shard_index(node)])[degree_map_index(node)];
  auto it = map.find(node);
  return it == map.end() ? nullptr : &it->second;
}

DegreeCache new_degree_cache() { return DegreeCache(); }

void add_node_degree_delta(DegreeDeltaMap& batch, NodeId node, const NodeDegreeDelta& d) {
  if (d.is_zero()) return;
  auto [it, inserted] = batch.try_emplace(node);
  it->second.add(d);
  if (it->second.is_zero()) batch.erase(it);
}

void remove_edge_degree_contribution(DegreeDeltaMap& batch, const EdgeDegreeState& state) {
  add_edge_contribution(batch, state, -1);
}

void apply_edge_degree_delta(const WalOp& op, const std::optional<EdgeDegreeState>& previous,
                             DegreeDeltaMap& batch) {
  if (std::holds_alternative<WalDeleteEdge>(op)) {
    if (previous) remove_edge_degree_contribution(batch, *previous);
    return;
  }
  if (const auto* edge = std::get_if<EdgeRecord>(&op)) {
    if (previous) remove_edge_degree_contribution(batch, *previous);
    add_edge_contribution(batch, edge_degree_state(*edge), 1);
  }
}

void merge_degree_delta(DegreeShardList& shards, NodeId node, const NodeDegreeDelta& d) {
  if (d.is_zero()) return;
  auto& shard = shards[degree_shard_index(node)];
  if (!sole_owner(shard)) shard = std::make_shared<DegreeShard>(*shard);
  auto& map = (*shard)[degree_map_index(node)];
  if (!sole_owner(map)) map = std::make_shared<DegreeDeltaMap>(*map);
  add_node_degree_delta(*map, node, d);
}

DegreeCache apply_degree_deltas(const DegreeCache& current, const DegreeDeltaMap& batch) {
  if (batch.empty()) return current;
  // The working list shares every shard with `current`, so each shard and
  // map the batch touches is copied once, and nothing `current` can reach
  // is changed. Entries that sum to zero are removed as they are merged.
  DegreeShardList work = current.shards();
  for (const auto& [node, d] : batch) merge_degree_delta(work, node, d);
  return DegreeCache(std::move(work));
}

DegreeCache degree_cache_from_deltas(const DegreeDeltaMap& deltas) {
  // Nothing else refers to a fresh working list, so the merge works in place.
  DegreeShardList work = fresh_shards();
  for (const auto& [node, d] : deltas) merge_degree_delta(work, node, d);
  return DegreeCache(std::move(work));
}

}  // namespace velstrand
