#include "query/exec/page/graph_row_page.h"
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "query/exec/rows/graph_row_caps.h"
#include "query/expr/bound_eval.h"

namespace velstrand::query {

Result<GraphRowPageWindow> compute_page_window(uint64_t request_skip, uint64_t page_limit,
                                               std::optional<uint64_t> logical_row_limit, bool resumes_cursor,
                                               uint64_t emitted_rows, uint64_t max_order_materialization) {
  GraphRowPageWindow w;
  w.skip = resumes_cursor ? 0 : request_skip;
  if (logical_row_limit) {
    const uint64_t remaining = *logical_row_limit > emitted_rows ? *logical_row_limit - emitted_rows : 0;
    w.page_rows = std::min(remaining, page_limit);
    w.lookahead = page_limit < remaining ? 1 : 0;
  } else {
    w.page_rows = page_limit;
    w.lookahead = 1;
  }
  uint64_t rows = 0;
  if (__builtin_add_overflow(w.skip, w.page_rows, &rows) || __builtin_add_overflow(rows, w.lookahead, &w.row_window)) {
    return Err(EngineError::invalid_operation("graph row page skip and limit overflow order materialization bounds"));
  }
  if (w.row_window > max_order_materialization) {
    return Err(graph_row_cap_exceeded_error("max_order_materialization", max_order_materialization));
  }
  return w;
}

bool row_after_cursor(const OrderedGraphRow& row, std::span<const CursorSortAtom> cursor_sort_key,
                      std::span<const CursorSortAtom> cursor_row_key, std::span<const GraphOrderDirection> directions) {
  return compare_order_keys(row.sort_key, row.row_key, cursor_sort_key, cursor_row_key, directions) == 1;
}

bool BoundedTopK::less(std::span<const CursorSortAtom> a_sort, std::span<const CursorSortAtom> a_key,
                       const Entry& b) const {
  return compare_order_keys(a_sort, a_key, b.sort_key, b.row_key, directions_) < 0;
}

bool BoundedTopK::less(const Entry& a, const Entry& b) const { return less(a.sort_key, a.row_key, b); }

void BoundedTopK::push(OrderedGraphRow row) {
  if (capacity_ == 0) return;
  auto cmp = [this](const Entry& a, const Entry& b) { return less(a, b); };
  if (heap_.size() < capacity_) {
    // Until the window is full every row stays, unordered: the heap is made
    // once when it fills, and a window that never fills is sorted once.
    rows_.push_back(std::move(row.row));
    heap_.push_back(Entry{std::move(row.sort_key), std::move(row.row_key), rows_.size() - 1});
    if (heap_.size() == capacity_) std::make_heap(heap_.begin(), heap_.end(), cmp);
    return;
  }
  // Full: only a row strictly before the greatest one gets in, in the slot
  // of the row it drops.
  if (!less(row.sort_key, row.row_key, heap_.front())) return;
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  Entry& dropped = heap_.back();
  rows_[dropped.slot] = std::move(row.row);
  dropped.sort_key = std::move(row.sort_key);
  dropped.row_key = std::move(row.row_key);
  std::push_heap(heap_.begin(), heap_.end(), cmp);
}

bool BoundedTopK::accepts(const OrderedGraphRow& row) const {
  if (capacity_ == 0) return false;
  return heap_.size() < capacity_ || less(row.sort_key, row.row_key, heap_.front());
}

bool BoundedTopK::rejects_sort_key(std::span<const CursorSortAtom> sort_key) const {
  if (capacity_ == 0) return true;
  if (heap_.size() < capacity_) return false;
  // Empty logical keys on both sides: only the sort keys decide.
  return compare_order_keys(sort_key, {}, heap_.front().sort_key, {}, directions_) > 0;
}

bool BoundedTopK::sort_by_id_keys() {
  if (!directions_.empty() || heap_.size() < 2 || heap_.size() > UINT32_MAX) return false;
  const size_t width = heap_.front().row_key.size();
  // Per entry, (rank, id) for every atom: compared number by number these
  // order as compare_order_keys orders the atoms.
  std::vector<uint64_t> flat;
  flat.reserve(heap_.size() * width * 2);
  for (const Entry& e : heap_) {
    if (e.row_key.size() != width) return false;
    for (const CursorSortAtom& atom : e.row_key) {
      const SortAtomKind kind = atom.kind();
      uint64_t id = 0;
      if (kind == SortAtomKind::NodeId) {
        id = atom.as_node_id();
      } else if (kind == SortAtomKind::EdgeId) {
        id = atom.as_edge_id();
      } else if (kind != SortAtomKind::Null) {
        return false;
      }
      flat.push_back(sort_atom_kind_rank(kind));
      flat.push_back(id);
    }
  }
  const size_t stride = width * 2;
  std::vector<uint32_t> order(heap_.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return std::lexicographical_compare(flat.begin() + a * stride, flat.begin() + (a + 1) * stride,
                                        flat.begin() + b * stride, flat.begin() + (b + 1) * stride);
  });
  std::vector<Entry> sorted;
  sorted.reserve(heap_.size());
  for (uint32_t i : order) sorted.push_back(std::move(heap_[i]));
  heap_ = std::move(sorted);
  return true;
}

std::vector<OrderedGraphRow> BoundedTopK::take_sorted() {
  auto cmp = [this](const Entry& a, const Entry& b) { return less(a, b); };
  // Rows equal under the order bind the same elements in every slot: which
  // of them comes first cannot be told apart, so either sort serves.
  if (!sort_by_id_keys()) {
    if (heap_.size() < capacity_) {
      std::sort(heap_.begin(), heap_.end(), cmp);
    } else {
      std::sort_heap(heap_.begin(), heap_.end(), cmp);
    }
  }
  std::vector<OrderedGraphRow> out;
  out.reserve(heap_.size());
  for (Entry& e : heap_) {
    out.push_back(OrderedGraphRow{std::move(e.sort_key), std::move(e.row_key), std::move(rows_[e.slot])});
  }
  heap_.clear();
  rows_.clear();
  return out;
}

namespace {

std::vector<GraphOrderDirection> directions_of(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> order_by) {
  std::vector<GraphOrderDirection> out;
  out.reserve(order_by.size());
  for (const auto& item : order_by) out.push_back(item.second);
  return out;
}

}  // namespace

GraphRowPageOrder::GraphRowPageOrder(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> order_by,
                                     std::span<const GraphRowKeyItem> key_items,
                                     std::optional<GraphRowCursorPosition> cursor, uint64_t row_window)
    : order_by_(order_by),
      key_items_(key_items),
      cursor_(cursor),
      directions_(directions_of(order_by)),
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
  GraphRowPageCut cut;
  uint64_t end = 0;
  if (__builtin_add_overflow(skip, page_rows, &end)) end = std::numeric_limits<uint64_t>::max();
  const uint64_t m = ordered.size();
  cut.rows_past_page = end < m;
  if (skip >= m) return cut;
  const auto first = ordered.begin() + static_cast<std::ptrdiff_t>(skip);
  const auto last = ordered.begin() + static_cast<std::ptrdiff_t>(std::min(m, end));
  cut.rows.assign(std::make_move_iterator(first), std::make_move_iterator(last));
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
  GraphRowPageCut cut;
  uint64_t end = 0;
  if (__builtin_add_overflow(window.skip, window.page_rows, &end)) end = std::numeric_limits<uint64_t>::max();
  cut.rows_past_page = end < m;
  if (window.skip >= m) return cut;
  const size_t first = static_cast<size_t>(window.skip);
  const size_t last = static_cast<size_t>(std::min<uint64_t>(m, end));
  cut.rows.reserve(last - first);
  for (size_t k = first; k < last; ++k) cut.rows.push_back(OrderedGraphRow{{}, {}, std::move(rows[order[k]])});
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
