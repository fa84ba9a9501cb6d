// The SKIP/LIMIT window over ordered rows, for every route: the cut of a
// window out of a row count, the arithmetic of a graph-row page's window
// (skip, page rows, lookahead), and the bounded top-K that keeps a
// window's smallest rows while they come.
//
// Memory is bounded by the window, never by a caller's number: the top-K
// grows with the rows it keeps and is never reserved by its capacity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/exec/stages/row_order.h"
#include "query/expr/binding_row.h"
#include "query/expr/sort_atom.h"
#include "util/result.h"

namespace velstrand::query {

// Rows [first, last) of a window of `limit` rows (none: all) after `skip`
// rows, out of `count` rows; `rows_past` when rows remain after `last`
// (the end skip + limit saturating).
struct RowWindowCut {
  size_t first = 0;
  size_t last = 0;
  bool rows_past = false;
  size_t size() const { return last - first; }
};
RowWindowCut cut_row_window(size_t count, uint64_t skip, std::optional<uint64_t> limit);

// The window cut out of `rows` in place: the rows before and after it are
// dropped.
template <typename T>
void keep_row_window(std::vector<T>& rows, uint64_t skip, std::optional<uint64_t> limit) {
  const RowWindowCut cut = cut_row_window(rows.size(), skip, limit);
  rows.resize(cut.last);
  rows.erase(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(cut.first));
}

struct GraphRowPageWindow {
  uint64_t skip = 0;
  uint64_t page_rows = 0;
  uint64_t lookahead = 0;
  uint64_t row_window = 0;  // skip + page rows + lookahead
};

// The window of one page. The skip applies on the first page only (a
// cursor's page has already had it). With a logical row limit the page
// takes at most what is left of it after `emitted_rows`, and looks one row
// ahead only when the page limit leaves rows of it; without one it always
// looks ahead. Fails with "graph row page skip and limit overflow order
// materialization bounds" when the sums overflow, and with "graph row
// max_order_materialization exceeded configured cap {}" for a window above
// the cap (one equal to it passes).
Result<GraphRowPageWindow> compute_page_window(uint64_t request_skip, uint64_t page_limit,
                                               std::optional<uint64_t> logical_row_limit, bool resumes_cursor,
                                               uint64_t emitted_rows, uint64_t max_order_materialization);

struct OrderedGraphRow {
  SortAtomList sort_key;
  SortAtomList row_key;
  GraphBindingRow row;
};

// Keeps the `capacity` smallest rows pushed into it. `directions` (one per
// ORDER BY item) must outlive it.
class BoundedTopK {
 public:
  BoundedTopK(uint64_t capacity, std::span<const GraphOrderDirection> directions)
      : capacity_(capacity), directions_(directions) {}

  // Capacity 0 drops every row; a full heap drops a row that sorts after or
  // equal to its greatest row, else replaces that row.
  void push(OrderedGraphRow row);
  // Whether push would keep the row (before the row is built whole).
  bool accepts(const OrderedGraphRow& row) const;
  // True when a row with this sort key would be dropped whatever its
  // logical row key (the heap is full and the key sorts strictly after its
  // greatest row's): the caller need not build the rest of the row.
  bool rejects_sort_key(std::span<const CursorSortAtom> sort_key) const;
  size_t size() const { return heap_.size(); }
  // The kept rows, ascending; the heap is left empty.
  std::vector<OrderedGraphRow> take_sorted();

 private:
  // A kept row's keys and, as its index, the slot of rows_ where the row
  // itself waits: the heap and the final sort move keys only, never a row.
  bool less(std::span<const CursorSortAtom> a_sort, std::span<const CursorSortAtom> a_key,
            const RowOrderEntry& b) const;
  bool less(const RowOrderEntry& a, const RowOrderEntry& b) const;
  // Without ORDER BY items, logical row keys of node and edge ids and nulls
  // only (most patterns' rows) are sorted as numbers: false, with the
  // entries untouched, for any other keys.
  bool sort_by_id_keys();

  uint64_t capacity_;
  std::span<const GraphOrderDirection> directions_;
  std::vector<RowOrderEntry> heap_;    // a max-heap under `less` once full; unordered before
  std::vector<GraphBindingRow> rows_;  // the kept rows; a replaced row's slot takes the new one
};

}  // namespace velstrand::query
