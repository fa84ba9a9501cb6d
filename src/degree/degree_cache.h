// The degree cache: per-node degree and edge-weight deltas kept beside each
// memtable generation, so that degree questions need not walk adjacency.
//
// A DegreeCache holds, per node, the signed change that the edge writes of
// one memtable generation made to the node's counts and weight sums, relative
// to the older sources (so values may be negative). The degree of a node is
// the sum over the active cache, the frozen memtables' caches and the
// segments' degree sidecars of one view.
//
// Each node's counters are versioned like a memtable entry: a write adds its
// batch of deltas in place under the write's sequence number, and a reader
// asks for the sums as of its snapshot. Writes cost one table update per
// touched node, however large the table; nothing is copied. Only the commit
// coordinator (and WAL replay at open) adds to a cache; readers read it from
// any thread. Copies of a DegreeCache share one table.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/functional/function_ref.h>

#include "core/edge_state.h"
#include "core/records.h"
#include "core/wal_op.h"
#include "degree/node_degree_delta.h"
#include "memtable/memtable_hash.h"
#include "util/hash.h"

namespace velstrand {

// One node's delta; the layout of a degree sidecar entry (node id first,
// then the fields in order, no padding).
struct DegreeDeltaEntry {
  NodeId node_id = 0;
  NodeDegreeDelta delta;
  bool operator==(const DegreeDeltaEntry&) const = default;
};

// Node id to delta; never holds an all-zero entry. The accumulator of one
// write batch or one replayed generation. Ids are spread by IdHash, so
// neighbouring ids do not share probe groups.
using DegreeDeltaMap = absl::flat_hash_map<NodeId, NodeDegreeDelta, IdHash>;

// The snapshot that sees every write added so far.
inline constexpr EngineSeq kNewestDegrees = std::numeric_limits<EngineSeq>::max();

class DegreeCache {
 public:
  // An empty cache with a table of its own.
  DegreeCache();

  // The node's delta as of `snapshot` (the sums of the writes added under
  // sequences up to it), or nothing when that is all zero.
  std::optional<NodeDegreeDelta> find(NodeId node, EngineSeq snapshot = kNewestDegrees) const;

  // Calls `fn(i, delta)` for every nodes[i] whose delta as of `snapshot` is
  // not all zero, under one hold of the table's lock (so `fn` must not
  // touch this cache).
  void find_each(std::span<const NodeId> nodes, EngineSeq snapshot,
                 absl::FunctionRef<void(size_t, const NodeDegreeDelta&)> fn) const;

  // Adds one write's deltas under `seq`, which is at least the sequence of
  // every earlier add. An empty batch changes nothing. Coordinator only.
  void add(const DegreeDeltaMap& batch, EngineSeq seq);

  // The nodes fall into this many shards, by id alone: runs of eight ids
  // in turn.
  static constexpr unsigned kShardBits = 3;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  static size_t shard_of(NodeId node) { return static_cast<size_t>((node >> 3) & (kShards - 1)); }

  // Where an op's degree effect goes: add(node, delta) for each node the op
  // changes, in the op's order.
  using DeltaSink = absl::FunctionRef<void(NodeId, const NodeDegreeDelta&)>;

  // The same as add() for a large write of `count` ops, where effect(i,
  // sink) passes op i's deltas to `sink` (edge_op_degree_effect,
  // edge_upsert_degree_effect). The ops are read once, in parallel pieces
  // that sort their deltas by shard; then each shard adds its nodes'
  // deltas one at a time, in op order, in a task of its own, under `seq`.
  // `effect` may run on any thread, before the table's lock is taken.
  // Readers wait until every shard is added. Coordinator only.
  void add_in_shards(EngineSeq seq, size_t count, absl::FunctionRef<void(size_t, DeltaSink)> effect);

  // The same for a large write of `count` edge upserts, each of an edge
  // that had no state before it and that no other upsert of the write
  // names, where state_of(i) is the state upsert i leaves its edge in
  // (edge_upsert_degree_effect with no previous state). Each shard reads
  // every upsert itself and adds its own nodes' deltas, in order: no
  // sorting pass. `state_of` runs on any thread, under the table's lock.
  void add_fresh_in_shards(EngineSeq seq, size_t count,
                           absl::FunctionRef<EdgeDegreeState(size_t)> state_of);

  // The bytes the table holds past its first megabyte: counter blocks and
  // superseded sums by the chunks they take, the other ids' maps by
  // capacity. Never falls.
  uint64_t owned_bytes() const;

  // Every node whose newest delta is not all zero, ascending by node id;
  // read in parallel parts, in id order, without a sort.
  std::vector<DegreeDeltaEntry> newest_ascending() const;

 private:
  struct Table;
  std::shared_ptr<Table> table_;
};

// An empty cache (see DegreeCache()).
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

// The degree effect of one operation, as apply_edge_degree_delta records
// it, passed delta by delta to `sink` (no sums per node).
void edge_op_degree_effect(const WalOp& op, const std::optional<EdgeDegreeState>& previous,
                           DegreeCache::DeltaSink sink);

// The same for an edge upsert given by the state it leaves its edge in;
// `previous` is null when the edge was absent or deleted.
void edge_upsert_degree_effect(const EdgeDegreeState& state, const EdgeDegreeState* previous,
                               DegreeCache::DeltaSink sink);

// apply_edge_degree_delta for an edge upsert given by the state it leaves
// its edge in.
void apply_edge_upsert_degree_delta(const EdgeDegreeState& state,
                                    const std::optional<EdgeDegreeState>& previous,
                                    DegreeDeltaMap& batch);

// A fresh cache holding one replayed generation's accumulated deltas under
// `seq`, the generation's newest sequence.
DegreeCache degree_cache_from_deltas(const DegreeDeltaMap& deltas, EngineSeq seq = 0);

}  // namespace velstrand
