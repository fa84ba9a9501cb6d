// The nodes a breadth-first walk has met: for each, the depth it was first
// met at and the (expanded node, edge) pair that reached it there, the
// smallest of that depth. Kept in a hash map while it is small; once it
// grows past a few thousand nodes, the ids inside the span the caller
// names (the span of node ids the segments' adjacency holds) move to
// arrays indexed by id, which a walk over most of a large graph probes far
// faster than a hash map (one 4-byte depth per id of the span, read without
// a hash or a chain). Ids outside the span stay in the map, so any id is
// accepted. contains() only reads and may run on many threads at once
// while nothing is entered; enter() is for one thread.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/records.h"
#include "memtable/memtable_hash.h"
#include "util/huge_pages.h"

namespace velstrand::graph {

class MetTable {
 public:
  // `span`: [first, first + count) of ids worth a dense table; count 0 for
  // none. The table is made only when count is at most kMaxDense.
  MetTable(NodeId first, uint64_t count) : first_(first), count_(count <= kMaxDense ? count : 0) {
    // Most walks meet a few dozen nodes: room for them up front spares the
    // map its first rounds of growth.
    map_.reserve(kFirstRoom);
  }
  ~MetTable() {
    if (via_ != nullptr) free_huge_page_bytes(via_, count_ * sizeof(Via));
  }
  MetTable(const MetTable&) = delete;
  MetTable& operator=(const MetTable&) = delete;

  // True once the ids of the span live in the arrays: enter() may then
  // run on several threads at once for ids of disjoint parts of the span,
  // beside one thread entering ids outside it.
  bool dense() const { return dense_; }

  bool contains(NodeId id) const {
    if (dense_ && id - first_ < count_) return depth1_[id - first_] != 0;
    return map_.contains(id);
  }

  // Meets `id` at `depth` through (via_node, via_edge): true when it was
  // not met before; a node met before at the same depth keeps the
  // smaller pair.
  bool enter(NodeId id, uint32_t depth, NodeId via_node, EdgeId via_edge) {
    if (dense_ && id - first_ < count_) {
      const uint64_t at = id - first_;
      if (depth1_[at] == 0) {
        depth1_[at] = depth + 1;
        via_[at] = Via{via_node, via_edge};
        return true;
      }
      if (depth1_[at] == depth + 1 && std::pair{via_node, via_edge} < std::pair{via_[at].node, via_[at].edge}) {
        via_[at] = Via{via_node, via_edge};
      }
      return false;
    }
    auto [it, fresh] = map_.try_emplace(id, Met{depth, Via{via_node, via_edge}});
    if (!fresh && it->second.depth == depth &&
        std::pair{via_node, via_edge} < std::pair{it->second.via.node, it->second.via.edge}) {
      it->second.via = Via{via_node, via_edge};
    }
    if (fresh && !dense_ && count_ != 0 && map_.size() > kDenseAfter) go_dense();
    return fresh;
  }

  // The edge that reached a node met (not the start) first.
  EdgeId via_edge(NodeId id) const {
    if (dense_ && id - first_ < count_) return via_[id - first_].edge;
    return map_.find(id)->second.via.edge;
  }

  // Only spans this large are given arrays (at most 20 bytes an id).
  static constexpr uint64_t kMaxDense = uint64_t{1} << 26;
  static constexpr size_t kDenseAfter = 4096;
  static constexpr size_t kFirstRoom = 64;

 private:
  struct Via {
    NodeId node;
    EdgeId edge;
  };
  struct Met {
    uint32_t depth;
    Via via;
  };

  // On huge pages (kept for the next walk of this size): a fresh array's
  // page faults would cost a large walk a good share of its time.
  void go_dense() {
    depth1_.assign(count_, 0);
    via_ = static_cast<Via*>(allocate_huge_page_bytes(count_ * sizeof(Via)));
    dense_ = true;
    for (auto it = map_.begin(); it != map_.end();) {
      const uint64_t at = it->first - first_;
      if (at < count_) {
        depth1_[at] = it->second.depth + 1;
        via_[at] = it->second.via;
        map_.erase(it++);
      } else {
        ++it;
      }
    }
  }

  NodeId first_;
  uint64_t count_;
  bool dense_ = false;
  absl::flat_hash_map<NodeId, Met, IdHash> map_;
  std::vector<uint32_t, HugePageAllocator<uint32_t>> depth1_;  // depth + 1; 0: not met
  Via* via_ = nullptr;  // count_ of them, set where depth1_ is not 0
};

}  // namespace velstrand::graph
