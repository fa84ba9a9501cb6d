/*
 * Checks that paging through rows by cursor yields the same rows as sorting them whole and taking
 * one slice. Random rows are ordered by a small reference comparison and by the paging code, and
 * the ids gathered page after page must equal the reference slice. A page has a fixed order of
 * steps: compute the window, keep the first rows that fit it, cut off skip and page, add to the
 * emitted total, then ask for a next cursor. The last row's keys and that total carry state
 * between pages. Fixed cases cover window arithmetic, errors and a shortcut that orders by slot
 * ids.
 */
#include "query/exec/page/graph_row_page.h"

#include "query/exec/page/graph_row_cursor.h"
#include "query/expr/cursor_text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <tuple>
#include <utility>

namespace velstrand::query {
namespace graph_row_page_test {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Folds the result into one string, error message or four numbers, so that one table column can
// state either outcome.
std::string window_text(const Result<GraphRowPageWindow>& w) {
  if (!w) return w.error().message();
  return std::to_string(w->skip) + " " + std::to_string(w->page_rows) + " " + std::to_string(w->lookahead) + " " +
         std::to_string(w->row_window);
}

TEST(GraphRowPageWindow, Arithmetic) {
  struct Case {
    const char* what;
    uint64_t skip, limit;
    std::optional<uint64_t> logical_limit;
    bool cursor;
    uint64_t emitted, cap;
    const char* expected;  // skip, page rows, lookahead, window
  };
  // The window is skip + page rows + lookahead, so skip 2 and limit 3 give 2 + 3 + 1 = 6. The
  // lookahead row tells whether anything follows the page. It drops to 0 when the logical limit
  // ends on this page: with limit 4 and 3 rows emitted, one row is left, so the page is 1 and the
  // window 1. The overflow cases pass kMax as the cap, so the cap cannot be what refuses them;
  // kMax - 3 + 3 still fits and the lookahead alone overflows.
  const Case cases[] = {
      {"skip 2, limit 3", 2, 3, std::nullopt, false, 0, 100, "2 3 1 6"},
      {"a cursor's page skips nothing", 2, 3, std::nullopt, true, 3, 100, "0 3 1 4"},
      {"limit 4, first page", 0, 3, 4, false, 0, 100, "0 3 1 4"},
      {"limit 4, second page", 0, 3, 4, true, 3, 100, "0 1 0 1"},
      {"page limit equal to what is left", 0, 3, 3, false, 0, 100, "0 3 0 3"},
      {"logical limit 0", 0, 3, 0, false, 0, 100, "0 0 0 0"},
      {"emitted past the limit", 0, 3, 2, true, 5, 100, "0 0 0 0"},
      {"window equal to the cap", 1, 3, std::nullopt, false, 0, 5, "1 3 1 5"},
      {"window above the cap", 2, 3, std::nullopt, false, 0, 5,
       "graph row max_order_materialization exceeded configured cap 5"},
      {"skip and limit overflow", kMax, 1, std::nullopt, false, 0, kMax,
       "graph row page skip and limit overflow order materialization bounds"},
      {"lookahead overflows", kMax - 3, 3, std::nullopt, false, 0, kMax,
       "graph row page skip and limit overflow order materialization bounds"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(window_text(compute_page_window(c.skip, c.limit, c.logical_limit, c.cursor, c.emitted, c.cap)), c.expected)
        << c.what;
  }
  // The two calls sit on either side of the boundary: kMax + 1 does not fit, while kMax - 1 + 1
  // reaches kMax exactly and must be accepted.
  EXPECT_EQ(emitted_row_total(kMax, 1).error().message(), "graph row cursor emitted row count overflowed");
  EXPECT_EQ(emitted_row_total(kMax - 1, 1).value(), kMax);
}

// The model of a row: one ORDER BY value per item (null, a small integer or
// a one-letter text) and a unique id, its logical row key.
struct ModelRow {
  // Starting texts at 100 lets a plain integer comparison put them after the numbers, which stay
  // between -1 and 2 in these tests.
  std::vector<std::optional<int>> items;  // texts are 100 + letter
  uint64_t id;
};

// Gives one model number a random numeric type, so 1 may arrive as int64, uint64 or float64. The
// model treats the three as equal, so the sort atoms must tie as well and leave the decision to
// the id.
RowValue item_value(const std::optional<int>& v, std::mt19937& rng) {
  if (!v) return RowValue::null();
  if (*v >= 100) return RowValue::string(std::string(1, static_cast<char>('a' + *v - 100)));
  switch (rng() % 3) {
    case 0: return RowValue::int64(*v);
    // A negative value stays int64 because the cast to uint64 would wrap it to a huge number and
    // break the agreement with the model.
    case 1: return *v >= 0 ? RowValue::uint64(static_cast<uint64_t>(*v)) : RowValue::int64(*v);
    default: return RowValue::float64(*v);
  }
}

// Nulls last either way, numbers before texts, descending items reversed,
// ties by id.
bool model_less(const ModelRow& a, const ModelRow& b, const std::vector<GraphOrderDirection>& dirs) {
  for (size_t i = 0; i < dirs.size(); ++i) {
    const auto& x = a.items[i];
    const auto& y = b.items[i];
    if (!x || !y) {
      // Decided before the direction is looked at, so a descending item gives 2, 1, null and not
      // null, 2, 1. Two nulls tie and pass on to the next item.
      if (x.has_value() != y.has_value()) return x.has_value();
      continue;
    }
    if (*x == *y) continue;
    const bool lt = *x < *y;
    // Negating is a valid reversal because equal values were skipped above; otherwise equal rows
    // would each be less than the other and std::sort would have undefined behaviour.
    return dirs[i] == GraphOrderDirection::Desc ? !lt : lt;
  }
  return a.id < b.id;
}

TEST(GraphRowPaging, EveryPageIsTheMatchingSliceOfAFullSort) {
  // The seed is fixed, so the round number printed by a failing check comes back when the same
  // build runs again.
  std::mt19937 rng(104);
  for (int round = 0; round < 300; ++round) {
    const size_t n_items = rng() % 3;
    std::vector<GraphOrderDirection> dirs(n_items);
    for (auto& d : dirs) d = rng() % 2 ? GraphOrderDirection::Desc : GraphOrderDirection::Asc;
    std::vector<ModelRow> model(rng() % 25);
    std::vector<uint64_t> ids(model.size());
    // Id i falls in its own block of seven, 0 to 6, then 7 to 13, and so on, which makes ids
    // unique. The model order then has no ties, and the instability of std::sort cannot show.
    for (size_t i = 0; i < ids.size(); ++i) ids[i] = i * 7 + rng() % 7;
    std::shuffle(ids.begin(), ids.end(), rng);
    for (size_t r = 0; r < model.size(); ++r) {
      model[r].id = ids[r];
      for (size_t i = 0; i < n_items; ++i) {
        const unsigned pick = rng() % 6;
        // One pick in six is null, one is text "a" or "b", the others are -1 to 2. The subtraction
        // is unsigned, and the conversion to int turns the wrapped 0 - 1 into -1. So few values
        // make ties frequent.
        model[r].items.push_back(pick == 0 ? std::nullopt : std::optional<int>(pick == 1 ? 100 + rng() % 2 : rng() % 4 - 1));
      }
    }
    std::vector<OrderedGraphRow> rows;
    for (const auto& m : model) {
      OrderedGraphRow row;
      // The atoms are built once per row, so the numeric type drawn at random stays the same on
      // each page.
      for (const auto& item : m.items) row.sort_key.push_back(row_value_order_atom(item_value(item, rng)).value());
      row.row_key.push_back(CursorSortAtom::node_id(m.id));
      rows.push_back(std::move(row));
    }
    std::vector<size_t> order(model.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return model_less(model[a], model[b], dirs); });

    const uint64_t skip = rng() % 5;
    // At least 1, since a page of no rows could not move the cursor forward.
    const uint64_t limit = 1 + rng() % 6;
    const std::optional<uint64_t> logical_limit = rng() % 3 == 0 ? std::optional<uint64_t>(rng() % 12) : std::nullopt;
    // The expected rows: after the skip, at most the logical limit.
    std::vector<uint64_t> expected;
    // A skip beyond the last row leaves the expected list empty.
    for (size_t i = skip; i < order.size(); ++i) {
      if (logical_limit && expected.size() >= *logical_limit) break;
      expected.push_back(model[order[i]].id);
    }

    std::vector<uint64_t> got;
    uint64_t emitted = 0;
    std::optional<std::pair<SortAtomList, SortAtomList>> cursor;
    for (int page = 0;; ++page) {
      // There are at most 24 rows and a continued page must add at least one, so 40 pages are
      // reached only if the cursor stops advancing.
      ASSERT_LT(page, 40) << "round " << round << ": paging does not end";
      // The same skip is passed for each page; the cursor flag makes the window ignore it after
      // the first. The largest window, 4 + 6 + 1 = 11, stays far below the cap of 1000.
      const auto w = compute_page_window(skip, limit, logical_limit, cursor.has_value(), emitted, 1000).value();
      BoundedTopK top(w.row_window, dirs);
      for (const auto& row : rows) {
        // Rows up to and including the cursor's own row must drop out here, or the next page would
        // repeat them.
        if (cursor && !row_after_cursor(row, cursor->first, cursor->second, dirs)) continue;
        // The early rejection sees the sort key without the row key. If it refused a row that ties
        // on the sort key but wins by id, that row would be lost and the final comparison would
        // fail. With no ORDER BY items all sort keys tie.
        if (top.rejects_sort_key(row.sort_key)) continue;
        top.push(row);
      }
      EXPECT_LE(top.size(), w.row_window);
      GraphRowPageCut cut = select_page(top.take_sorted(), w.skip, w.page_rows);
      // The total must include this page before the next-cursor check and the cursor use it,
      // because it is measured against the logical limit.
      emitted = emitted_row_total(emitted, cut.rows.size()).value();
      for (const auto& r : cut.rows) got.push_back(r.row_key[0].as_node_id());
      if (!page_has_next_cursor(cut, logical_limit, emitted)) break;
      // The next page starts from the cursor's text, as a caller hands it back.
      GraphRowCursor next;
      // Relies on a page with a next cursor holding at least one row, since back() on an empty
      // vector is undefined.
      next.sort_key = cut.rows.back().sort_key;
      next.logical_row_key = cut.rows.back().row_key;
      next.rows_emitted_after_skip = emitted;
      GraphPageRequest request;
      request.cursor = encode_graph_row_cursor(next, 16384).value();
      auto decoded = decode_graph_row_cursor(request, {}).value();
      // Going through the text also tests the encoding: an atom that came back with a different
      // order would make later pages repeat or miss rows.
      ASSERT_TRUE(decoded);
      EXPECT_EQ(decoded->rows_emitted_after_skip, emitted);
      cursor.emplace(std::move(decoded->sort_key), std::move(decoded->logical_row_key));
    }
    EXPECT_EQ(got, expected) << "round " << round << " skip " << skip << " limit " << limit;
  }
}

// The same through order_rows_for_page: the ORDER BY items are property
// reads of each row's node (an absent property is Null), evaluated on the
// binding rows, and the logical row key is the node slot.
TEST(GraphRowPaging, OrderingBoundExpressionsOverBindingRowsGivesTheSlicesOfAFullSort) {
  std::mt19937 rng(27104);
  const GraphRowKeyItem key_items[] = {{"n", 0, GraphBindingKind::Node}};
  for (int round = 0; round < 200; ++round) {
    const size_t n_items = rng() % 3;
    std::vector<GraphOrderDirection> dirs(n_items);
    std::vector<std::pair<BoundGraphExpr, GraphSortDirection>> order_by;
    for (size_t i = 0; i < n_items; ++i) {
      dirs[i] = rng() % 2 ? GraphOrderDirection::Desc : GraphOrderDirection::Asc;
      order_by.emplace_back(BoundGraphExpr::Property{SlotRef{0, GraphBindingKind::Node}, fmt::format("p{}", i)},
                            dirs[i]);
    }
    std::vector<ModelRow> model(rng() % 25);
    std::vector<GraphBindingRow> rows;
    for (size_t r = 0; r < model.size(); ++r) {
      model[r].id = r * 3 + 1;
      GraphNodeValue node;
      // Creates the property map even if it stays empty. Without it the read would fail as a field
      // not loaded instead of giving Null for an absent property.
      node.props.emplace();
      for (size_t i = 0; i < n_items; ++i) {
        const unsigned pick = rng() % 5;
        const std::optional<int> item = pick == 0 ? std::nullopt : std::optional<int>(rng() % 3);
        model[r].items.push_back(item);
        if (item) node.props->emplace(fmt::format("p{}", i), GraphValue::int64(*item));
      }
      GraphBindingRow row;
      row.node_slots.push_back(NodeSlot{SlotState::Bound, NodeEntry(model[r].id, std::move(node))});
      rows.push_back(std::move(row));
    }
    // Only the binding rows are shuffled; the model keeps its order, and the two are matched by
    // id, not by position.
    std::shuffle(rows.begin(), rows.end(), rng);
    std::vector<size_t> order(model.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return model_less(model[a], model[b], dirs); });

    const uint64_t skip = rng() % 4;
    const uint64_t limit = 1 + rng() % 5;
    std::vector<uint64_t> expected;
    for (size_t i = skip; i < order.size(); ++i) expected.push_back(model[order[i]].id);

    std::vector<uint64_t> got;
    uint64_t emitted = 0;
    std::optional<OrderedGraphRow> last;
    for (int page = 0;; ++page) {
      ASSERT_LT(page, 40) << "round " << round << ": paging does not end";
      const auto w = compute_page_window(skip, limit, std::nullopt, last.has_value(), emitted, 1000).value();
      std::optional<GraphRowCursorPosition> cursor;
      // Here the position is taken straight from the kept row's keys, without the text form.
      if (last) cursor = GraphRowCursorPosition{last->sort_key, last->row_key};
      OrderedGraphRows ordered = order_rows_for_page(rows, order_by, key_items, cursor, w.row_window).value();
      // Every row past the cursor is seen, whether or not the window keeps it.
      const uint64_t before_cursor = last ? got.size() + skip : 0;
      // With 7 rows, skip 2 and 3 rows returned, 5 lie before the cursor and 2 must be seen. The
      // minimum keeps the unsigned subtraction from wrapping.
      EXPECT_EQ(ordered.rows_seen_for_page, model.size() - std::min<uint64_t>(before_cursor, model.size()));
      GraphRowPageCut cut = select_page(std::move(ordered.rows), w.skip, w.page_rows);
      emitted = emitted_row_total(emitted, cut.rows.size()).value();
      for (const auto& r : cut.rows) {
        got.push_back(r.row_key[0].as_node_id());
        ASSERT_EQ(r.row.node_slots.id(0), got.back());  // the kept row travels with its keys
      }
      if (!page_has_next_cursor(cut, std::nullopt, emitted)) break;
      // Moved out last, after the ids were read and the next-cursor check was made, because the
      // row left in the cut is then no longer usable.
      last = std::move(cut.rows.back());
    }
    EXPECT_EQ(got, expected) << "round " << round << " skip " << skip << " limit " << limit;
  }
}

TEST(GraphRowPaging, OrderingStopsAtTheFirstError) {
  GraphBindingRow row;
  row.node_slots.push_back(NodeSlot{SlotState::Bound, NodeEntry(1)});  // no props loaded
  std::vector<std::pair<BoundGraphExpr, GraphSortDirection>> order_by;
  order_by.emplace_back(BoundGraphExpr::Property{SlotRef{0, GraphBindingKind::Node}, "p"}, GraphSortDirection::Asc);
  const GraphRowKeyItem key_items[] = {{"n", 0, GraphBindingKind::Node}};
  EXPECT_EQ(order_rows_for_page({row}, order_by, key_items, std::nullopt, 5).error().message(),
            "graph row node value for bound node is missing loaded field 'props'");
  // The row has one node slot, number 0, so slot 1 does not exist. With no ORDER BY items the
  // error can come only from building the row key.
  const GraphRowKeyItem unbound[] = {{"m", 1, GraphBindingKind::Node}};
  EXPECT_EQ(order_rows_for_page({row}, {}, unbound, std::nullopt, 5).error().message(),
            "graph row node slot 1 is out of bounds");
}

TEST(GraphRowPaging, SevenRowsSkipTwoLimitThree) {
  std::vector<OrderedGraphRow> rows;
  // Rows arrive in descending order, so the result cannot come from input order. The unsigned loop
  // ends when id reaches 0, before it could wrap.
  for (uint64_t id = 7; id >= 1; --id) rows.push_back(OrderedGraphRow{{}, {CursorSortAtom::node_id(id)}, {}});
  // The window is 2 + 3 + 1 = 6, so rows 1 to 6 are kept and 7 falls out. Skipping 1 and 2 leaves
  // 3, 4, 5 as the page, and row 6 proves that more follows.
  const auto w = compute_page_window(2, 3, std::nullopt, false, 0, 100).value();
  BoundedTopK top(w.row_window, {});
  for (const auto& r : rows) top.push(r);
  GraphRowPageCut cut = select_page(top.take_sorted(), w.skip, w.page_rows);
  ASSERT_EQ(cut.rows.size(), 3u);
  EXPECT_EQ(cut.rows[0].row_key[0].as_node_id(), 3u);
  EXPECT_TRUE(page_has_next_cursor(cut, std::nullopt, 3));
  // The next page, after row 5: rows 6 and 7, no cursor.
  const auto w2 = compute_page_window(0, 3, std::nullopt, true, 3, 100).value();
  BoundedTopK top2(w2.row_window, {});
  for (const auto& r : rows) {
    if (row_after_cursor(r, {}, cut.rows.back().row_key, {})) top2.push(r);
  }
  GraphRowPageCut cut2 = select_page(top2.take_sorted(), w2.skip, w2.page_rows);
  ASSERT_EQ(cut2.rows.size(), 2u);
  EXPECT_EQ(cut2.rows[1].row_key[0].as_node_id(), 7u);
  EXPECT_FALSE(page_has_next_cursor(cut2, std::nullopt, 5));
  // A capacity of 0 keeps nothing.
  BoundedTopK none(0, {});
  none.push(rows[0]);
  EXPECT_EQ(none.size(), 0u);
}

// A path of 0 to 2 hops over ids of few values.
std::pair<std::vector<NodeId>, std::vector<EdgeId>> few_id_path(std::mt19937& rng) {
  std::pair<std::vector<NodeId>, std::vector<EdgeId>> p;
  const size_t hops = rng() % 3;
  for (size_t i = 0; i <= hops; ++i) p.first.push_back(1 + rng() % 2);
  for (size_t i = 0; i < hops; ++i) p.second.push_back(1 + rng() % 2);
  return p;
}

// Rows of two node slots, one edge slot, one edge and one path occurrence
// and one path slot, ids drawn from few values so that rows tie, some slots
// null.
GraphBindingRow id_row(std::mt19937& rng) {
  const auto id = [&] { return 1 + rng() % 3; };
  // About one slot in five is null. The state is drawn before its entry, because most entries
  // below carry an id only when bound.
  const auto state = [&] { return rng() % 5 == 0 ? SlotState::Null : SlotState::Bound; };
  GraphBindingRow row;
  for (int i = 0; i < 2; ++i) {
    const SlotState s = state();
    row.node_slots.push_back(NodeSlot{s, s == SlotState::Bound ? NodeEntry(id()) : NodeEntry()});
  }
  const SlotState e = state();
  row.edge_slots.push_back(EdgeSlot{e, e == SlotState::Bound ? EdgeEntry(id()) : EdgeEntry()});
  const SlotState h = state();
  row.hidden_slots.push_back(HiddenSlot{h, EdgeOccurrence{h == SlotState::Bound ? id() : 0}});
  const SlotState o = state();
  auto [occ_nodes, occ_edges] = few_id_path(rng);
  // Unlike the other slots, this one keeps its ids when the state is Null, so both orderings must
  // agree on a null slot with leftover ids.
  row.hidden_slots.push_back(HiddenSlot{o, PathOccurrence{std::move(occ_nodes), std::move(occ_edges)}});
  const SlotState p = state();
  RowPathValue path;
  std::tie(path.node_ids, path.edge_ids) = few_id_path(rng);
  row.path_slots.push_back(PathSlot{p, p == SlotState::Bound ? std::move(path) : RowPathValue()});
  return row;
}

Bytes key_bytes(std::span<const CursorSortAtom> atoms) {
  Bytes out;
  encode_sort_atoms(out, atoms).value();
  return out;
}

// Rebuilds the keys from each row's own slots instead of reading the stored row_key, which checks
// that the right rows were kept and in the right order.
std::vector<Bytes> key_list(const std::vector<OrderedGraphRow>& rows, std::span<const GraphRowKeyItem> items) {
  std::vector<Bytes> out;
  for (const OrderedGraphRow& r : rows) out.push_back(key_bytes(slot_key_atoms(r.row, items).value()));
  return out;
}

TEST(GraphRowPaging, CutByIdsIsTheGeneralOrderAndCut) {
  // The items name all six slots that id_row fills, in an order that mixes kinds; slot numbers
  // count within a kind. Rows that tie on this key are therefore interchangeable, and comparing
  // key lists is enough.
  const std::vector<GraphRowKeyItem> items = {{"e", 0, GraphBindingKind::Edge},
                                              {"a", 1, GraphBindingKind::Node},
                                              {"h", 0, GraphBindingKind::Hidden},
                                              {"q", 1, GraphBindingKind::Hidden},
                                              {"p", 0, GraphBindingKind::Path},
                                              {"b", 0, GraphBindingKind::Node}};
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    std::vector<GraphBindingRow> rows(rng() % 30);
    for (GraphBindingRow& r : rows) r = id_row(rng);
    const GraphRowPageWindow w = compute_page_window(rng() % 6, 1 + rng() % 10, std::nullopt, false, 0, 1000).value();
    // The cut gets its own copy, since the general order below still needs the untouched rows.
    std::vector<GraphBindingRow> mine = rows;
    const std::optional<GraphRowPageCut> cut = cut_page_by_slot_ids(mine, items, w);
    // Windows run from 2 to 16 and row counts from 0 to 29, so both outcomes occur. The shortcut
    // must decline when a row would not fit, for example 8 rows against a window of 6.
    if (rows.size() > w.row_window) {
      EXPECT_FALSE(cut) << "round " << round << ": the window does not hold every row";
      continue;
    }
    ASSERT_TRUE(cut) << "round " << round;
    const GraphRowPageCut want = select_page(
        order_rows_for_page(rows, {}, items, std::nullopt, w.row_window).value().rows, w.skip, w.page_rows);
    EXPECT_EQ(cut->rows_past_page, want.rows_past_page) << "round " << round;
    ASSERT_EQ(key_list(cut->rows, items), key_list(want.rows, items)) << "round " << round;
    if (!want.rows.empty()) {
      // The stored key is compared for the last row alone, the one from which a next cursor is
      // made.
      EXPECT_EQ(key_bytes(cut->rows.back().row_key), key_bytes(want.rows.back().row_key)) << "round " << round;
      EXPECT_TRUE(cut->rows.back().sort_key.empty());
    }
  }
}

TEST(GraphRowPaging, CutByIdsLeavesOtherKeysToTheGeneralOrder) {
  std::mt19937 rng(8);
  const GraphRowPageWindow w = compute_page_window(0, 10, std::nullopt, false, 0, 1000).value();
  struct Case {
    const char* what;
    std::vector<GraphRowKeyItem> items;
    void (*change)(GraphBindingRow&);
  };
  // The window of 0 + 10 + 1 = 11 holds both rows, so a refusal can come only from the keys. The
  // path occurrence breaks the rule of one node more than edges.
  const Case cases[] = {
      {"an unbound node slot", {{"a", 0, GraphBindingKind::Node}},
       [](GraphBindingRow& r) { r.node_slots.set(0, NodeSlot{}); }},
      {"a slot out of bounds", {{"a", 5, GraphBindingKind::Node}}, [](GraphBindingRow&) {}},
      {"a path occurrence of two nodes and no edge", {{"q", 1, GraphBindingKind::Hidden}},
       [](GraphBindingRow& r) { r.hidden_slots.set(1, HiddenSlot{SlotState::Bound, PathOccurrence{{1, 2}, {}}}); }},
      {"a path slot out of bounds", {{"p", 3, GraphBindingKind::Path}}, [](GraphBindingRow&) {}},
      {"a scalar slot", {{"s", 0, GraphBindingKind::Scalar}}, [](GraphBindingRow&) {}},
  };
  for (const Case& c : cases) {
    std::vector<GraphBindingRow> rows = {id_row(rng), id_row(rng)};
    // Only the last row is changed, so for the cases that alter a row, looking at the first row is
    // not enough to find the reason to decline.
    c.change(rows.back());
    EXPECT_FALSE(cut_page_by_slot_ids(rows, c.items, w)) << c.what;
    // After declining, both rows must still be in the vector, so that a caller can pass them on to
    // the general order.
    EXPECT_EQ(rows.size(), 2u) << c.what;
  }
}

}  // namespace graph_row_page_test
}  // namespace velstrand::query
