#include "degree/degree_cache.h"

#include <limits>
#include <mutex>
#include <shared_mutex>
#include <vector>


namespace velstrand {

namespace {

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

}  // namespace

// Superseded sums stay for readers of older snapshots, as in every memtable
// map; the table lives as long as its memtable generation. A node's newest
// sum sits in its counter, the ones it superseded in one list shared by all
// nodes, each linked to the one before it: a write that touches a node again
// appends to that list instead of growing a list of the node's own.
struct DegreeCache::Table {
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  struct Version {
    NodeDegreeDelta value;
    EngineSeq seq = 0;
    // The position in `superseded` of the sum this one replaced, or kNone.
    uint64_t older = kNone;
  };

  // The sum as of `snapshot`: the newest version whose sequence is at most
  // it, or null when the node had none yet. Sequences shrink along the
  // links, so the first version that qualifies is the one.
  const NodeDegreeDelta* visible(const Version& newest, EngineSeq snapshot) const {
    if (newest.seq <= snapshot) return &newest.value;
    for (uint64_t at = newest.older; at != kNone; at = superseded[at].older) {
      if (superseded[at].seq <= snapshot) return &superseded[at].value;
    }
    return nullptr;
  }

  // Guards `counters` and `superseded`. A leaf lock (ARCHITECTURE.md, lock
  // order): nothing is taken while it is held.
  mutable std::shared_mutex mu;
  absl::flat_hash_map<NodeId, Version, IdHash> counters;
  std::vector<Version> superseded;
};

DegreeCache::DegreeCache() : table_(std::make_shared<Table>()) {}

std::optional<NodeDegreeDelta> DegreeCache::find(NodeId node, EngineSeq snapshot) const {
  std::shared_lock lock(table_->mu);
  auto it = table_->counters.find(node);
  if (it == table_->counters.end()) return std::nullopt;
  const NodeDegreeDelta* d = table_->visible(it->second, snapshot);
  if (d == nullptr || d->is_zero()) return std::nullopt;
  return *d;
}

void DegreeCache::find_each(std::span<const NodeId> nodes, EngineSeq snapshot,
                            absl::FunctionRef<void(size_t, const NodeDegreeDelta&)> fn) const {
  std::shared_lock lock(table_->mu);
  if (table_->counters.empty()) return;
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto it = table_->counters.find(nodes[i]);
    if (it == table_->counters.end()) continue;
    const NodeDegreeDelta* d = table_->visible(it->second, snapshot);
    if (d != nullptr && !d->is_zero()) fn(i, *d);
  }
}

void DegreeCache::add(const DegreeDeltaMap& batch, EngineSeq seq) {
  if (batch.empty()) return;
  // The batch's nodes are spread over the whole table: start fetching each
  // node's slot this many entries before it is updated.
  constexpr int kAhead = 16;
  std::unique_lock lock(table_->mu);
  auto ahead = batch.begin();
  for (int i = 0; i < kAhead && ahead != batch.end(); ++i, ++ahead) {
    table_->counters.prefetch(ahead->first);
  }
  for (const auto& [node, d] : batch) {
    if (ahead != batch.end()) {
      table_->counters.prefetch(ahead->first);
      ++ahead;
    }
    auto [it, inserted] = table_->counters.try_emplace(node);
    Table::Version& v = it->second;
    if (inserted) {
      v.value = d;
      v.seq = seq;
      continue;
    }
    if (v.seq != seq) {
      table_->superseded.push_back(v);
      v.older = table_->superseded.size() - 1;
      v.seq = seq;
    }
    v.value.add(d);
  }
}

void DegreeCache::for_each_newest(
    const std::function<void(NodeId, const NodeDegreeDelta&)>& fn) const {
  std::shared_lock lock(table_->mu);
  for (const auto& [node, v] : table_->counters) {
    if (!v.value.is_zero()) fn(node, v.value);
  }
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

DegreeCache degree_cache_from_deltas(const DegreeDeltaMap& deltas, EngineSeq seq) {
  DegreeCache cache;
  cache.add(deltas, seq);
  return cache;
}

}  // namespace velstrand
