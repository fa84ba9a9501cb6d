// NodeAdjacency: one node's adjacency in one direction inside a memtable,
// ascending by edge id, in an append-only run (memtable/id_run.h), and
// AdjacencyMap, the lists of one direction by node. Only src/memtable/
// includes this header.
#pragma once

#include <array>
#include <cstddef>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "memtable/id_run.h"
#include "memtable/memtable.h"
#include "memtable/memtable_hash.h"
#include "util/hash.h"

namespace velstrand {

using NodeAdjacency = IdRun<std::optional<AdjacencyEntry>>;
using AdjacencySlot = NodeAdjacency::Slot;

// The lists of one direction, split by node into a fixed number of shards,
// each its own hash map: the puts of a long write can then run one task per
// shard, no two touching the same map. A node's shard depends on its id
// alone; the ids are spread first, so runs of neighbouring ids fall into
// every shard alike.
class AdjacencyMap {
 public:
  static constexpr unsigned kShardBits = 3;
  static constexpr size_t kShards = size_t{1} << kShardBits;
  using Shard = absl::flat_hash_map<NodeId, NodeAdjacency, IdHash>;

  static size_t shard_of(NodeId node) { return spread_bucket(node, kShardBits); }

  const NodeAdjacency* find(NodeId node) const {
    const Shard& s = shards_[shard_of(node)];
    auto it = s.find(node);
    return it == s.end() ? nullptr : &it->second;
  }
  // The node's list, created empty when absent.
  NodeAdjacency& operator[](NodeId node) { return shards_[shard_of(node)][node]; }
  void prefetch(NodeId node) const { shards_[shard_of(node)].prefetch(node); }

  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) n += s.size();
    return n;
  }

  Shard& shard(size_t i) { return shards_[i]; }

  // Calls fn(node, list) for every node, in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (const Shard& s : shards_) {
      for (const auto& [node, list] : s) fn(node, list);
    }
  }

 private:
  std::array<Shard, kShards> shards_;
};

}  // namespace velstrand
