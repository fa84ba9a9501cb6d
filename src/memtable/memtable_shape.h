// The room a memtable's per-label maps hold, and memtables made with that
// room: what the memtable that replaces a full one starts with.
#pragma once

#include <cstddef>
#include <vector>

#include "core/labels.h"
#include "memtable/memtable.h"

namespace velstrand {

// How many entries a memtable's node key maps, label members and time
// postings hold, label by label: the room memtable_sized_like gives the
// memtable that replaces it.
struct MemtableShape {
  struct LabelRoom {
    LabelId label = 0;
    size_t keys = 0;
    size_t members = 0;
    size_t times = 0;
  };
  std::vector<LabelRoom> labels;
  // The entries summed over the labels.
  size_t total() const;
};

MemtableShape memtable_shape(const Memtable& memtable);

// An empty memtable whose node key maps, label members and time postings
// have room, label by label, for as many entries as `shape` names: the
// memtable that replaces a full one mostly fills the same way, so its maps
// do not grow (and rehash) step by step. Only the capacity differs from
// empty_memtable's.
MemtableHandle memtable_of_shape(const MemtableShape& shape);
// Gives the maps of `memtable` the room `shape` names where they have less
// (a memtable made ahead for a predecessor that grew past the one it was
// sized like); maps with that room already are left as they are.
void memtable_reserve_shape(Memtable& memtable, const MemtableShape& shape);

}  // namespace velstrand
