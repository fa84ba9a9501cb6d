// The nodes a breadth-first walk has met: for each, the depth it was first
// met at and the (expanded node, edge) pair that reached it there, the
// smallest of that depth. The ids inside the span the caller names (the
// span of node ids the segments' adjacency holds) live in arrays indexed
// by id, which a walk probes far faster than a hash map (one 8-byte slot
// per id, read without a hash or a chain): from the start where the span
// is small enough for a thread to keep its arrays between walks, else once
// the walk grows past a few thousand nodes (in a hash map until then). Ids outside the span stay in the map, so any id is
// accepted. contains() only reads and may run on many threads at once
// while nothing is entered; enter() is for one thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/records.h"
#include "memtable/memtable_hash.h"
#include "util/huge_pages.h"
#include "util/thread_storage.h"

namespace velstrand::graph {

class MetTable {
 public:
  // `span`: [first, first + count) of ids worth a dense table; count 0 for
  // none. The table is made only when count is at most kMaxDense.
  MetTable(NodeId first, uint64_t count) : first_(first), count_(count <= kMaxDense ? count : 0) {
    if (count_ != 0 && count_ <= kMaxKept) {
      use_kept();
      return;
    }
    // Most walks meet a few dozen nodes: room for them up front spares the
    // map its first rounds of growth.
    map_.reserve(kFirstRoom);
  }
  ~MetTable() {
    if (kept_) {
      if (!kept_slot()) kept_slot() = std::move(kept_);
    } else if (slots_ != nullptr) {
      free_huge_page_bytes(slots_, count_ * sizeof(Slot));
      free_huge_page_bytes(via_, count_ * sizeof(Via));
    }
  }
  MetTable(const MetTable&) = delete;
  MetTable& operator=(const MetTable&) = delete;

  // True once the ids of the span live in the arrays: enter() may then
  // run on several threads at once for ids of disjoint parts of the span,
  // beside one thread entering ids outside it.
  bool dense() const { return dense_; }

  bool contains(NodeId id) const {
    if (dense_ && id - first_ < count_) return slots_[id - first_].walk == walk_;
    return map_.contains(id);
  }

  // Meets `id` at `depth` through (via_node, via_edge): true when it was
  // not met before; a node met before at the same depth keeps the
  // smaller pair.
  bool enter(NodeId id, uint32_t depth, NodeId via_node, EdgeId via_edge) {
    if (dense_ && id - first_ < count_) {
      const uint64_t at = id - first_;
      Slot& slot = slots_[at];
      if (slot.walk != walk_) {
        slot = Slot{walk_, depth};
        via_[at] = Via{via_node, via_edge};
        return true;
      }
      if (slot.depth == depth && std::pair{via_node, via_edge} < std::pair{via_[at].node, via_[at].edge}) {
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

  // Only spans this large are given arrays (at most 24 bytes an id).
  static constexpr uint64_t kMaxDense = uint64_t{1} << 26;
  // Spans up to this size use arrays from the start: arrays a thread keeps
  // between its walks, where a slot belongs to the walk whose number it
  // holds, so a new walk clears nothing (a short walk of a graph this
  // size would spend more on a map than on the arrays).
  static constexpr uint64_t kMaxKept = uint64_t{1} << 20;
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
  // An id of the span: met by the walk numbered `walk`, at `depth`.
  struct Slot {
    uint32_t walk;
    uint32_t depth;
  };
  struct Kept {
    std::vector<Slot> slots;
    std::vector<Via> via;
    uint32_t walks = 0;  // the number of the last walk that used them
  };

  static std::unique_ptr<Kept>& kept_slot() {
    thread_local ThreadScratch<std::unique_ptr<Kept>> kept;
    return kept.get();
  }

  // The thread's kept arrays, or new ones while another walk of this
  // thread holds them (a walk inside a task of another's).
  void use_kept() {
    kept_ = std::move(kept_slot());
    if (!kept_) kept_ = std::make_unique<Kept>();
    if (kept_->slots.size() != count_) {
      kept_->slots.assign(count_, Slot{0, 0});
      kept_->via.resize(count_);
      kept_->walks = 0;
    }
    if (++kept_->walks == 0) {
      std::fill(kept_->slots.begin(), kept_->slots.end(), Slot{0, 0});
      kept_->walks = 1;
    }
    walk_ = kept_->walks;
    slots_ = kept_->slots.data();
    via_ = kept_->via.data();
    dense_ = true;
  }

  // On huge pages (kept for the next walk of this size): a fresh array's
  // page faults would cost a large walk a good share of its time.
  void go_dense() {
    slots_ = static_cast<Slot*>(allocate_huge_page_bytes(count_ * sizeof(Slot)));
    std::fill(slots_, slots_ + count_, Slot{0, 0});
    via_ = static_cast<Via*>(allocate_huge_page_bytes(count_ * sizeof(Via)));
    walk_ = 1;
    dense_ = true;
    for (auto it = map_.begin(); it != map_.end();) {
      const uint64_t at = it->first - first_;
      if (at < count_) {
        slots_[at] = Slot{walk_, it->second.depth};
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
  uint32_t walk_ = 0;
  absl::flat_hash_map<NodeId, Met, IdHash> map_;
  std::unique_ptr<Kept> kept_;
  Slot* slots_ = nullptr;  // count_ of them once dense
  Via* via_ = nullptr;     // count_ of them, set where a slot is the walk's
};

}  // namespace velstrand::graph
