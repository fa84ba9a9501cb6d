// A slot per id for ids the engine hands out in order (node and edge ids):
// the ids of a fixed span from the first one stored sit in blocks found by
// arithmetic, each block allocated when its first id arrives; any other id
// goes to a hash map. Which of the two holds an id depends only on the first
// id, never on later ones. Slots never move once created.
// Only src/memtable/ includes this header.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "absl/container/node_hash_map.h"
#include "memtable/memtable_hash.h"
#include "util/huge_pages.h"

namespace velstrand {

[[noreturn]] void memtable_invariant_failure(const char* message);

// `kPrefetchForWrite`: whether prefetch() asks for the slot's line to be
// written (the apply updates what it fetched) or only read.
template <typename Id, typename SlotType, bool kPrefetchForWrite>
class DenseIdSlots {
 public:
  using Slot = SlotType;

  DenseIdSlots() = default;
  DenseIdSlots(DenseIdSlots&&) noexcept = default;
  // Swapped, so that the old blocks go before the slabs they sit in.
  DenseIdSlots& operator=(DenseIdSlots&& other) noexcept {
    if (this != &other) {
      DenseIdSlots old(std::move(other));
      swap(old);
    }
    return *this;
  }
  DenseIdSlots(const DenseIdSlots& other)
      : based_(other.based_), base_(other.base_), others_(other.others_), count_(other.count_) {
    blocks_.reserve(other.blocks_.size());
    for (const auto& block : other.blocks_) {
      blocks_.push_back(block ? BlockPtr(new Block(*block), BlockFree{false}) : nullptr);
    }
    allocated_blocks_ = blocks_.size();
  }
  DenseIdSlots& operator=(const DenseIdSlots& other) {
    if (this != &other) *this = DenseIdSlots(other);
    return *this;
  }

  // The id's slot, created empty (no version) when `second` is true.
  std::pair<Slot*, bool> try_emplace(Id id) {
    if (!based_) {
      based_ = true;
      base_ = id - id % kBlockSlots;
    }
    size_t b = 0;
    size_t i = 0;
    if (!dense_index(id, b, i)) {
      auto [it, inserted] = others_.try_emplace(id);
      if (inserted) ++count_;
      return {&it->second, inserted};
    }
    if (b >= blocks_.size()) blocks_.resize(b + 1);
    if (!blocks_[b]) blocks_[b] = new_block();
    Block& block = *blocks_[b];
    const bool inserted = !block.used[i];
    if (inserted) {
      block.used[i] = true;
      ++count_;
    }
    return {&block.slots[i], inserted};
  }

  const Slot* find(Id id) const {
    size_t b = 0;
    size_t i = 0;
    if (dense_index(id, b, i)) {
      if (b >= blocks_.size() || !blocks_[b] || !blocks_[b]->used[i]) return nullptr;
      return &blocks_[b]->slots[i];
    }
    auto it = others_.find(id);
    return it == others_.end() ? nullptr : &it->second;
  }

  // The id's slot; stops the process when there is none.
  const Slot& at(Id id) const {
    const Slot* slot = find(id);
    if (slot == nullptr) memtable_invariant_failure("memtable slot missing");
    return *slot;
  }

  void prefetch(Id id) const {
    size_t b = 0;
    size_t i = 0;
    if (dense_index(id, b, i)) {
      if (b < blocks_.size() && blocks_[b]) {
        __builtin_prefetch(&blocks_[b]->slots[i], kPrefetchForWrite ? 1 : 0);
      }
      return;
    }
    others_.prefetch(id);
  }

  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // Calls fn(id, slot) for every slot: the dense span ascending by id, then
  // the others in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const Block* block = blocks_[b].get();
      if (block == nullptr) continue;
      for (size_t i = 0; i < kBlockSlots; ++i) {
        if (block->used[i]) fn(base_ + b * kBlockSlots + i, block->slots[i]);
      }
    }
    for (const auto& [id, slot] : others_) fn(id, slot);
  }

 private:
  static constexpr size_t kBlockSlots = 512;
  // Ids of the dense span: the directory holds at most 32768 blocks.
  static constexpr Id kDenseSpan = Id{1} << 24;
  struct Block {
    Slot slots[kBlockSlots];
    std::bitset<kBlockSlots> used;
  };

  // The dense position of `id`, or false when it falls outside.
  bool dense_index(Id id, size_t& block, size_t& slot) const {
    if (!based_ || id < base_) return false;
    const Id offset = id - base_;
    if (offset >= kDenseSpan) return false;
    block = static_cast<size_t>(offset / kBlockSlots);
    slot = static_cast<size_t>(offset % kBlockSlots);
    return true;
  }

  // The first blocks come one by one from the heap, so that a small table
  // stays small; later ones sit in slabs of a huge-page array each, which
  // the next table of the same kind takes over, its pages already faulted
  // in, once this one is freed.
  static constexpr size_t kSmallBlocks = 64;
  static constexpr size_t kSlabBytes = size_t{2} << 20;
  static constexpr size_t kBlocksPerSlab = kSlabBytes / sizeof(Block);
  static_assert(kBlocksPerSlab >= 1);

  struct SlabFree {
    void operator()(void* p) const { free_huge_page_bytes(p, kSlabBytes); }
  };
  struct BlockFree {
    bool in_slab = false;
    void operator()(Block* b) const {
      if (in_slab) {
        b->~Block();
      } else {
        delete b;
      }
    }
  };
  using BlockPtr = std::unique_ptr<Block, BlockFree>;

  BlockPtr new_block() {
    if (allocated_blocks_ < kSmallBlocks) {
      BlockPtr b(new Block(), BlockFree{false});
      ++allocated_blocks_;
      return b;
    }
    if (slab_room_ == 0) {
      slabs_.reserve(slabs_.size() + 1);
      slabs_.emplace_back(allocate_huge_page_bytes(kSlabBytes));
      slab_room_ = kBlocksPerSlab;
    }
    void* at = static_cast<uint8_t*>(slabs_.back().get()) + (kBlocksPerSlab - slab_room_) * sizeof(Block);
    BlockPtr b(new (at) Block(), BlockFree{true});
    --slab_room_;
    ++allocated_blocks_;
    return b;
  }

  void swap(DenseIdSlots& other) noexcept {
    std::swap(based_, other.based_);
    std::swap(base_, other.base_);
    slabs_.swap(other.slabs_);
    std::swap(slab_room_, other.slab_room_);
    std::swap(allocated_blocks_, other.allocated_blocks_);
    blocks_.swap(other.blocks_);
    others_.swap(other.others_);
    std::swap(count_, other.count_);
  }

  bool based_ = false;
  Id base_ = 0;
  // Before the blocks: destroyed after them.
  std::vector<std::unique_ptr<void, SlabFree>> slabs_;
  size_t slab_room_ = 0;  // blocks the last slab still has room for
  size_t allocated_blocks_ = 0;
  std::vector<BlockPtr> blocks_;
  absl::node_hash_map<Id, Slot, IdHash> others_;
  size_t count_ = 0;
};

}  // namespace velstrand
