/*
 * Checks how rows are put in order and how a page is then cut out of them. The sort works on
 * entries that carry sort atoms and a row index, so order_of reads back just the indices for
 * comparison. The window cut turns a row count, a skip and an optional limit into a half-open
 * range of positions.
 */
#include "query/exec/stages/row_order.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <vector>

#include "query/exec/stages/row_window.h"

namespace velstrand::query {
namespace row_order_test {

using V = RowValue;

std::vector<size_t> order_of(const std::vector<RowOrderEntry>& entries) {
  std::vector<size_t> out;
  for (const RowOrderEntry& e : entries) out.push_back(e.index);
  return out;
}

// A mutation RETURN orders with no logical row key: NULL last in a
// descending item, strings after numbers, ties in row order.
TEST(RowOrder, NullsLastDescendingAndTiesInRowOrder) {
  auto num = [](int64_t v) { return row_value_order_atom(V::int64(v)).value(); };
  std::vector<RowOrderEntry> entries;
  for (CursorSortAtom a : {CursorSortAtom::null(), num(1), num(3), num(1), CursorSortAtom::string("x")}) {
    entries.push_back({SortAtomList{std::move(a)}, {}, entries.size()});
  }
  const GraphOrderDirection desc[] = {GraphOrderDirection::Desc};
  sort_row_entries(entries, desc);
  // The string at index 4 ranks above the numbers and so leads when descending; 3 follows, and the
  // two 1s keep their order as indices 1 and 3.
  EXPECT_EQ(order_of(entries), (std::vector<size_t>{4, 2, 1, 3, 0}));
  // Equal keys in reversed input stay as they came.
  std::vector<RowOrderEntry> ties;
  ties.push_back({SortAtomList{num(7)}, {}, 6});
  ties.push_back({SortAtomList{num(7)}, {}, 5});
  const GraphOrderDirection asc[] = {GraphOrderDirection::Asc};
  sort_row_entries(ties, asc);
  EXPECT_EQ(order_of(ties), (std::vector<size_t>{6, 5}));
}

TEST(RowWindow, CutOfSkipAndLimit) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    size_t count;
    uint64_t skip;
    std::optional<uint64_t> limit;
    size_t first, last;
    bool rows_past;
  };
  // A skip past the end clamps to an empty range at the count: 7 rows with skip 9 give 7 to 7.
  // rows_past asks whether rows remain after last, so limit 0 gives true at skip 3 but false at
  // skip 7. With skip 1 and limit kMax a plain uint64_t sum would wrap to 0, yet last must be 7.
  const Case cases[] = {
      {7, 2, 3, 2, 5, true},        {7, 0, std::nullopt, 0, 7, false}, {7, 5, 9, 5, 7, false},
      {7, 9, 1, 7, 7, false},       {7, 3, 0, 3, 3, true},             {7, 7, 0, 7, 7, false},
      {7, kMax, kMax, 7, 7, false}, {7, 1, kMax, 1, 7, false},         {0, 0, 1, 0, 0, false},
  };
  for (const Case& c : cases) {
    const RowWindowCut cut = cut_row_window(c.count, c.skip, c.limit);
    EXPECT_EQ(cut.first, c.first) << c.count << " " << c.skip;
    EXPECT_EQ(cut.last, c.last) << c.count << " " << c.skip;
    EXPECT_EQ(cut.rows_past, c.rows_past) << c.count << " " << c.skip;
  }
  std::vector<int> rows{0, 1, 2, 3, 4, 5, 6};
  // The last argument is a number of rows, not an end position: reading it as an end would leave
  // just row 2.
  keep_row_window(rows, 2, 3);
  EXPECT_EQ(rows, (std::vector<int>{2, 3, 4}));
}

}  // namespace row_order_test
}  // namespace velstrand::query
