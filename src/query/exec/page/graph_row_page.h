// One page of graph rows cut from their total order: the rows offered as
// they pass WHERE into the window's bounded top-K (row_window.h), the seek
// past a cursor's row and the cut of the page.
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

#include "query/exec/stages/row_window.h"
#include "query/expr/binding_row.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/row_keys.h"
#include "query/expr/sort_atom.h"
#include "util/result.h"

namespace velstrand::query {

// Whether `row` sorts strictly after the cursor's row: a row equal to the
// cursor's position is not returned again.
bool row_after_cursor(const OrderedGraphRow& row, std::span<const CursorSortAtom> cursor_sort_key,
                      std::span<const CursorSortAtom> cursor_row_key, std::span<const GraphOrderDirection> directions);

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
