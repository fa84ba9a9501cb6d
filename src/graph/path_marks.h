// The per-node marks of one breadth-first path search from both ends: which
// sides committed a node, the level that last discovered it and the parent
// link of the side that reached it first (a node the other side reaches
// too is where the halves meet: the search keeps that second link itself).
// Every edge the search meets probes this table, so it is
// an open-addressing table of 40-byte slots probed linearly from a
// multiplicative hash of the id (consecutive ids spread out), kept at most
// half full and grown by doubling with what the search reaches, never by a
// caller's number. A reference to a mark stays valid until the next call
// of `mark`.
//
// `reset` empties the table in constant time (a slot is in use only when it
// carries the current stamp), so one thread's searches can share a table
// without regrowing it from nothing each time; a table grown past
// kKeptSlots is given back instead of kept.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/view/read_view.h"

namespace velstrand::graph {

struct PathMark {
  NodeId node = 0;
  // The (node, edge) before this one on the way from the endpoint of the
  // side `flags` names as the link's owner; meaningless until set.
  NodeId parent = 0;
  EdgeId edge = 0;
  uint32_t stamp = 0;  // the table's stamp while the slot is in use
  uint32_t level = 0;
  uint32_t flags = 0;
};

class PathMarks {
 public:
  static constexpr size_t kKeptSlots = size_t{1} << 16;

  PathMarks() { slots_.resize(kInitialSlots); }

  // Forgets every mark.
  void reset() {
    used_ = 0;
    if (slots_.size() > kKeptSlots) {
      std::vector<PathMark>(kInitialSlots).swap(slots_);
      shift_ = kInitialShift;
      mask_ = kInitialSlots - 1;
      stamp_ = 1;
      return;
    }
    if (++stamp_ == 0) {
      for (PathMark& m : slots_) m.stamp = 0;
      stamp_ = 1;
    }
  }

  // The node's mark, created (level 0, no flags, no link) on first use.
  PathMark& mark(NodeId node) {
    PathMark* slots = slots_.data();
    size_t i = home(node);
    while (slots[i].stamp == stamp_) {
      if (slots[i].node == node) return slots[i];
      i = (i + 1) & mask_;
    }
    if (2 * (used_ + 1) > mask_ + 1) return add_after_growing(node);
    ++used_;
    return slots[i] = PathMark{node, 0, 0, stamp_};
  }

  // The node's mark, or null when the search never reached it.
  const PathMark* find(NodeId node) const {
    for (size_t i = home(node);; i = (i + 1) & mask_) {
      const PathMark& m = slots_[i];
      if (m.stamp != stamp_) return nullptr;
      if (m.node == node) return &m;
    }
  }

 private:
  static constexpr size_t kInitialSlots = 1024;  // a power of two
  static constexpr unsigned kInitialShift = 64 - 10;

  size_t home(NodeId node) const {
    return static_cast<size_t>((node * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  // Doubles the table, keeping the marks in use, then adds `node` (absent).
  [[gnu::noinline]] PathMark& add_after_growing(NodeId node) {
    std::vector<PathMark> old(slots_.size() * 2);
    old.swap(slots_);
    --shift_;
    mask_ = slots_.size() - 1;
    auto free_slot = [&](NodeId n) -> PathMark& {
      size_t i = home(n);
      while (slots_[i].stamp == stamp_) i = (i + 1) & mask_;
      return slots_[i];
    };
    for (const PathMark& m : old) {
      if (m.stamp == stamp_) free_slot(m.node) = m;
    }
    ++used_;
    return free_slot(node) = PathMark{node, 0, 0, stamp_};
  }

  std::vector<PathMark> slots_;
  size_t used_ = 0;
  uint32_t stamp_ = 1;
  unsigned shift_ = kInitialShift;  // 64 - log2(slots_.size())
  size_t mask_ = kInitialSlots - 1;  // slots_.size() - 1
};

}  // namespace velstrand::graph
