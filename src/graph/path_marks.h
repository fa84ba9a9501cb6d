// The per-node marks of one breadth-first path search from both ends: which
// sides committed a node and the level that last discovered it, packed in
// one word beside the node id. Every edge the search meets probes this
// table, so the parent links live elsewhere (the search appends them as it
// goes) and a slot is 16 bytes, four to a cache line, in an open-addressing
// table probed linearly from a multiplicative hash of the id (consecutive
// ids spread out), kept at most half full and grown by doubling with what
// the search reaches, never by a caller's number. (An array indexed by id
// spreads one search's marks over far more pages and loses to the table
// on large graphs.) A reference to a mark stays valid until the next call
// of `mark`.
//
// A word is the generation of the level that last discovered the node
// (shifted past kFlagBits) and the node's flags. `reset` starts a new
// search past every generation handed out so far: a slot is in use only
// while its generation is at least the search's first one, so one thread's
// searches share the table without clearing it; a table grown past
// kKeptSlots is given back instead of kept.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/view/read_view.h"

namespace velstrand::graph {

struct PathMark {
  NodeId node = 0;
  uint64_t word = 0;  // generation << kFlagBits | flags
};

class PathMarks {
 public:
  static constexpr unsigned kFlagBits = 4;
  static constexpr uint64_t kFlagMask = (uint64_t{1} << kFlagBits) - 1;
  static constexpr size_t kKeptSlots = size_t{1} << 17;

  PathMarks() { slots_.resize(kInitialSlots); }

  // Forgets every mark. Each search may use generations first()
  // to first() + 2^32 (a level number is 32 bits).
  void reset() {
    used_ = 0;
    if (slots_.size() > kKeptSlots) {
      std::vector<PathMark>(kInitialSlots).swap(slots_);
      shift_ = kInitialShift;
      mask_ = kInitialSlots - 1;
    }
    first_ += uint64_t{1} << 32;
    if (first_ >= kLastFirst) {  // never in practice: 2^27 searches on one table
      for (PathMark& m : slots_) m.word = 0;
      first_ = 1;
    }
  }

  // The generation of level `level` of the current search.
  uint64_t generation(uint32_t level) const { return first_ + level; }

  // The node's mark, created (level 0, no flags) on first use.
  PathMark& mark(NodeId node) {
    PathMark* slots = slots_.data();
    const uint64_t in_use = first_ << kFlagBits;
    size_t i = home(node);
    while (slots[i].word >= in_use) {
      if (slots[i].node == node) return slots[i];
      i = (i + 1) & mask_;
    }
    if (2 * (used_ + 1) > mask_ + 1) return add_after_growing(node);
    ++used_;
    return slots[i] = PathMark{node, in_use};
  }

  // Starts loading the cache line `mark(node)` probes first.
  void prefetch(NodeId node) const { __builtin_prefetch(&slots_[home(node)], 1); }

 private:
  static constexpr size_t kInitialSlots = 1024;  // a power of two
  static constexpr unsigned kInitialShift = 64 - 10;
  static constexpr uint64_t kLastFirst = uint64_t{1} << (64 - kFlagBits - 1);

  size_t home(NodeId node) const {
    return static_cast<size_t>((node * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  // Doubles the table, keeping the marks in use, then adds `node` (absent).
  [[gnu::noinline]] PathMark& add_after_growing(NodeId node) {
    const uint64_t in_use = first_ << kFlagBits;
    std::vector<PathMark> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    mask_ = slots_.size() - 1;
    auto free_slot = [&](NodeId n) -> PathMark& {
      size_t i = home(n);
      while (slots_[i].word >= in_use) i = (i + 1) & mask_;
      return slots_[i];
    };
    for (const PathMark& m : old) {
      if (m.word >= in_use) free_slot(m.node) = m;
    }
    ++used_;
    return free_slot(node) = PathMark{node, in_use};
  }

  std::vector<PathMark> slots_;
  size_t used_ = 0;
  uint64_t first_ = 1;  // the current search's first generation
  unsigned shift_ = kInitialShift;  // 64 - log2(slots_.size())
  size_t mask_ = kInitialSlots - 1;  // slots_.size() - 1
};

}  // namespace velstrand::graph
