/*
 * Works out which rows a window covers, either by cutting a known row count or by bounding a page
 * from its limits, and keeps the smallest rows of a stream. BoundedTopK appends until its capacity
 * is reached, then holds a max-heap whose front is the row that the next smaller one replaces.
 * Keys live in heap_ and rows in rows_, tied by each entry's index, so the two are filled and
 * cleared together.
 */
#include "query/exec/stages/row_window.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "query/exec/rows/graph_row_caps.h"

namespace velstrand::query {

RowWindowCut cut_row_window(size_t count, uint64_t skip, std::optional<uint64_t> limit) {
  uint64_t end = std::numeric_limits<uint64_t>::max();
  // On overflow the builtin leaves the wrapped sum in end, so it is set back to the maximum. Count
  // 10, skip 3 and limit 4 give end 7, rows [3, 7) and rows_past true; skip 12 gives the empty
  // window [10, 10).
  if (limit && __builtin_add_overflow(skip, *limit, &end)) end = std::numeric_limits<uint64_t>::max();
  RowWindowCut cut;
  cut.rows_past = end < count;
  cut.first = static_cast<size_t>(std::min<uint64_t>(skip, count));
  cut.last = static_cast<size_t>(std::max<uint64_t>(cut.first, std::min<uint64_t>(end, count)));
  return cut;
}

Result<GraphRowPageWindow> compute_page_window(uint64_t request_skip, uint64_t page_limit,
                                               std::optional<uint64_t> logical_row_limit, bool resumes_cursor,
                                               uint64_t emitted_rows, uint64_t max_order_materialization) {
  GraphRowPageWindow w;
  w.skip = resumes_cursor ? 0 : request_skip;
  if (logical_row_limit) {
    // The test keeps the unsigned subtraction from wrapping once emitted_rows has passed the
    // limit. Limit 10 with 3 emitted and a page limit of 5 leaves 7, so page_rows is 5 and
    // lookahead 1; with 8 emitted, page_rows is 2 and lookahead 0.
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

bool BoundedTopK::less(std::span<const CursorSortAtom> a_sort, std::span<const CursorSortAtom> a_key,
                       const RowOrderEntry& b) const {
  return compare_order_keys(a_sort, a_key, b.sort_key, b.row_key, directions_) < 0;
}

bool BoundedTopK::less(const RowOrderEntry& a, const RowOrderEntry& b) const { return less(a.sort_key, a.row_key, b); }

void BoundedTopK::push(OrderedGraphRow row) {
  // At capacity 0 the heap stays empty, so the code below must not reach its front().
  if (capacity_ == 0) return;
  auto cmp = [this](const RowOrderEntry& a, const RowOrderEntry& b) { return less(a, b); };
  if (heap_.size() < capacity_) {
    // Until the window is full every row stays, unordered: the heap is made
    // once when it fills, and a window that never fills is sorted once.
    rows_.push_back(std::move(row.row));
    heap_.push_back(RowOrderEntry{std::move(row.sort_key), std::move(row.row_key), rows_.size() - 1});
    if (heap_.size() == capacity_) std::make_heap(heap_.begin(), heap_.end(), cmp);
    return;
  }
  // Full: only a row strictly before the greatest one gets in, in the slot
  // of the row it drops.
  if (!less(row.sort_key, row.row_key, heap_.front())) return;
  // pop_heap moves the greatest entry to the back. Its keys are overwritten but its index stays,
  // so the new row lands in the freed slot of rows_; push_heap then restores the heap.
  std::pop_heap(heap_.begin(), heap_.end(), cmp);
  RowOrderEntry& dropped = heap_.back();
  rows_[dropped.index] = std::move(row.row);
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
  // An equal sort key is not rejected below, because the logical row key may still place the row
  // before the greatest one.
  if (heap_.size() < capacity_) return false;
  // Empty logical keys on both sides: only the sort keys decide.
  return compare_order_keys(sort_key, {}, heap_.front().sort_key, {}, directions_) > 0;
}

bool BoundedTopK::sort_by_id_keys() {
  // The sort below works on 32-bit indexes, hence the upper bound on the entry count.
  if (!directions_.empty() || heap_.size() < 2 || heap_.size() > UINT32_MAX) return false;
  const size_t width = heap_.front().row_key.size();
  // Per entry, (rank, id) for every atom: compared number by number these
  // order as compare_order_keys orders the atoms.
  std::vector<uint64_t> flat;
  flat.reserve(heap_.size() * width * 2);
  for (const RowOrderEntry& e : heap_) {
    // Keys of unequal width would break the fixed stride by which an entry's numbers are found in
    // flat.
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
    // Entry i owns the numbers from i * stride up to (i + 1) * stride: with two atoms per key the
    // stride is 4, and entry 3 starts at 12.
    return std::lexicographical_compare(flat.begin() + a * stride, flat.begin() + (a + 1) * stride,
                                        flat.begin() + b * stride, flat.begin() + (b + 1) * stride);
  });
  std::vector<RowOrderEntry> sorted;
  sorted.reserve(heap_.size());
  for (uint32_t i : order) sorted.push_back(std::move(heap_[i]));
  // From here heap_ is ascending and no longer a max-heap, so push must not run again until
  // take_sorted has cleared it.
  heap_ = std::move(sorted);
  return true;
}

std::vector<OrderedGraphRow> BoundedTopK::take_sorted() {
  // Rows equal under the order bind the same elements in every slot: which
  // of them comes first cannot be told apart, so either sort serves.
  if (!sort_by_id_keys()) sort_row_entries(heap_, directions_);
  std::vector<OrderedGraphRow> out;
  out.reserve(heap_.size());
  for (RowOrderEntry& e : heap_) {
    out.push_back(OrderedGraphRow{std::move(e.sort_key), std::move(e.row_key), std::move(rows_[e.index])});
  }
  heap_.clear();
  rows_.clear();
  return out;
}

}  // namespace velstrand::query
