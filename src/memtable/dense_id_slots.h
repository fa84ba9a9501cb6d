// A slot per id for ids the engine hands out in order (node and edge ids):
// the ids of a fixed span from the first one stored sit in blocks found by
// arithmetic, each block allocated when its first id arrives; any other id
// goes to a hash map. Which of the two holds an id depends only on the first
// id, never on later ones. Slots never move once created.
// Only src/memtable/ includes this header.
#pragma once

#include <algorithm>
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
  DenseIdSlots(DenseIdSlots&& other) noexcept
      : based_(other.based_),
        base_(other.base_),
        blocks_(std::exchange(other.blocks_, {})),
        chunks_(std::exchange(other.chunks_, {})),
        others_(std::move(other.others_)),
        count_(std::exchange(other.count_, 0)) {}
  DenseIdSlots& operator=(DenseIdSlots&& other) noexcept {
    if (this != &other) {
      destroy_blocks();
      based_ = other.based_;
      base_ = other.base_;
      blocks_ = std::exchange(other.blocks_, {});
      chunks_ = std::exchange(other.chunks_, {});
      others_ = std::move(other.others_);
      count_ = std::exchange(other.count_, 0);
    }
    return *this;
  }
  DenseIdSlots(const DenseIdSlots& other)
      : based_(other.based_), base_(other.base_), others_(other.others_), count_(other.count_) {
    blocks_.reserve(other.blocks_.size());
    for (const Block* block : other.blocks_) blocks_.push_back(block ? new_block(block) : nullptr);
  }
  DenseIdSlots& operator=(const DenseIdSlots& other) {
    if (this != &other) *this = DenseIdSlots(other);
    return *this;
  }
  ~DenseIdSlots() { destroy_blocks(); }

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
    if (!blocks_[b]) blocks_[b] = new_block(nullptr);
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

  // The bytes of the block chunks, the directory and the other ids' map.
  uint64_t owned_bytes() const {
    uint64_t bytes = blocks_.capacity() * sizeof(Block*) + chunks_.capacity() * sizeof(Chunk);
    for (const Chunk& chunk : chunks_) bytes += chunk.memory.get_deleter().bytes;
    return bytes + node_hash_map_bytes(others_);
  }

  // Calls fn(id, slot) for every slot: the dense span ascending by id, then
  // the others in no particular order.
  template <typename Fn>
  void for_each(Fn&& fn) const {
    any_of([&](Id id, const Slot& slot) {
      fn(id, slot);
      return false;
    });
  }

  // Whether pred(id, slot) holds for some slot, in for_each's order,
  // stopping at the first that does.
  template <typename Pred>
  bool any_of(Pred&& pred) const {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const Block* block = blocks_[b];
      if (block == nullptr) continue;
      for (size_t i = 0; i < kBlockSlots; ++i) {
        if (block->used[i] && pred(base_ + b * kBlockSlots + i, block->slots[i])) return true;
      }
    }
    for (const auto& [id, slot] : others_) {
      if (pred(id, slot)) return true;
    }
    return false;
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

  // Blocks are carved from chunks that double from one block up to a huge
  // page (util/huge_pages.h): at a million ids the blocks span tens of
  // megabytes that reads touch at random, and a slot on a small page is a
  // TLB miss besides its cache miss. A few ids still cost one block.
  struct ChunkFree {
    size_t bytes = 0;
    void operator()(void* p) const { free_huge_page_bytes(p, bytes); }
  };
  struct Chunk {
    std::unique_ptr<void, ChunkFree> memory;
    size_t capacity = 0;
    size_t used = 0;
  };
  static constexpr size_t kHugeChunkBytes = size_t{2} << 20;
  static constexpr size_t kHugeChunkBlocks = sizeof(Block) >= kHugeChunkBytes ? 1 : kHugeChunkBytes / sizeof(Block);

  // A copy of `from`, or an empty block for none.
  Block* new_block(const Block* from) {
    if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
      const size_t capacity = chunks_.empty() ? 1 : std::min(kHugeChunkBlocks, 2 * chunks_.back().capacity);
      const size_t bytes = capacity == kHugeChunkBlocks ? std::max(kHugeChunkBytes, sizeof(Block)) : capacity * sizeof(Block);
      chunks_.push_back(Chunk{std::unique_ptr<void, ChunkFree>(allocate_huge_page_bytes(bytes), ChunkFree{bytes}),
                              capacity, 0});
    }
    Chunk& chunk = chunks_.back();
    Block* at = static_cast<Block*>(chunk.memory.get()) + chunk.used++;
    return from != nullptr ? new (at) Block(*from) : new (at) Block();
  }
  void destroy_blocks() {
    for (Block* block : blocks_) {
      if (block != nullptr) block->~Block();
    }
    blocks_.clear();
  }

  bool based_ = false;
  Id base_ = 0;
  std::vector<Block*> blocks_;
  std::vector<Chunk> chunks_;
  absl::node_hash_map<Id, Slot, IdHash> others_;
  size_t count_ = 0;
};

}  // namespace velstrand
