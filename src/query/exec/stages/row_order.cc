/*
 * Turns rows into sort entries, sorts them, and finds where a cursor position falls among them.
 * build_row_entries leaves the entries in input order, while entries_up_to_position needs them
 * ascending under the same directions, so sort_row_entries belongs between the two.
 */
#include "query/exec/stages/row_order.h"

#include <algorithm>

#include "query/exec/page/pipeline_cursor.h"
#include "query/expr/bound_eval.h"

namespace velstrand::query {

std::vector<GraphOrderDirection> order_directions(std::span<const BoundOrderItem> order) {
  std::vector<GraphOrderDirection> out;
  out.reserve(order.size());
  for (const auto& item : order) out.push_back(item.second);
  return out;
}

void sort_row_entries(std::vector<RowOrderEntry>& entries, std::span<const GraphOrderDirection> directions) {
  const auto less = [directions](const RowOrderEntry& a, const RowOrderEntry& b) {
    return compare_row_entries(a, b, directions) < 0;
  };
  // is_sorted accepts ties, so skipping the sort leaves exactly the order stable_sort would have
  // given.
  if (!std::is_sorted(entries.begin(), entries.end(), less)) std::stable_sort(entries.begin(), entries.end(), less);
}

std::vector<GraphRowKeyItem> schema_key_items(const GraphBindingSchema& schema) {
  std::vector<GraphRowKeyItem> items;
  items.reserve(schema.slots.size());
  for (const GraphBindingSlot& s : schema.slots) items.push_back({s.label, s.index, s.kind});
  return items;
}

Result<std::vector<RowOrderEntry>> build_row_entries(std::span<const GraphBindingRow> rows,
                                                     std::span<const BoundOrderItem> order, RowKeySource keys) {
  std::vector<RowOrderEntry> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    RowOrderEntry& e = out.emplace_back();
    e.index = i;
    // Without order items the sort key stays empty and the row key alone decides the comparison.
    if (!order.empty()) e.sort_key = VS_TRY(eval_order_key_atoms(order, rows[i]));
    switch (keys.kind) {
      case RowKeySource::Kind::Slots: e.row_key = VS_TRY(slot_key_atoms(rows[i], keys.slot_items)); break;
      case RowKeySource::Kind::Position: e.row_key.push_back(pipeline_order_atom(i)); break;
      case RowKeySource::Kind::None: break;
    }
  }
  return out;
}

size_t entries_up_to_position(std::span<const RowOrderEntry> entries, std::span<const CursorSortAtom> sort_key,
                              std::span<const CursorSortAtom> row_key,
                              std::span<const GraphOrderDirection> directions) {
  // An entry equal to the position compares 0 and counts as before it: with ascending keys 1, 3, 5
  // and position 3 the result is 2. Position 4 gives 2 as well, since the position need not be
  // among the entries. When no entry sorts after it, the result is the full count.
  const auto first_after = std::find_if(entries.begin(), entries.end(), [&](const RowOrderEntry& e) {
    return compare_order_keys(e.sort_key, e.row_key, sort_key, row_key, directions) > 0;
  });
  return static_cast<size_t>(first_after - entries.begin());
}

}  // namespace velstrand::query
