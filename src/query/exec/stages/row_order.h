// ORDER BY over rows: every route that sorts rows (a pipeline's final
// order, a Project stage's ORDER BY, a Union branch, the top-K of a
// graph-row page, a mutation's RETURN) sorts entries of this one shape
// through this one comparison, so ties and NULL and NaN placement cannot
// differ between routes.
//
// An entry is a row's sort key (one atom per ORDER BY item), its logical
// row key (the tiebreak that gives every row one place and makes cursors
// resume exactly), and the index of the row it stands for: the sort moves
// keys only, never a row. Entries compare by compare_order_keys (a NULL
// item after a non-null one whatever the direction, a descending item
// reversed, then the logical row keys ascending); rows whose keys tie keep
// their input order.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "query/expr/binding_row.h"
#include "query/expr/graph_binding_schema.h"
#include "query/expr/row_keys.h"
#include "query/expr/sort_atom.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

struct RowOrderEntry {
  SortAtomList sort_key;
  SortAtomList row_key;
  size_t index = 0;  // the row's position in the input
};

// One direction per ORDER BY item, in order.
std::vector<GraphOrderDirection> order_directions(std::span<const BoundOrderItem> order);

// compare_order_keys of two entries' keys.
inline int compare_row_entries(const RowOrderEntry& a, const RowOrderEntry& b,
                               std::span<const GraphOrderDirection> directions) {
  return compare_order_keys(a.sort_key, a.row_key, b.sort_key, b.row_key, directions);
}

// Sorts the entries stably by compare_row_entries. Entries that arrive in
// order already (a Union's rows are numbered as they come, a positional key
// is the position) are left as they are after one pass.
void sort_row_entries(std::vector<RowOrderEntry>& entries, std::span<const GraphOrderDirection> directions);

// How the logical row key of an entry is made: from the row's slots
// (slot_key_atoms of `slot_items`), from the row's position (one
// pipeline_order_atom), or not at all (ties then keep the input order).
struct RowKeySource {
  enum class Kind { Slots, Position, None };
  Kind kind = Kind::None;
  std::span<const GraphRowKeyItem> slot_items;

  static RowKeySource slots(std::span<const GraphRowKeyItem> items) { return {Kind::Slots, items}; }
  static RowKeySource position() { return {Kind::Position, {}}; }
};

// The logical row key items of a schema: every slot in creation order.
std::vector<GraphRowKeyItem> schema_key_items(const GraphBindingSchema& schema);

// One entry per row, in input order: the sort key evaluated from `order`
// (empty without items), the row key from `keys`. The first evaluation
// error ends the build.
Result<std::vector<RowOrderEntry>> build_row_entries(std::span<const GraphBindingRow> rows,
                                                     std::span<const BoundOrderItem> order, RowKeySource keys);

// The elements of `items` in the order of `entries` (each entry's index
// names an element, each once), moved out of `items`.
template <typename T>
std::vector<T> take_in_entry_order(std::vector<T>& items, std::span<const RowOrderEntry> entries) {
  std::vector<T> out;
  out.reserve(entries.size());
  for (const RowOrderEntry& e : entries) out.push_back(std::move(items[e.index]));
  return out;
}

// The count of leading entries (sorted ascending) that sort at or before
// the position (sort key, logical row key): a cursor's page starts after
// them.
size_t entries_up_to_position(std::span<const RowOrderEntry> entries, std::span<const CursorSortAtom> sort_key,
                              std::span<const CursorSortAtom> row_key,
                              std::span<const GraphOrderDirection> directions);

}  // namespace velstrand::query
