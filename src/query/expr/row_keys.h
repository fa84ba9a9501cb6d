// The keys rows are ordered, paged and grouped by, built from binding rows:
// the logical row key (the atoms of a fixed list of slots: the last
// tie-break of every ordering, and what a cursor stores to resume after a
// row) and the atoms of single slots. Hydrated fields never enter a key:
// nodes and edges key by id, paths by their id lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "query/expr/binding_row.h"
#include "query/expr/sort_atom.h"
#include "util/result.h"

namespace velstrand::query {

// One slot of a logical row key and the alias it stands for.
struct GraphRowKeyItem {
  std::string alias;
  uint64_t index = 0;
  GraphBindingKind kind = GraphBindingKind::Node;
};

// What a pipeline stage keys its rows by: its row position when
// `positional` is set and it has no ORDER BY items, else its key items.
struct StageKeyDescription {
  bool positional = false;
  uint64_t order_item_count = 0;
  std::vector<GraphRowKeyItem> items;
};

// One atom per item, in item order: a Bound node, edge or path slot gives
// its id atom, a hidden occurrence the atom of its edge or path ids, a
// scalar the key atom of its value (lists and maps allowed), a Null slot the
// Null atom. Fails with "graph row {} slot {} is out of bounds" (kind word,
// index), "graph row binding '{}' is unbound in final logical row key" (the
// item's alias; "graph row scalar slot {} is unbound" for a scalar), or the
// key atom's error; the first failure ends the key.
Result<SortAtomList> slot_key_atoms(const GraphBindingRow& row, std::span<const GraphRowKeyItem> items);

// As slot_key_atoms, the alias of each slot taken from the schema; a slot
// the schema lacks fails with "graph row slot {}:{} is not part of the
// binding schema".
Result<SortAtomList> slot_ref_key_atoms(const GraphBindingRow& row, const GraphBindingSchema& schema,
                                        std::span<const SlotRef> slots);

// A stage's key of one row: for a positional stage without ORDER BY items
// one Bytes atom holding `position` as 8 big-endian bytes (byte order is
// position order), else slot_key_atoms of its items.
Result<SortAtomList> logical_row_key(const StageKeyDescription& description, uint64_t position,
                                     const GraphBindingRow& row);

}  // namespace velstrand::query
