// Native pipeline pages over a table of input rows (scalars g, x and a
// unique i, with nulls, and numbers of every variant, 2 and 2.0 among them):
// for a table of WITH/RETURN chains (each aggregate with and without
// DISTINCT, DISTINCT rows, ORDER BY, SKIP, LIMIT and WHERE, grouping with
// null keys, UNION and UNION ALL) the rows equal a brute-force model of the
// same rows; pages resumed by their cursors visit every row once, ties
// included; every cap passes at N and fails at N + 1.
#include "query/exec/stages/pipeline_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "engine/engine.h"
#include "query/exec/graph_value_text.h"
#include "query/explain/pipeline_explain.h"
#include "query/node_query_test_util.h"
#include "query/plan/pipeline_compile.h"
#include "query/plan/pipeline_schema.h"
#include "query/exec/stages/pipeline_rows.h"
#include "query/expr/cursor_text.h"
#include "testing/temp_dir.h"

namespace velstrand::query {
namespace pipeline_exec_test {

using E = GraphExpr;
using F = GraphAggregateFunction;
using K = GraphBindingKind;

// --- the input rows and their model ---

// Null, Int, Float or UInt.
using Val = std::variant<std::monostate, int64_t, double, uint64_t>;

// The three scalars of one input row. Tests read i as the row's identity, so it must be unique and
// not negative within a table: Input::rows also turns it into the row's cursor key.
struct InRow {
  Val g;
  Val x;
  int64_t i = 0;
};

// Index 0 is std::monostate, the alternative a default-built Val{} holds, so an empty Val is the
// null of the model.
bool is_null(const Val& v) { return v.index() == 0; }
// The number behind a value, whatever its variant: 5, 5u and 5.0 all give 5.0, which is how the
// model treats them as equal. Not for null: the last std::get would throw std::bad_variant_access.
// Integers beyond 2^53 would lose digits here, so the tables keep to small ones.
double num(const Val& v) {
  if (auto* a = std::get_if<int64_t>(&v)) return static_cast<double>(*a);
  if (auto* b = std::get_if<double>(&v)) return *b;
  return static_cast<double>(std::get<uint64_t>(v));
}
// Text of a model value in the form graph_value_text gives a result cell, so rows compare as
// strings. The variant stays visible: 5 is "5", 5.0 is "F5" and 5u is "5u". A row that shows the
// wrong one of several equal values therefore fails a test even though the numbers match.
std::string vtext(const Val& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return std::to_string(std::get<int64_t>(v));
    case 2: return "F" + graph_value_text::float_text(std::get<double>(v));
    default: return std::to_string(std::get<uint64_t>(v)) + "u";
  }
}
// Keeps the variant, UInt apart from Int, since vtext expects the engine to hand the same variant
// back.
RowValue row_value(const Val& v) {
  switch (v.index()) {
    case 0: return RowValue::null();
    case 1: return RowValue::int64(std::get<int64_t>(v));
    case 2: return RowValue::float64(std::get<double>(v));
    default: return RowValue::uint64(std::get<uint64_t>(v));
  }
}
// Canonical identity: null, or the number.
std::optional<double> ckey(const Val& v) { return is_null(v) ? std::nullopt : std::optional(num(v)); }

// A fixed table, so that a failure repeats. Both column lists hold null and one number in several
// variants: g has five canonical values in six entries (2 and 2.0 are one), x has six in eight (5,
// 5u and 5.0 are one). Tests that count groups or keys depend on these lists, so a new entry
// changes their numbers.
std::vector<InRow> input_table(size_t n) {
  const Val gs[] = {Val{}, Val{int64_t{1}}, Val{int64_t{2}}, Val{2.0}, Val{uint64_t{3}}, Val{int64_t{-4}}};
  const Val xs[] = {Val{int64_t{5}}, Val{}, Val{1.5}, Val{int64_t{-2}}, Val{uint64_t{5}}, Val{int64_t{7}}, Val{5.0},
                    Val{int64_t{0}}};
  std::vector<InRow> rows;
  // As 7 % 6 is 1, g simply cycles through its six entries. For x, 3 shares no factor with 8, so
  // each block of eight rows takes all eight entries once, and k / 8 shifts the next block by one:
  // row 0 takes entry 0, row 8 entry (24 + 1) % 8 = 1. Without the shift the two columns would
  // repeat together every 24 rows.
  for (size_t k = 0; k < n; ++k) rows.push_back({gs[(k * 7) % 6], xs[(k * 3 + k / 8) % 8], static_cast<int64_t>(k)});
  return rows;
}

// The schema the pipelines are compiled against and the rows they are fed, kept together because
// the slot references are only meaningful for this schema. The constructor adds the slots in the
// order g, x, i and then the cursor key, and rows() fills all four.
struct Input {
  GraphBindingSchema schema;
  SlotRef g, x, i, key;
  Input() {
    // g and x are nullable because the table binds nulls to them; i is not, as each row has one.
    g = add_binding_slot(schema, "g", K::Scalar, true).value();
    x = add_binding_slot(schema, "x", K::Scalar, true).value();
    i = add_binding_slot(schema, "i", K::Scalar, false).value();
    key = ensure_pipeline_cursor_key(schema).value();
  }
  std::vector<GraphBindingRow> rows(const std::vector<InRow>& in) const {
    std::vector<GraphBindingRow> out;
    for (const InRow& r : in) {
      GraphBindingRow b = new_binding_row(schema);
      EXPECT_TRUE(bind_value_to_slot(b, g, row_value(r.g)));
      EXPECT_TRUE(bind_value_to_slot(b, x, row_value(r.x)));
      EXPECT_TRUE(bind_value_to_slot(b, i, RowValue::int64(r.i)));
      // The cursor key is i as eight big-endian bytes, so i = 1 is seven zero bytes and a 1.
      // Compared byte by byte, such keys rank as the numbers do, and a unique i makes a unique
      // key, which is what tells two otherwise equal rows apart when a page is resumed.
      Bytes k;
      put_be<uint64_t>(k, static_cast<uint64_t>(r.i));
      EXPECT_TRUE(bind_value_to_slot(b, key, RowValue::bytes(std::move(k))));
      out.push_back(std::move(b));
    }
    return out;
  }
};

// --- requests ---

GraphProjectItem item(E e, std::optional<std::string> alias = std::nullopt) {
  // Without an alias a binding keeps its own name as the column: item(E::binding("g")) gives
  // column g, which later stages can bind again.
  return GraphProjectItem{std::move(e), std::move(alias), GraphItemProjection::auto_mode()};
}
// Without an argument the aggregate has no input column: Count then counts every row, while Count
// over x leaves out the rows whose x is null.
E agg(F f, bool distinct, std::optional<std::string> arg) {
  return E::aggregate(f, distinct, arg ? std::optional(E::binding(*arg)) : std::nullopt);
}
GraphProjectStage project(GraphProjectKind kind, std::vector<GraphProjectItem> items) {
  GraphProjectStage p;
  p.kind = kind;
  p.items = GraphReturn::of_items(std::move(items));
  return p;
}
GraphPipelineQuery pipeline(std::vector<GraphProjectStage> stages) {
  GraphPipelineQuery q;
  for (auto& s : stages) q.stages.push_back(GraphPipelineStage{std::move(s)});
  // More than any table here produces, so a query run as it stands gives its whole result in one
  // page. Tests of paging lower the limit themselves.
  q.page.limit = 1000;
  return q;
}

// --- running ---

struct Db {
  // Declared before the engine because the engine is opened in it; members are destroyed in
  // reverse, so the handle goes before the directory does.
  testing::TempDir dir;
  EngineHandle db = node_query_test_util::open_unattended_engine(dir.path());
};

// One engine for all tests of the process, opened at the first call. Tests only take read guards
// from it, and the table rows come from memory, so they don't disturb each other through it.
Db& db() {
  static Db d;
  return d;
}

// A page result reduced to what the tests compare. next_cursor is set only when another page
// follows, and plan only when the query asked for it.
struct Page {
  std::vector<std::string> rows;  // cells joined by " | "
  std::optional<std::string> next_cursor;
  GraphPipelineStats stats;
  std::optional<GraphPipelineExplain> plan;
};

// The separator goes in only once there is text before it, so the cells 1 and null give "1 |
// null", the same form the models build by hand.
std::string row_text(const GraphOutputRow& cells) {
  std::string out;
  for (const GraphValue& c : cells) out += (out.empty() ? "" : " | ") + graph_value_text::text(c);
  return out;
}

// `adjust` may change the compiled pipeline before it runs.
Result<Page> run_page(const GraphPipelineQuery& q, const std::vector<InRow>& in,
                      void (*adjust)(CompiledGraphPipeline&) = nullptr) {
  // Compiling against the input schema lets a query bind g, x and i without a MATCH stage before
  // it. The query is compiled anew for each page, so a resumed page also shows that the
  // fingerprints come out the same.
  const Input input;
  CompiledGraphPipeline compiled = VS_TRY(compile_graph_pipeline(q, input.schema, 0));
  // Changes made here come after the request checks of the compile step, so a test can run a
  // pipeline with options a request could not ask for.
  if (adjust != nullptr) adjust(compiled);
  std::optional<GraphPipelineCursor> cursor;
  // A cursor that does not decode ends the call here, before a read begins, and its message is
  // what error_of returns.
  if (q.page.cursor) cursor = VS_TRY(decode_native_pipeline_cursor(*q.page.cursor, q.options.max_cursor_bytes));
  // Joins the cursor with the request's own skip and epoch. Where they disagree this step fails,
  // so those errors come before any fingerprint is compared.
  const PipelinePageState state =
      VS_TRY(resolve_pipeline_page_state(std::move(cursor), q.page.skip, q.at_epoch, q.options.max_skip, 1000));
  // The guard has to outlive the run, which reads through its view.
  ReadGuard guard = VS_TRY(begin_read(*db().db));
  NativePipelinePage page =
      VS_TRY(run_pipeline_page_over_rows(guard.view(), compiled, state, nullptr, input.rows(in)));
  Page out;
  for (const GraphOutputRow& r : page.result.rows) out.rows.push_back(row_text(r));
  out.next_cursor = page.result.next_cursor;
  out.stats = page.result.stats;
  if (page.result.plan) out.plan = render_pipeline_explain(std::move(*page.result.plan));
  return out;
}

// For queries expected to work. A failure is recorded and an empty page returned, so the caller's
// comparisons fail as well but nothing dereferences an error; the message is only read when the
// check has failed.
Page page_of(const GraphPipelineQuery& q, const std::vector<InRow>& in) {
  auto r = run_page(q, in);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : Page{};
}

// For queries expected to fail. Gives the bare message, without the error kind in front, or
// "<ok>", so one comparison covers both outcomes.
std::string error_of(const GraphPipelineQuery& q, const std::vector<InRow>& in) {
  auto r = run_page(q, in);
  return r ? "<ok>" : std::string(r.error().message());
}

// For results whose order is not under test. Duplicates stay, so a lost or repeated row still
// shows as a difference.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// --- the aggregate model ---

struct Group {
  // The key as the first row of the group had it. The map key is only the number, so whether the
  // group shows 2 or F2 has to be remembered here.
  Val first_g;
  std::vector<Val> xs;  // in row order
  uint64_t rows = 0;
};

// Groups by canonical g, null first, numbers ascending.
std::vector<Group> model_groups(const std::vector<InRow>& in, bool by_g) {
  // std::optional orders an empty value before any number, which puts the null group first. A NaN
  // key would break the map's ordering, so tables for this model must not hold one.
  std::map<std::optional<double>, Group> groups;
  for (const InRow& r : in) {
    // With by_g false each row lands under the empty key, giving a single global group. An empty
    // table gives no group at all, unlike a global aggregate in the engine, so that case has a
    // test of its own.
    Group& grp = groups[by_g ? ckey(r.g) : std::nullopt];
    if (grp.rows == 0) grp.first_g = r.g;
    ++grp.rows;
    grp.xs.push_back(r.x);
  }
  std::vector<Group> out;
  for (auto& [k, grp] : groups) out.push_back(std::move(grp));
  return out;
}

// The values an aggregate gets to see: nulls never, and with DISTINCT only the first of each
// number. The kept variant matters: 5 then 5.0 is fed as 5 alone, so a DISTINCT sum is the integer
// 5, while the plain sum is the float 10.
std::vector<Val> fed(const std::vector<Val>& xs, bool distinct) {
  std::vector<Val> out;
  std::set<double> seen;
  for (const Val& v : xs) {
    if (is_null(v)) continue;
    if (distinct && !seen.insert(num(v)).second) continue;
    out.push_back(v);
  }
  return out;
}

// The expected cell text for one group. It depends on the order of xs, which is row order: Collect
// lists the values in it, Min and Max show the first of several equal ones, and float sums round
// by it.
std::string model_aggregate(F f, bool distinct, const std::vector<Val>& xs) {
  const std::vector<Val> vs = fed(xs, distinct);
  switch (f) {
    case F::Count: return std::to_string(vs.size()) + "u";
    case F::Sum: {
      // With nothing left to add, as when each x of a group is null, the result is null and not 0.
      // Avg, Min and Max do the same; Count gives 0u and Collect an empty list.
      if (vs.empty()) return "null";
      bool is_float = false;
      int64_t is = 0;
      double fs = 0;
      for (const Val& v : vs) {
        // Integers are added as integers until the first float, which turns the running total into
        // a float for good. For 5, 1.5, -2: is = 5, then fs = 5 + 1.5 = 6.5, then 4.5. An integer
        // total is printed as Int even if UInt values went into it.
        if (!is_float && v.index() != 2) {
          is += static_cast<int64_t>(num(v));
        } else if (!is_float) {
          fs = static_cast<double>(is) + num(v);
          is_float = true;
        } else {
          fs = num(v) + fs;
        }
      }
      return is_float ? "F" + graph_value_text::float_text(fs) : std::to_string(is);
    }
    case F::Avg: {
      if (vs.empty()) return "null";
      double s = 0;
      for (const Val& v : vs) s = num(v) + s;
      return "F" + graph_value_text::float_text(s / static_cast<double>(vs.size()));
    }
    case F::Min:
    case F::Max: {
      if (vs.empty()) return "null";
      Val best = vs[0];
      for (const Val& v : vs) {
        // The comparison is strict, so an equal later value does not replace the earlier one: the
        // maximum of 5, 5u and 5.0 reads "5", not "F5".
        if (f == F::Min ? num(v) < num(best) : num(v) > num(best)) best = v;
      }
      return vtext(best);
    }
    case F::Collect: {
      std::string out = "[";
      // The text starts as "[", so a length above 1 means an element has already been written.
      for (const Val& v : vs) out += (out.size() > 1 ? ", " : "") + vtext(v);
      return out + "]";
    }
  }
  return "?";
}

// Runs 24 combinations: with and without the key g, six functions, with and without DISTINCT. The
// second count has no argument and so checks the group's size, null x included. With 40 rows the
// groups of g = 2 and g = 2.0 merge into one of 14 rows, shown as "2" because row 2 comes before
// row 3.
TEST(PipelineExec, GroupedAggregatesEqualTheModel) {
  const std::vector<InRow> in = input_table(40);
  for (bool by_g : {true, false}) {
    for (F f : {F::Count, F::Sum, F::Avg, F::Min, F::Max, F::Collect}) {
      for (bool distinct : {false, true}) {
        std::vector<GraphProjectItem> items;
        if (by_g) items.push_back(item(E::binding("g")));
        items.push_back(item(agg(f, distinct, "x"), "a"));
        items.push_back(item(agg(F::Count, false, std::nullopt), "rows"));
        const Page page = page_of(pipeline({project(GraphProjectKind::Return, std::move(items))}), in);
        std::vector<std::string> want;
        for (const Group& grp : model_groups(in, by_g)) {
          want.push_back((by_g ? vtext(grp.first_g) + " | " : "") + model_aggregate(f, distinct, grp.xs) + " | " +
                         std::to_string(grp.rows) + "u");
        }
        EXPECT_EQ(sorted(page.rows), sorted(want)) << static_cast<int>(f) << " distinct " << distinct;
        // Five groups with the key g, one without; a global aggregate counts as one group too.
        EXPECT_EQ(page.stats.groups, want.size());
      }
    }
  }
}

// Without keys there is one group even when no row arrives, so its row shows the empty value of
// each aggregate. With a key, groups come only from rows, so no rows means no output.
TEST(PipelineExec, GlobalAggregateOverNoRowsYieldsOneRowAndGroupedNone) {
  EXPECT_EQ(page_of(pipeline({project(GraphProjectKind::Return,
                                      {item(agg(F::Count, false, std::nullopt), "c"), item(agg(F::Sum, false, "x"), "s"),
                                       item(agg(F::Collect, false, "x"), "l")})}),
                    {})
                .rows,
            (std::vector<std::string>{"0u | null | []"}));
  EXPECT_TRUE(page_of(pipeline({project(GraphProjectKind::Return,
                                        {item(E::binding("g")), item(agg(F::Count, false, std::nullopt), "c")})}),
                      {})
                  .rows.empty());
}

TEST(PipelineExec, GroupsComeOutInKeyOrderWithTheFirstRowsKey) {
  // Without ORDER BY a grouped WITH hands its groups on in key order, a
  // null key first; 2 and 2.0 are one group showing the first row's 2.
  const std::vector<InRow> in{{Val{2.0}, Val{}, 0}, {Val{int64_t{2}}, Val{}, 1}, {Val{}, Val{}, 2},
                              {Val{int64_t{-1}}, Val{}, 3}};
  GraphProjectStage with = project(GraphProjectKind::With, {item(E::binding("g")), item(agg(F::Count, false, std::nullopt), "c")});
  GraphProjectStage ret = project(GraphProjectKind::Return, {item(agg(F::Collect, false, "g"), "gs")});
  // Collect leaves out nulls, so only two of the three keys appear. The 2.0 of the first row
  // stands for its group, hence F2 although an Int 2 follows.
  EXPECT_EQ(page_of(pipeline({with, ret}), in).rows, (std::vector<std::string>{"[-1, F2]"}));
  GraphProjectStage ret_all = project(GraphProjectKind::Return, {item(agg(F::Collect, false, "c"), "cs")});
  // A count is never null, so all three groups are listed here: one row each for null and -1, then
  // two for 2.
  EXPECT_EQ(page_of(pipeline({with, ret_all}), in).rows, (std::vector<std::string>{"[1u, 1u, 2u]"}));
}

TEST(PipelineExec, DistinctOrderSkipLimitWhereEqualTheModel) {
  const std::vector<InRow> in = input_table(50);
  // RETURN DISTINCT g: the first row of each canonical value.
  {
    GraphProjectStage s = project(GraphProjectKind::Return, {item(E::binding("g"))});
    s.distinct = true;
    std::vector<std::string> want;
    std::set<std::optional<double>> seen;
    for (const InRow& r : in) {
      // insert reports whether the value was new, so only its first row is kept. Row 3 has 2.0 and
      // is dropped, as row 2 already brought in 2.
      if (seen.insert(ckey(r.g)).second) want.push_back(vtext(r.g));
    }
    const Page page = page_of(pipeline({s}), in);
    EXPECT_EQ(sorted(page.rows), sorted(want));
    // The keys DISTINCT keeps are counted as groups as well, five here, although the query has no
    // aggregate.
    EXPECT_EQ(page.stats.groups, want.size());
  }
  // WITH x, i ORDER BY x DESC, i SKIP 3 LIMIT 20 WHERE x > 0 RETURN x, i
  // ORDER BY i: nulls last in both directions, the filter after the window.
  for (GraphOrderDirection dir : {GraphOrderDirection::Desc, GraphOrderDirection::Asc}) {
    GraphProjectStage with = project(GraphProjectKind::With, {item(E::binding("x")), item(E::binding("i"))});
    with.order_by.push_back({E::binding("x"), dir});
    with.order_by.push_back({E::binding("i"), GraphOrderDirection::Asc});
    // The order of the steps is what this query tests. Ascending, the first 18 of 50 sorted rows
    // are six each of -2, 0 and 1.5, and the window takes rows 3 to 22. That holds nine rows of -2
    // and 0, which WHERE then removes, leaving 11. Filtering first would give 20.
    with.skip = E::uint64(3);
    with.limit = E::uint64(20);
    with.where_ = E::binary(E::binding("x"), GraphBinaryOp::Gt, E::int64(0));
    GraphProjectStage ret = project(GraphProjectKind::Return, {item(E::binding("x")), item(E::binding("i"))});
    ret.order_by.push_back({E::binding("i"), GraphOrderDirection::Asc});
    std::vector<InRow> m = in;
    std::stable_sort(m.begin(), m.end(), [&](const InRow& a, const InRow& b) {
      // If just one side is null the other goes first, whatever the direction; reversing an
      // ascending sort for DESC would put the nulls at the front.
      if (is_null(a.x) != is_null(b.x)) return is_null(b.x);
      if (!is_null(a.x) && num(a.x) != num(b.x)) {
        return dir == GraphOrderDirection::Desc ? num(a.x) > num(b.x) : num(a.x) < num(b.x);
      }
      // i is unique, so no two rows tie and the expected order is exact, which is why the result
      // below is compared unsorted.
      return a.i < b.i;
    });
    std::vector<InRow> window(m.begin() + 3, m.begin() + 23);
    std::erase_if(window, [](const InRow& r) { return is_null(r.x) || num(r.x) <= 0; });
    std::sort(window.begin(), window.end(), [](const InRow& a, const InRow& b) { return a.i < b.i; });
    std::vector<std::string> want;
    for (const InRow& r : window) want.push_back(vtext(r.x) + " | " + std::to_string(r.i));
    EXPECT_EQ(page_of(pipeline({with, ret}), in).rows, want) << static_cast<int>(dir);
  }
  // ORDER BY x DESC alone: nulls last, ties in a fixed order.
  {
    GraphProjectStage ret = project(GraphProjectKind::Return, {item(E::binding("x"))});
    ret.order_by.push_back({E::binding("x"), GraphOrderDirection::Desc});
    const Page page = page_of(pipeline({ret}), in);
    std::vector<InRow> m = in;
    std::stable_sort(m.begin(), m.end(), [](const InRow& a, const InRow& b) {
      if (is_null(a.x) != is_null(b.x)) return is_null(b.x);
      return !is_null(a.x) && num(a.x) > num(b.x);
    });
    ASSERT_EQ(page.rows.size(), m.size());
    // Seven of the 50 rows have a null x, so positions 43 to 49 must read null and no earlier one
    // may.
    for (size_t k = 0; k < m.size(); ++k) {
      // Equal values may differ in variant (5, 5u, 5.0): compare by value.
      EXPECT_EQ(page.rows[k] == "null", is_null(m[k].x)) << k;
    }
    EXPECT_EQ(page.rows.back(), "null");
  }
}

TEST(PipelineExec, UnionAndUnionAllEqualTheModel) {
  const std::vector<InRow> in = input_table(30);
  for (bool all : {true, false}) {
    // Both branches read the same input rows and name their column v, so their rows line up as one
    // result.
    GraphPipelineQuery b1 = pipeline({project(GraphProjectKind::Return, {item(E::binding("g"), "v")})});
    GraphPipelineQuery b2 = pipeline({project(GraphProjectKind::Return, {item(E::binding("x"), "v")})});
    GraphUnionStage u;
    u.all = all;
    u.branches = {b1, b2};
    GraphPipelineQuery q;
    q.stages.push_back(GraphPipelineStage{std::move(u)});
    q.page.limit = 1000;
    const Page page = page_of(q, in);
    EXPECT_EQ(page.stats.union_branches, 2u);
    if (all) {
      std::vector<std::string> want;
      for (const InRow& r : in) want.push_back(vtext(r.g));
      for (const InRow& r : in) want.push_back(vtext(r.x));
      // UNION ALL keeps all 60 rows, equal ones included, and tracks no keys for them.
      EXPECT_EQ(sorted(page.rows), sorted(want));
      EXPECT_EQ(page.stats.union_dedup_keys, 0u);
    } else {
      std::set<std::optional<double>> keys;
      for (const InRow& r : in) keys.insert(ckey(r.g));
      for (const InRow& r : in) keys.insert(ckey(r.x));
      // g has five canonical values and x six, with null in both, so ten rows remain. The count
      // uses numbers, so keeping both 5 and 5.0 would exceed it; the texts below then show that no
      // row was given twice.
      EXPECT_EQ(page.rows.size(), keys.size());
      EXPECT_EQ(page.stats.union_dedup_keys, keys.size());
      std::set<std::string> texts(page.rows.begin(), page.rows.end());
      EXPECT_EQ(texts.size(), page.rows.size());
    }
  }
}

TEST(PipelineExec, UnionCapsAndNestedBranchCounts) {
  const std::vector<InRow> in = input_table(12);
  std::set<std::optional<double>> keys;
  for (const InRow& r : in) keys.insert(ckey(r.g));
  GraphPipelineQuery b = pipeline({project(GraphProjectKind::Return, {item(E::binding("g"), "v")})});
  GraphUnionStage u;
  u.branches = {b, b};
  GraphPipelineQuery q;
  // Copied rather than moved, since the same union is nested in another one below.
  q.stages.push_back(GraphPipelineStage{u});
  q.page.limit = 100;
  // Both branches give the same five canonical values, so the 24 rows need five keys: a cap of 5
  // passes, and with 4 the fifth new key fails the query.
  q.options.max_groups = keys.size();
  EXPECT_EQ(page_of(q, in).rows.size(), keys.size());
  q.options.max_groups = keys.size() - 1;
  EXPECT_EQ(error_of(q, in), fmt::format("GraphUnionStage DISTINCT exceeded max_groups {}", keys.size() - 1));
  // A Union as a branch of a Union of three: 3 + 2 branches run.
  GraphPipelineQuery inner;
  inner.stages.push_back(GraphPipelineStage{u});
  inner.page.limit = 100;
  GraphUnionStage outer;
  outer.all = true;
  outer.branches = {b, inner, b};
  GraphPipelineQuery nested;
  nested.stages.push_back(GraphPipelineStage{std::move(outer)});
  nested.page.limit = 100;
  const Page page = page_of(nested, in);
  // Branches are counted at both levels: three of the outer union and two of the nested one.
  EXPECT_EQ(page.stats.union_branches, 5u);
  // 12 + 5 + 12 = 29: the outer UNION ALL keeps the plain branches whole, and the nested DISTINCT
  // union adds one row for each canonical g.
  EXPECT_EQ(page.rows.size(), 2 * in.size() + keys.size());
}

// Every page of `q` resumed from the one before until no cursor is left.
std::vector<std::string> all_pages(GraphPipelineQuery q, const std::vector<InRow>& in, uint64_t limit) {
  q.page.limit = limit;
  std::vector<std::string> rows;
  // A cursor that does not move forward would loop for ever; the bound turns that into a failed
  // test.
  for (int guard = 0; guard < 1000; ++guard) {
    const Page page = page_of(q, in);
    EXPECT_LE(page.rows.size(), limit);
    rows.insert(rows.end(), page.rows.begin(), page.rows.end());
    if (!page.next_cursor) return rows;
    // A cursor promises that more rows exist, so a page that carries one must be full. Only the
    // last page may be short.
    EXPECT_EQ(page.rows.size(), limit);
    // Only the cursor changes. A skip set by the caller stays in the request, where it has to
    // agree with the skip the cursor records.
    q.page.cursor = page.next_cursor;
  }
  ADD_FAILURE() << "pages never ended";
  return rows;
}

TEST(PipelineExec, PagesVisitEveryRowOnceWithTies) {
  const std::vector<InRow> in = input_table(37);
  // x has six canonical values over 37 rows, so many rows tie and page ends fall between equal
  // ones. Only the cursor key can say which of them were already given.
  GraphProjectStage ordered = project(GraphProjectKind::Return, {item(E::binding("x")), item(E::binding("g"))});
  ordered.order_by.push_back({E::binding("x"), GraphOrderDirection::Desc});
  GraphProjectStage unordered = project(GraphProjectKind::Return, {item(E::binding("g")), item(E::binding("i"))});
  GraphProjectStage grouped =
      project(GraphProjectKind::Return, {item(E::binding("g")), item(agg(F::Sum, false, "x"), "s")});
  for (const GraphProjectStage& s : {ordered, unordered, grouped}) {
    GraphPipelineQuery q = pipeline({s});
    const std::vector<std::string> whole = page_of(q, in).rows;
    // For the two results of 37 rows, 36 leaves one row for a second page and 37 takes them all.
    // The grouped result has five rows, so there the limits 1 and 4 are the ones that page.
    for (uint64_t limit : {1, 4, 7, 36, 37}) EXPECT_EQ(all_pages(q, in, limit), whole) << limit;
    // A skip on the first page applies once.
    q.page.skip = 5;
    // The grouped result has exactly five rows, so skipping 5 expects nothing from it. For the
    // others, applying the skip again on each resumed page would lose five more rows every time.
    EXPECT_EQ(all_pages(q, in, 6), std::vector<std::string>(whole.begin() + 5, whole.end()));
  }
}

TEST(PipelineExec, CursorsAreBoundToTheirResultSet) {
  const std::vector<InRow> in = input_table(10);
  GraphPipelineQuery q = pipeline({project(GraphProjectKind::Return, {item(E::binding("i"))})});
  q.page.limit = 3;
  q.at_epoch = 77;
  const Page first = page_of(q, in);
  ASSERT_TRUE(first.next_cursor);
  GraphPipelineQuery next = q;
  next.page.cursor = first.next_cursor;
  // The request repeats epoch 77 and skip 0, just as the first page had them, so the cursor is
  // accepted.
  EXPECT_EQ(page_of(next, in).rows.size(), 3u);
  next.at_epoch = 78;
  EXPECT_EQ(error_of(next, in), "explicit at_epoch 78 does not match cursor epoch 77");
  // With no epoch in the request there is nothing to compare and the cursor's own is used, which
  // lets the skip check be reached.
  next.at_epoch.reset();
  next.page.skip = 2;
  EXPECT_EQ(error_of(next, in), "cursor page skip 2 does not match original skip 0");
  next.page.skip = 0;
  GraphPipelineQuery other = next;
  // The epoch and the skip agree now, so what remains to differ is the query itself: another
  // returned column changes its fingerprint.
  std::get<GraphProjectStage>(other.stages[0].v).items = GraphReturn::of_items({item(E::binding("g"))});
  EXPECT_EQ(error_of(other, in), "graph pipeline cursor query fingerprint mismatch");
  // A cursor of a first page taken with another skip.
  GraphPipelineQuery skipped = q;
  skipped.page.skip = 1;
  const Page s1 = page_of(skipped, in);
  next.page.cursor = s1.next_cursor;
  // The cursor records a skip of 1 and the request says 0, which passes, whereas the 2 above was
  // refused against a recorded 0.
  next.page.skip = 0;
  EXPECT_EQ(error_of(next, in), "<ok>");  // the skip comes with the cursor
  // A graph-row cursor is foreign here.
  next.page.cursor = "vlr32c1_AAAA";
  EXPECT_EQ(error_of(next, in), "invalid graph pipeline cursor prefix");
  // max_cursor_bytes passes at the payload's size and fails one below.
  const uint64_t payload = decode_base64url_cursor(first.next_cursor->substr(kGraphPipelineCursorPrefix.size()))->size();
  GraphPipelineQuery sized = q;
  // This request carries no cursor, so the cap acts on the one being written for the next page.
  sized.options.max_cursor_bytes = payload;
  EXPECT_EQ(error_of(sized, in), "<ok>");
  sized.options.max_cursor_bytes = payload - 1;
  EXPECT_EQ(error_of(sized, in), fmt::format("emitted graph pipeline cursor payload is {} bytes, exceeding "
                                             "max_cursor_bytes {}", payload, payload - 1));
  std::string damaged = *first.next_cursor;
  // Changes one character well past the prefix to another of the same alphabet. The text still
  // looks like a cursor, but its bytes no longer agree with the checksum.
  damaged[damaged.size() / 2] = damaged[damaged.size() / 2] == 'A' ? 'B' : 'A';
  next.page.cursor = damaged;
  EXPECT_NE(error_of(next, in), "<ok>");
}

TEST(PipelineExec, CapsPassAtTheLimitAndFailPastIt) {
  // Five canonical g values (2 and 2.0 are one), four of them not null.
  const std::vector<InRow> in = input_table(12);
  struct Case {
    std::function<void(GraphPipelineQuery&)> limit_at;  // sets the cap to n
    uint64_t n;
    std::string past;
  };
  const GraphProjectStage with_rows = project(GraphProjectKind::With, {item(E::binding("g")), item(E::binding("i"))});
  const GraphProjectStage grouped = project(GraphProjectKind::Return, {item(E::binding("g")), item(agg(F::Count, false, std::nullopt), "c")});
  GraphProjectStage distinct = project(GraphProjectKind::Return, {item(E::binding("g"))});
  distinct.distinct = true;
  GraphProjectStage ordered = project(GraphProjectKind::With, {item(E::binding("x")), item(E::binding("i"))});
  ordered.order_by.push_back({E::binding("x"), GraphOrderDirection::Asc});
  const GraphProjectStage collect = project(GraphProjectKind::Return, {item(agg(F::Collect, false, "i"), "l")});
  const GraphProjectStage count_distinct = project(GraphProjectKind::Return, {item(agg(F::Count, true, "g"), "c")});
  const GraphProjectStage ret_i = project(GraphProjectKind::Return, {item(E::binding("i"))});
  // One cap and a query that needs exactly n of it. set writes the cap into the options, and past
  // is the message for a cap of n - 1, so the number in it is one below n.
  struct Shape {
    std::vector<GraphProjectStage> stages;
    std::function<void(GraphPipelineOptions&, uint64_t)> set;
    uint64_t n;
    std::string past;
  };
  // Most shapes need 12 because there are 12 input rows. Grouping and DISTINCT rows need five
  // keys, null being one of them; a DISTINCT aggregate needs four, as nulls are not fed to it. The
  // plain RETURN reaches max_order_materialization without any ORDER BY.
  const Shape shapes[] = {
      {{with_rows, ret_i}, [](GraphPipelineOptions& o, uint64_t v) { o.max_pipeline_rows = v; }, 12,
       "graph pipeline exceeded max_pipeline_rows 11"},
      {{grouped}, [](GraphPipelineOptions& o, uint64_t v) { o.max_groups = v; }, 5,
       "graph pipeline exceeded max_groups 4"},
      {{distinct}, [](GraphPipelineOptions& o, uint64_t v) { o.max_groups = v; }, 5,
       "graph pipeline DISTINCT exceeded max_groups 4"},
      {{count_distinct}, [](GraphPipelineOptions& o, uint64_t v) { o.max_groups = v; }, 4,
       "graph pipeline aggregate DISTINCT exceeded max_groups 3"},
      {{ordered, ret_i}, [](GraphPipelineOptions& o, uint64_t v) { o.max_order_materialization = v; }, 12,
       "graph row max_order_materialization exceeded configured cap 11"},
      {{ret_i}, [](GraphPipelineOptions& o, uint64_t v) { o.max_order_materialization = v; }, 12,
       "graph row max_order_materialization exceeded configured cap 11"},
      {{collect}, [](GraphPipelineOptions& o, uint64_t v) { o.max_collect_items = v; }, 12,
       "graph pipeline collect exceeded max_collect_items 11"},
  };
  for (const Shape& s : shapes) {
    GraphPipelineQuery q = pipeline(s.stages);
    // A page smaller than the table shows that these caps measure the work behind a page: 12 rows
    // count against them even though at most five are returned.
    q.page.limit = 5;
    s.set(q.options, s.n);
    EXPECT_EQ(error_of(q, in), "<ok>") << s.past;
    s.set(q.options, s.n - 1);
    EXPECT_EQ(error_of(q, in), s.past);
  }
  // A terminal RETURN is bounded by the page, not by max_pipeline_rows.
  GraphPipelineQuery q = pipeline({ret_i});
  // A cap of 3 and yet five rows come out, since no stage hands rows on to another.
  q.options.max_pipeline_rows = 3;
  q.page.limit = 5;
  EXPECT_EQ(page_of(q, in).rows.size(), 5u);
  // A projection SKIP above max_skip fails even without rows.
  GraphProjectStage skipping = ret_i;
  skipping.skip = E::uint64(10);
  GraphPipelineQuery sq = pipeline({skipping});
  sq.options.max_skip = 10;
  // The cap passes at its own value, and the empty table shows that the number itself is checked,
  // not the rows skipped.
  EXPECT_EQ(error_of(sq, {}), "<ok>");
  sq.options.max_skip = 9;
  EXPECT_NE(error_of(sq, {}), "<ok>");
}

// CALL (g) { RETURN g AS h UNION ALL RETURN 7 AS h } RETURN g, i, h, or
// uncorrelated with no imports.
GraphPipelineQuery call_pipeline(bool correlated, std::vector<GraphPipelineStage> after, bool twins = false) {
  // Gives one of three first branches: a constant 7 equal to the second branch (twins), the
  // imported g, or a constant 1. With twins set, g is still imported when correlated is true, so
  // the subquery runs once per canonical g though nothing in it reads g.
  GraphPipelineQuery b1 = pipeline(
      {project(GraphProjectKind::Return, {item(twins ? E::int64(7) : correlated ? E::binding("g") : E::int64(1), "h")})});
  GraphPipelineQuery b2 = pipeline({project(GraphProjectKind::Return, {item(E::int64(7), "h")})});
  GraphUnionStage u;
  // With DISTINCT the twin rows would merge into one, and an h taken from g could be dropped too.
  u.all = true;
  u.branches = {b1, b2};
  GraphPipelineQuery inner;
  inner.stages.push_back(GraphPipelineStage{std::move(u)});
  inner.page.limit = 1000;
  GraphPipelineQuery q;
  // The import list decides whether the call is correlated; an empty one means the same inner
  // result serves each outer row.
  q.stages.push_back(GraphPipelineStage{GraphSubqueryStage(std::move(inner), correlated ? std::vector<std::string>{"g"}
                                                                                        : std::vector<std::string>{})});
  for (auto& st : after) q.stages.push_back(std::move(st));
  q.page.limit = 1000;
  return q;
}

TEST(PipelineExec, CallStagesEqualTheModel) {
  const std::vector<InRow> in = input_table(24);
  std::set<std::optional<double>> keys;
  for (const InRow& r : in) keys.insert(ckey(r.g));
  for (bool correlated : {true, false}) {
    GraphPipelineQuery q = call_pipeline(
        correlated, {GraphPipelineStage{project(GraphProjectKind::Return,
                                                {item(E::binding("g")), item(E::binding("i")), item(E::binding("h"))})}});
    const Page page = page_of(q, in);
    // One inner run per canonical g, seeded with the first row of the key:
    // rows whose g is 2.0 see the 2 of an earlier row.
    std::map<std::optional<double>, Val> first;
    // emplace leaves an existing entry alone, so the first row of each key wins. Row 3 has g = 2.0
    // but finds the 2 of row 2: its line reads F2 for g and 2 for h.
    for (const InRow& r : in) first.emplace(ckey(r.g), r.g);
    std::vector<std::string> want;
    for (const InRow& r : in) {
      want.push_back(vtext(r.g) + " | " + std::to_string(r.i) + " | " + (correlated ? vtext(first[ckey(r.g)]) : "1"));
      want.push_back(vtext(r.g) + " | " + std::to_string(r.i) + " | 7");
    }
    EXPECT_EQ(sorted(page.rows), sorted(want)) << correlated;
    const uint64_t invocations = correlated ? keys.size() : 1;
    EXPECT_EQ(page.stats.subquery_invocations, invocations);
    // Each outer row either runs the subquery or reuses a result, so the two counts add up to 24:
    // 5 runs and 19 hits when correlated, 1 and 23 when not.
    EXPECT_EQ(page.stats.subquery_cache_hits, in.size() - invocations);
    // The invocation caps at N and N - 1.
    q.options.max_subquery_invocations = invocations;
    EXPECT_EQ(error_of(q, in), "<ok>");
    // The uncorrelated call runs once, and one less would be a cap of 0, which is not tried.
    if (invocations > 1) {
      q.options.max_subquery_invocations = invocations - 1;
      EXPECT_EQ(error_of(q, in),
                fmt::format("graph pipeline CALL exceeded max_subquery_invocations {}", invocations - 1));
    }
    // The joined rows against max_pipeline_rows.
    q.options.max_subquery_invocations = 4096;
    q.options.max_pipeline_rows = 2 * in.size();
    EXPECT_EQ(error_of(q, in), "<ok>");
    q.options.max_pipeline_rows = 2 * in.size() - 1;
    EXPECT_EQ(error_of(q, in), fmt::format("graph pipeline exceeded max_pipeline_rows {}", 2 * in.size() - 1));
  }
}

TEST(PipelineExec, CallDuplicatesPageOnceEach) {
  // Each outer row yields two equal inner rows: the pages still visit
  // every row once.
  const std::vector<InRow> in = input_table(15);
  for (bool ordered : {false, true}) {
    GraphProjectStage ret = project(GraphProjectKind::Return, {item(E::binding("h"))});
    if (ordered) ret.order_by.push_back({E::binding("h"), GraphOrderDirection::Asc});
    GraphPipelineQuery q = call_pipeline(true, {GraphPipelineStage{ret}}, true);
    const std::vector<std::string> whole = page_of(q, in).rows;
    EXPECT_EQ(whole.size(), 2 * in.size());
    // All 30 rows read 7, so the sort key never tells them apart and only the number of rows shows
    // a loss or a repeat. Limits 1, 5 and 29 end a page between the two rows of one outer row;
    // limit 2 ends it between outer rows.
    for (uint64_t limit : {1, 2, 5, 29}) EXPECT_EQ(all_pages(q, in, limit), whole) << limit << " " << ordered;
  }
}

TEST(PipelineExec, PlanRecordsStagesRowOperationsAndUnionNotes) {
  const std::vector<InRow> in = input_table(10);
  GraphProjectStage with = project(GraphProjectKind::With, {item(E::binding("g")), item(agg(F::Count, false, std::nullopt), "c")});
  with.distinct = true;
  with.order_by.push_back({E::binding("c"), GraphOrderDirection::Desc});
  // Ten input rows form five groups; skipping one leaves four and the limit takes three, which is
  // the output_rows=3 in the expected text below.
  with.skip = E::uint64(1);
  with.limit = E::uint64(3);
  GraphPipelineQuery b1 = pipeline({with, project(GraphProjectKind::Return, {item(E::binding("g"), "v")})});
  GraphPipelineQuery b2 = pipeline({project(GraphProjectKind::Return, {item(E::binding("x"), "v")})});
  GraphUnionStage u;
  u.all = false;
  u.branches = {b1, b2};
  GraphPipelineQuery q;
  q.stages.push_back(GraphPipelineStage{std::move(u)});
  q.page.limit = 100;
  // Without include_plan no plan is built into the result, so the same query is first run without
  // it.
  EXPECT_FALSE(page_of(q, in).plan);
  q.options.include_plan = true;
  const Page page = page_of(q, in);
  ASSERT_TRUE(page.plan);
  const GraphPipelineExplain& plan = *page.plan;
  EXPECT_EQ(plan.fingerprint.size(), 32u);
  EXPECT_EQ(plan.columns, (std::vector<std::string>{"v"}));
  EXPECT_TRUE(plan.row_ops.empty());  // a Union contributes none of its own
  ASSERT_EQ(plan.stages.size(), 1u);
  const PipelineStageNote& note = plan.stages[0];
  EXPECT_EQ(note.kind, "Union");
  // Branch 1 gives three groups, the null one among them, and x has six canonical values with null
  // again, so 3 + 6 - 1 = 8 rows and as many keys. How the sort settles groups of equal count does
  // not alter this.
  EXPECT_EQ(note.detail, fmt::format("branches=2; all=false; columns=v; output_rows={}; dedupe_keys={}; dedupe_cap=65536",
                                     page.rows.size(), page.stats.union_dedup_keys));
  // Has to stop the test here, as the iterator three places in would otherwise pass the end.
  ASSERT_GE(note.notes.size(), 3u);
  EXPECT_EQ(note.notes[0], "branch columns: v");
  EXPECT_EQ(note.notes[1],
            "UNION dedupes 1 visible output slot(s) with canonical row keys and preserves first occurrence order");
  EXPECT_EQ(note.notes[2], "internal ordinal key preserves union order for final cursor paging");
  const std::vector<std::string> ops(note.notes.begin() + 3, note.notes.end());
  // For each branch the stage summary comes first and its row operations follow in the order they
  // apply: aggregate, distinct, sort, skip, limit. Branch 2 only renames a column and so adds no
  // operation. A grouped key is listed under created_scalars, a merely renamed binding under
  // preserved.
  const std::vector<std::string> want_ops{
      "branch 1 stages: Project(With): columns=g,c; input_rows=10; output_rows=3; distinct=true; aggregate=true; "
      "group_keys=1; aggregate_calls=1; aggregate_order_outputs=0; aggregate_distinct_keys=0; filter=false; "
      "exists_predicates=0; subquery_invocations=0; subquery_cache_hits=0; order_items=1; skip=1; limit=3; "
      "preserved=; created_scalars=g,c; dropped=x,i | Project(Return): columns=v; input_rows=3; output_rows=3; "
      "distinct=false; aggregate=false; group_keys=0; aggregate_calls=0; aggregate_order_outputs=0; "
      "aggregate_distinct_keys=0; filter=false; exists_predicates=0; subquery_invocations=0; subquery_cache_hits=0; "
      "order_items=0; skip=0; limit=none; preserved=v; created_scalars=; dropped=g,c",
      "branch 1 row op: Aggregate: With group_keys=1 aggregate_calls=1",
      "branch 1 row op: Distinct: With DISTINCT visible_slots=2",
      "branch 1 row op: Sort: With ORDER BY 1 item(s)",
      "branch 1 row op: Skip: With SKIP 1",
      "branch 1 row op: Limit: With LIMIT 3",
      "branch 2 stages: Project(Return): columns=v; input_rows=10; output_rows=10; distinct=false; aggregate=false; "
      "group_keys=0; aggregate_calls=0; aggregate_order_outputs=0; aggregate_distinct_keys=0; filter=false; "
      "exists_predicates=0; subquery_invocations=0; subquery_cache_hits=0; order_items=0; skip=0; limit=none; "
      "preserved=v; created_scalars=; dropped=g,x,i",
  };
  EXPECT_EQ(ops, want_ops);
  EXPECT_EQ(plan.summaries.rows_planned, page.stats.intermediate_rows);
  EXPECT_EQ(plan.caps, q.options);
}

TEST(PipelineExec, PlanOfACallStage) {
  const std::vector<InRow> in = input_table(10);
  GraphPipelineQuery q = call_pipeline(
      false, {GraphPipelineStage{project(GraphProjectKind::Return, {item(E::binding("i")), item(E::binding("h"))})}});
  q.options.include_plan = true;
  const Page page = page_of(q, in);
  ASSERT_TRUE(page.plan);
  ASSERT_EQ(page.plan->stages.size(), 2u);
  const PipelineStageNote& call = page.plan->stages[0];
  EXPECT_EQ(call.kind, "Call");
  // Ten outer rows with two inner rows each make 20, from one run of the subquery and nine reuses
  // of its result.
  EXPECT_EQ(call.detail,
            "mode=inner_apply; correlation=uncorrelated; imports=none; columns=h; input_rows=10; output_rows=20; "
            "invocations=1; cache_hits=9; invocation_cap=4096; nested_stages=UnionAll");
  EXPECT_EQ(call.notes, (std::vector<std::string>{"CALL uses native inner-apply subquery execution",
                                                  "correlation cache key uses shared canonical graph key semantics",
                                                  "import aliases: none", "output columns: h"}));
  // The call is the only row operation, since the RETURN after it neither sorts nor aggregates.
  ASSERT_EQ(page.plan->row_ops.size(), 1u);
  EXPECT_EQ(page.plan->row_ops[0].kind, "CallSubquery");
  EXPECT_EQ(page.plan->row_ops[0].detail, "imports=none nested_stages=UnionAll");
}

// The request checks keep a page's limit at 1 or more, so a page that
// leaves rows for the next one holds a last row to resume after; should a
// compiled pipeline ever allow an empty page, no cursor is made up for it.
TEST(PipelineExec, NoCursorIsWrittenWithoutAFinalRow) {
  const GraphPipelineQuery q = pipeline({project(GraphProjectKind::Return, {item(E::binding("i"))})});
  const std::vector<InRow> in{{Val{}, Val{}, 1}, {Val{}, Val{}, 2}};
  // Two rows wait but the page may hold none, so a next page is due with no row to resume after.
  // The lambda captures nothing, as it must to become the plain function pointer that run_page
  // takes.
  const Result<Page> empty = run_page(q, in, [](CompiledGraphPipeline& c) { c.options.max_rows = 0; });
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().is(EngineErrorKind::InvalidOperation));
  EXPECT_EQ(empty.error().message(), "graph pipeline cannot emit a cursor without a final row");
  // One row is enough to resume after.
  const Result<Page> one = run_page(q, in, [](CompiledGraphPipeline& c) { c.options.max_rows = 1; });
  // The page holds the first row and the second is left, so the cursor has a row to point after.
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ(one->rows, std::vector<std::string>{"1"});
  EXPECT_TRUE(one->next_cursor);
}

TEST(PipelineExec, FirstStageCallDuplicatesPageOnceEach) {
  // CALL { RETURN 7 AS h UNION ALL RETURN 7 AS h } RETURN h ORDER BY h, as
  // a first stage: no incoming cursor key, two equal rows.
  GraphPipelineQuery b = pipeline({project(GraphProjectKind::Return, {item(E::int64(7), "h")})});
  GraphUnionStage u;
  u.all = true;
  // Three equal branches and a page limit of 1 make three pages, and each resumes after a row that
  // looks just like the one it must give next.
  u.branches = {b, b, b};
  GraphPipelineQuery inner;
  inner.stages.push_back(GraphPipelineStage{std::move(u)});
  inner.page.limit = 10;
  GraphProjectStage ret = project(GraphProjectKind::Return, {item(E::binding("h"))});
  ret.order_by.push_back({E::binding("h"), GraphOrderDirection::Asc});
  GraphPipelineQuery q;
  q.stages.push_back(GraphPipelineStage{GraphSubqueryStage(std::move(inner))});
  q.stages.push_back(GraphPipelineStage{ret});
  q.page.limit = 1;
  std::vector<std::string> rows;
  // Bounded so that a cursor that never ends stops the loop; the surplus rows then fail the
  // comparison at the end.
  for (int guard = 0; guard < 10; ++guard) {
    // Compiled without an incoming schema and run without input rows, because the call itself is
    // the source. That is why this test does not go through run_page.
    auto compiled = compile_graph_pipeline(q, {}, 0);
    ASSERT_TRUE(compiled) << compiled.error().message();
    std::optional<GraphPipelineCursor> cursor;
    if (q.page.cursor) cursor = decode_native_pipeline_cursor(*q.page.cursor, q.options.max_cursor_bytes).value();
    // Each round asks for epoch 5, the one the first page was resolved with, so the cursor's epoch
    // matches when it comes back.
    const PipelinePageState state = resolve_pipeline_page_state(std::move(cursor), 0, 5, q.options.max_skip, 0).value();
    ReadGuard guard_read = begin_read(*db().db).value();
    auto page = run_native_pipeline_page(guard_read.view(), *compiled, state, nullptr);
    ASSERT_TRUE(page) << page.error().message();
    for (const auto& r : page->result.rows) rows.push_back(row_text(r));
    if (!page->result.next_cursor) break;
    q.page.cursor = page->result.next_cursor;
    q.at_epoch = 5;
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"7", "7", "7"}));
}

TEST(PipelineExec, NonFiniteGroupKeysFailAndPlainColumnsDoNot) {
  // The g of this single row is NaN. It has no place among canonical keys, so grouping by g fails,
  // while a query that returns only i never makes a key of it.
  const std::vector<InRow> in{{Val{std::nan("")}, Val{}, 0}};
  EXPECT_EQ(error_of(pipeline({project(GraphProjectKind::Return,
                                       {item(E::binding("g")), item(agg(F::Count, false, std::nullopt), "c")})}),
                     in),
            "graph pipeline non-finite floats are not valid in canonical keys");
  GraphProjectStage plain = project(GraphProjectKind::Return, {item(E::binding("i"))});
  EXPECT_EQ(page_of(pipeline({plain}), in).rows, (std::vector<std::string>{"0"}));
}

}  // namespace pipeline_exec_test
}  // namespace velstrand::query
