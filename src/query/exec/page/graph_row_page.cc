#include "query/exec/page/graph_row_page.h"
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "query/expr/bound_eval.h"

namespace velstrand::query {

bool row_after_cursor(const OrderedGraphRow& row, std::span<const CursorSortAtom> cursor_sort_key,
                      std::span<const CursorSortAtom> cursor_row_key, std::span<const GraphOrderDirection> directions) {
  return compare_order_keys(row.sort_key, row.row_key, cursor_sort_key, cursor_row_key, directions) == 1;
}

GraphRowPageOrder::GraphRowPageOrder(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> order_by,
                                     std::span<const GraphRowKeyItem> key_items,
                                     std::optional<GraphRowCursorPosition> cursor, uint64_t row_window)
    : order_by_(order_by),
      key_items_(key_items),
      cursor_(cursor),
      directions_(order_directions(order_by)),
      heap_(row_window, directions_) {}

Result<void> GraphRowPageOrder::offer(GraphBindingRow& row) {
  // The key is built in storage kept from row to row: most rows are
  // rejected on it once the window is full.
  SortAtomList& sort_key = scratch_key_;
  VS_TRY(eval_order_key_atoms_into(order_by_, row, sort_key));
  if (heap_.rejects_sort_key(sort_key)) {
    // Dropped whatever its logical row key; it still counts when its sort
    // key alone puts it after the cursor.
    if (!cursor_ || compare_order_keys(sort_key, {}, cursor_->sort_key, {}, directions_) > 0) {
      if (seen_ != std::numeric_limits<uint64_t>::max()) ++seen_;
      return {};
    }
  }
  OrderedGraphRow ordered{std::move(sort_key), VS_TRY(slot_key_atoms(row, key_items_)), {}};
  sort_key = SortAtomList();
  if (cursor_ && !row_after_cursor(ordered, cursor_->sort_key, cursor_->row_key, directions_)) return {};
  if (seen_ != std::numeric_limits<uint64_t>::max()) ++seen_;
  if (heap_.accepts(ordered)) {
    ordered.row = std::move(row);
    heap_.push(std::move(ordered));
  }
  return {};
}

OrderedGraphRows GraphRowPageOrder::finish() { return OrderedGraphRows{heap_.take_sorted(), seen_}; }

Result<OrderedGraphRows> order_rows_for_page(std::vector<GraphBindingRow> rows,
                                             std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> order_by,
                                             std::span<const GraphRowKeyItem> key_items,
                                             std::optional<GraphRowCursorPosition> cursor, uint64_t row_window) {
  GraphRowPageOrder order(order_by, key_items, cursor, row_window);
  for (GraphBindingRow& row : rows) VS_TRY(order.offer(row));
  return order.finish();
}

GraphRowPageCut select_page(std::vector<OrderedGraphRow> ordered, uint64_t skip, uint64_t page_rows) {
  const RowWindowCut window = cut_row_window(ordered.size(), skip, page_rows);
  GraphRowPageCut cut;
  cut.rows_past_page = window.rows_past;
  cut.rows.assign(std::make_move_iterator(ordered.begin() + static_cast<std::ptrdiff_t>(window.first)),
                  std::make_move_iterator(ordered.begin() + static_cast<std::ptrdiff_t>(window.last)));
  return cut;
}

namespace {

// A row's logical key as numbers: per item (rank, id) for a node, an edge
// or an edge occurrence, (rank, 0) for null, and (rank, hop count, node
// ids, edge ids) for a path or a path occurrence. Compared number by number
// these order as compare_order_keys orders the atoms: ranks decide between
// kinds, and a path's hop count, compared before its ids, fixes how many
// ids follow. False for any other atom, an unbound or out-of-bounds slot,
// or a path whose node ids are not one more than its edge ids.
class SlotIdKeys {
 public:
  // Room for `rows` rows of `items` node or edge ids each (two numbers an
  // id), so that the usual keys fill it without growing.
  void reserve(size_t rows, size_t items) {
    flat_.reserve(rows * items * 2);
    ends_.reserve(rows);
  }

  bool append(const GraphBindingRow& row, std::span<const GraphRowKeyItem> items) {
    const size_t before = flat_.size();
    for (const GraphRowKeyItem& item : items) {
      if (!append_item(row, item)) {
        flat_.resize(before);
        return false;
      }
    }
    ends_.push_back(flat_.size());
    return true;
  }

  bool less(size_t a, size_t b) const {
    const uint64_t* x = flat_.data() + start(a);
    const uint64_t* y = flat_.data() + start(b);
    return std::lexicographical_compare(x, flat_.data() + ends_[a], y, flat_.data() + ends_[b]);
  }

 private:
  size_t start(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  template <typename Slot>
  const Slot* bound_or_null(const std::vector<Slot>& slots, uint64_t index) {
    if (index >= slots.size() || slots[index].state == SlotState::Unbound) return nullptr;
    if (slots[index].state == SlotState::Null) {
      flat_.push_back(sort_atom_kind_rank(SortAtomKind::Null));
      flat_.push_back(0);
    }
    return &slots[index];
  }

  void push_id(SortAtomKind kind, uint64_t id) {
    flat_.push_back(sort_atom_kind_rank(kind));
    flat_.push_back(id);
  }

  // A packed slot as bound_or_null reads a vector's: false when Unbound or
  // past the row, a null atom when Null.
  template <typename List>
  bool append_packed_state(const List& slots, uint64_t index) {
    if (index >= slots.size() || slots.state(index) == SlotState::Unbound) return false;
    if (slots.state(index) == SlotState::Null) {
      flat_.push_back(sort_atom_kind_rank(SortAtomKind::Null));
      flat_.push_back(0);
    }
    return true;
  }
  template <typename List>
  bool append_packed(const List& slots, uint64_t index, SortAtomKind kind) {
    if (!append_packed_state(slots, index)) return false;
    if (slots.state(index) == SlotState::Bound) push_id(kind, slots.id(index));
    return true;
  }

  bool push_path(const std::vector<NodeId>& node_ids, const std::vector<EdgeId>& edge_ids) {
    if (node_ids.size() != edge_ids.size() + 1) return false;
    flat_.push_back(sort_atom_kind_rank(SortAtomKind::Path));
    flat_.push_back(edge_ids.size());
    flat_.insert(flat_.end(), node_ids.begin(), node_ids.end());
    flat_.insert(flat_.end(), edge_ids.begin(), edge_ids.end());
    return true;
  }

  bool append_item(const GraphBindingRow& row, const GraphRowKeyItem& item) {
    switch (item.kind) {
      case GraphBindingKind::Node: return append_packed(row.node_slots, item.index, SortAtomKind::NodeId);
      case GraphBindingKind::Edge: return append_packed(row.edge_slots, item.index, SortAtomKind::EdgeId);
      case GraphBindingKind::Path: {
        const PathSlot* s = bound_or_null(row.path_slots, item.index);
        if (s == nullptr || s->state != SlotState::Bound) return s != nullptr;
        return push_path(s->value.node_ids, s->value.edge_ids);
      }
      case GraphBindingKind::Hidden: {
        const HiddenSlotList& slots = row.hidden_slots;
        if (!append_packed_state(slots, item.index)) return false;
        if (slots.state(item.index) != SlotState::Bound) return true;
        if (const PathOccurrence* p = slots.path(item.index)) return push_path(p->node_ids, p->edge_ids);
        push_id(SortAtomKind::EdgeId, slots.id(item.index));
        return true;
      }
      default: return false;
    }
  }

  std::vector<uint64_t> flat_;
  std::vector<size_t> ends_;  // per row, the end of its numbers in flat_
};

}  // namespace

std::optional<GraphRowPageCut> cut_page_by_slot_ids(std::vector<GraphBindingRow>& rows,
                                                    std::span<const GraphRowKeyItem> key_items,
                                                    const GraphRowPageWindow& window) {
  const size_t m = rows.size();
  if (m > window.row_window || m > UINT32_MAX) return std::nullopt;
  SlotIdKeys keys;
  keys.reserve(m, key_items.size());
  for (const GraphBindingRow& row : rows) {
    if (!keys.append(row, key_items)) return std::nullopt;
  }
  const auto less = [&](uint32_t a, uint32_t b) { return keys.less(a, b); };
  std::vector<uint32_t> order(m);
  for (size_t i = 0; i < m; ++i) order[i] = static_cast<uint32_t>(i);
  // The runtime mostly yields its rows in this order already.
  if (!std::is_sorted(order.begin(), order.end(), less)) std::sort(order.begin(), order.end(), less);
  const RowWindowCut kept = cut_row_window(m, window.skip, window.page_rows);
  GraphRowPageCut cut;
  cut.rows_past_page = kept.rows_past;
  cut.rows.reserve(kept.size());
  for (size_t k = kept.first; k < kept.last; ++k) cut.rows.push_back(OrderedGraphRow{{}, {}, std::move(rows[order[k]])});
  if (!cut.rows.empty()) {
    // Every item's atom was read above: the key cannot fail.
    Result<SortAtomList> key = slot_key_atoms(cut.rows.back().row, key_items);
    if (!key) return std::nullopt;
    cut.rows.back().row_key = std::move(*key);
  }
  return cut;
}

Result<uint64_t> emitted_row_total(uint64_t emitted_before, uint64_t page_size) {
  uint64_t total = 0;
  if (__builtin_add_overflow(emitted_before, page_size, &total)) {
    return Err(EngineError::invalid_operation("graph row cursor emitted row count overflowed"));
  }
  return total;
}

bool page_has_next_cursor(const GraphRowPageCut& cut, std::optional<uint64_t> logical_row_limit,
                          uint64_t emitted_total) {
  if (logical_row_limit && emitted_total >= *logical_row_limit) return false;
  return cut.rows_past_page && !cut.rows.empty();
}

}  // namespace velstrand::query
