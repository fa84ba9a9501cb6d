// One page of graph rows cut from their total order: the page arithmetic
// (skip, page rows, lookahead and the row window), the bounded top-K that
// keeps the window's smallest rows, the seek past a cursor's row and the cut
// of the page.
//
// Rows order by their sort key (one atom per ORDER BY item) and then by
// their logical row key (compare_order_keys), so every row has one place
// and a cursor resumes exactly after the last row it names. Ordering memory
// is bounded by the row window, which is itself capped by
// max_order_materialization; the heap grows with the rows kept and is never
// reserved by the window.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/expr/binding_row.h"
#include "query/expr/row_keys.h"
#include "query/expr/sort_atom.h"
#include "query/requests/graph_bound_expr.h"
#include "util/result.h"

namespace velstrand::query {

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

// Whether `row` sorts strictly after the cursor's row: a row equal to the
// cursor's position is not returned again.
bool row_after_cursor(const OrderedGraphRow& row, std::span<const CursorSortAtom> cursor_sort_key,
                      std::span<const CursorSortAtom> cursor_row_key, std::span<const GraphOrderDirection> directions);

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
  // A kept row's keys and where the row itself waits: the heap and the
  // final sort move keys only, never a row.
  struct Entry {
    SortAtomList sort_key;
    SortAtomList row_key;
    size_t slot = 0;  // into rows_
  };
  bool less(std::span<const CursorSortAtom> a_sort, std::span<const CursorSortAtom> a_key, const Entry& b) const;
  bool less(const Entry& a, const Entry& b) const;
  // Without ORDER BY items, logical row keys of node and edge ids and nulls
  // only (most patterns' rows) are sorted as numbers: false, with the
  // entries untouched, for any other keys.
  bool sort_by_id_keys();

  uint64_t capacity_;
  std::span<const GraphOrderDirection> directions_;
  std::vector<Entry> heap_;            // a max-heap under `less` once full; unordered before
  std::vector<GraphBindingRow> rows_;  // the kept rows; a replaced row's slot takes the new one
};

// The position a cursor resumes after: its row's sort key and logical row
// key.
struct GraphRowCursorPosition {
  std::span<const CursorSortAtom> sort_key;
  std::span<const CursorSortAtom> row_key;
};

struct OrderedGraphRows {
  std::vector<OrderedGraphRow> rows;  // ascending, at most the row window
  uint64_t rows_seen_for_page = 0;    // rows after the cursor (saturating)
};

// Orders the rows of one page as they come: each offered row (one WHERE
// passed) gets its sort key (eval_order_key_atoms of the ORDER BY items)
// and its logical row key (slot_key_atoms of `key_items`); with a cursor
// only rows strictly after its position count and are kept; the bounded
// top-K keeps the `row_window` smallest. A row whose sort key alone shows
// it can neither get into the full window nor lie at or before the cursor
// is dropped before its logical row key is built, and a row is moved out
// of the caller's only when the window takes it. `order_by`, `key_items` and the cursor's atoms
// must outlive it; it is neither copied nor moved.
class GraphRowPageOrder {
 public:
  GraphRowPageOrder(std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> order_by,
                    std::span<const GraphRowKeyItem> key_items, std::optional<GraphRowCursorPosition> cursor,
                    uint64_t row_window);
  GraphRowPageOrder(const GraphRowPageOrder&) = delete;
  GraphRowPageOrder& operator=(const GraphRowPageOrder&) = delete;

  // The first error ends the page: the caller stops offering rows.
  Result<void> offer(GraphBindingRow& row);
  // The kept rows, ascending, and the count of rows past the cursor.
  OrderedGraphRows finish();

 private:
  std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> order_by_;
  std::span<const GraphRowKeyItem> key_items_;
  std::optional<GraphRowCursorPosition> cursor_;
  std::vector<GraphOrderDirection> directions_;
  BoundedTopK heap_;
  SortAtomList scratch_key_;  // the key of the row being offered
  uint64_t seen_ = 0;
};

// The rows passed by WHERE through one GraphRowPageOrder.
Result<OrderedGraphRows> order_rows_for_page(std::vector<GraphBindingRow> rows,
                                             std::span<const std::pair<BoundGraphExpr, GraphSortDirection>> order_by,
                                             std::span<const GraphRowKeyItem> key_items,
                                             std::optional<GraphRowCursorPosition> cursor, uint64_t row_window);

struct GraphRowPageCut {
  std::vector<OrderedGraphRow> rows;
  bool rows_past_page = false;
};

// Rows [skip, skip + page_rows) of the ordered rows (the end saturating);
// rows exist past the page when that end is below their count.
GraphRowPageCut select_page(std::vector<OrderedGraphRow> ordered, uint64_t skip, uint64_t page_rows);

// The page order_rows_for_page and select_page give for a page without
// ORDER BY items or a cursor whose window holds every row (no more rows
// than the row window), when every logical row key item is a node, edge,
// path or occurrence slot: the rows ordered by those ids as numbers (in
// the order of their atoms), cut, and moved out of `rows`. Only the page's last row carries its keys,
// the cursor's; the others' are empty. Nothing, with `rows` untouched, for
// any other shape (an unbound or out-of-bounds slot included: the general
// order reports it).
std::optional<GraphRowPageCut> cut_page_by_slot_ids(std::vector<GraphBindingRow>& rows,
                                                    std::span<const GraphRowKeyItem> key_items,
                                                    const GraphRowPageWindow& window);

// The rows emitted over all pages so far; "graph row cursor emitted row
// count overflowed" past 2^64 - 1.
Result<uint64_t> emitted_row_total(uint64_t emitted_before, uint64_t page_size);

// Whether the page gets a next cursor: rows exist past it, it is not empty,
// and a logical row limit (if any) is not yet reached.
bool page_has_next_cursor(const GraphRowPageCut& cut, std::optional<uint64_t> logical_row_limit,
                          uint64_t emitted_total);

}  // namespace velstrand::query
