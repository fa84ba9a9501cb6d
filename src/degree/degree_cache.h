// The degree cache: per-node degree and edge-weight deltas kept beside each
// memtable generation, so that degree questions need not walk adjacency.
//
// A DegreeCache holds, per node, the signed change that the edge writes of
// one memtable generation made to the node's counts and weight sums, relative
// to the older sources (so values may be negative). The degree of a node is
// the sum over the active cache, the frozen memtables' caches and the
// segments' degree sidecars of one view.
//
// Versions are copy-on-write: 8 shards of 128 maps each (node n lives in
// shard (n >> 7) & 7, map n & 0x7f). A published version is never changed;
// a new version shares every shard and map it did not touch. Only the commit
// coordinator (and WAL replay at open) builds new versions; readers hold a
// version and read it from any thread without locking.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "core/edge_state.h"
#include "core/records.h"
#include "core/wal_op.h"

namespace velstrand {

// Field order is the order of a degree sidecar entry.
struct NodeDegreeDelta {
  int64_t out_edges = 0;
  int64_t in_edges = 0;
  double out_weight = 0.0;
  double in_weight = 0.0;
  int64_t self_loops = 0;
  double self_loop_weight = 0.0;
  // Edge versions at the node whose validity is not open-ended from their
  // creation; a positive sum makes the cache unusable for the node.
  int64_t time_bounded_edges = 0;

  // All four integers 0 and all three floats equal to 0.0 (NaN is not zero).
  bool is_zero() const {
    return out_edges == 0 && in_edges == 0 && self_loops == 0 && time_bounded_edges == 0 &&
           out_weight == 0.0 && in_weight == 0.0 && self_loop_weight == 0.0;
  }
  void add(const NodeDegreeDelta& d) {
    out_edges += d.out_edges;
    in_edges += d.in_edges;
    out_weight += d.out_weight;
    in_weight += d.in_weight;
    self_loops += d.self_loops;
    self_loop_weight += d.self_loop_weight;
    time_bounded_edges += d.time_bounded_edges;
  }
  bool operator==(const NodeDegreeDelta&) const = default;
};

// Node ids hash as themselves.
struct NodeIdIdentityHash {
  size_t operator()(NodeId id) const { return static_cast<size_t>(id); }
};

// Node id to delta; never holds an all-zero entry. The accumulator of one
// write batch or one replayed generation, and the leaf map of the cache.
using DegreeDeltaMap = absl::flat_hash_map<NodeId, NodeDegreeDelta, NodeIdIdentityHash>;

inline constexpr size_t kDegreeShards = 8;
inline constexpr size_t kDegreeMapsPerShard = 128;

using DegreeShard = std::array<std::shared_ptr<DegreeDeltaMap>, kDegreeMapsPerShard>;
// The working list of a cache version under construction.
using DegreeShardList = std::array<std::shared_ptr<DegreeShard>, kDegreeShards>;

inline size_t degree_shard_index(NodeId node) { return (node >> 7) & 7; }
inline size_t degree_map_index(NodeId node) { return node & 0x7f; }

// One immutable cache version, shared by reference counting.
class DegreeCache {
 public:
  // An empty cache that shares nothing (see new_degree_cache).
  DegreeCache();
  explicit DegreeCache(DegreeShardList shards);

  // The node's delta in this version, or nothing when it has none.
  const NodeDegreeDelta* find(NodeId node) const;
  const DegreeShardList& shards() const { return *shards_; }
  // True when both name the same version.
  bool same_version(const DegreeCache& other) const { return shards_ == other.shards_; }

 private:
  std::shared_ptr<const DegreeShardList> shards_;
};

// 8 shards of 128 empty maps, each with one owner.
DegreeCache new_degree_cache();

// Adds `d` into the node's entry of `batch` (inserted when absent, removed
// when the sum is all zero). An all-zero `d` changes nothing.
void add_node_degree_delta(DegreeDeltaMap& batch, NodeId node, const NodeDegreeDelta& d);

// Subtracts exactly what the edge version `state` contributed.
void remove_edge_degree_contribution(DegreeDeltaMap& batch, const EdgeDegreeState& state);

// Records the degree effect of one operation. `previous` is the state of the
// same edge as visible just before `op` (none when absent or deleted). Only
// edge upserts and deletions have an effect.
void apply_edge_degree_delta(const WalOp& op, const std::optional<EdgeDegreeState>& previous,
                             DegreeDeltaMap& batch);

// Adds one delta into a version under construction, copying first every
// shard and map that another version still refers to.
void merge_degree_delta(DegreeShardList& shards, NodeId node, const NodeDegreeDelta& d);

// The version after `batch`: `current` itself when the batch is empty, else
// a new version sharing every shard and map the batch did not touch.
// `current` and every view holding it are unchanged.
DegreeCache apply_degree_deltas(const DegreeCache& current, const DegreeDeltaMap& batch);

// A fresh cache holding one replayed generation's accumulated deltas.
DegreeCache degree_cache_from_deltas(const DegreeDeltaMap& deltas);

}  // namespace velstrand
