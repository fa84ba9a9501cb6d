// The value layer of a graph-row WHERE and ORDER BY ... LIMIT 10 over 1M
// hydrated binding rows (VELSTRAND_BENCH_ROWS scales them), side by side
// with the Debian sqlite3 library over an in-memory table of the same rows,
// in the same run:
//
//   WHERE n.x >= 100000 AND n.x < 900000 AND n.y IN ['a', 'c', 'e']
//   ORDER BY n.z DESC LIMIT 10
//
// Each row binds one node whose record holds the properties x (Int), y
// (String) and z (Float). Per row the benchmark does what the evaluator
// does with these operators: read each property from the loaded map as a
// row value, apply the comparisons, And and IN, and for a row that passes,
// build its order atom and logical row key and offer it to the bounded
// top-K of the page window (11 rows: the page and its lookahead). The
// expression tree's own walk is not in it.
//   BM_GraphRowValues/0: the value layer; /1: sqlite3's prepare and steps of
//   the same query without an index (ms per query); /2: the evaluator, the
//   WHERE and the ORDER BY as bound expressions (eval_where_predicate, then
//   the page ordering), tree walk included. Each checks that it returns the
//   same 11 ids as sqlite3.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <random>
#include <vector>

#include "bench_scale.h"
#include "query/exec/page/graph_row_page.h"
#include "query/expr/bound_eval.h"
#include "query/expr/binary_ops.h"
#include "query/expr/element_access.h"
#include "query/expr/row_keys.h"
#include "query/expr/row_value_conversions.h"

using namespace velstrand;
using namespace velstrand::query;

namespace {

constexpr const char* kLetters = "abcdefgh";

Result<RowValue> property(const GraphBindingRow& row, const std::string& key) {
  const std::optional<NodeRef> n = VS_TRY(lookup_node_slot(row, 0, GraphBindingKind::Node));
  if (!n || n->node == nullptr) return RowValue::null();
  const auto it = n->node->props->find(key);
  if (it == n->node->props->end()) return RowValue::null();
  return graph_value_copy_to_row_value(it->second);
}

// The same rows as binding rows and as an in-memory sqlite3 table.
struct Data {
  std::vector<GraphBindingRow> rows;
  sqlite3* db = nullptr;

  Data() {
    const uint64_t n_rows = bench_scale("VELSTRAND_BENCH_ROWS", 1000000);
    std::mt19937_64 rng(59);
    GraphBindingSchema schema;
    (void)add_binding_slot(schema, "n", GraphBindingKind::Node, false).value();
    rows.reserve(n_rows);
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER, y TEXT, z REAL)", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr);
    for (uint64_t id = 1; id <= n_rows; ++id) {
      const auto x = static_cast<int64_t>(rng() % 1000000);
      const std::string y(1, kLetters[rng() % 8]);
      const double z = static_cast<double>(rng() % 10000000) / 7.0;
      GraphNodeValue v;
      v.props.emplace();
      v.props->emplace("x", GraphValue::int64(x));
      v.props->emplace("y", GraphValue::string(y));
      v.props->emplace("z", GraphValue::float64(z));
      GraphBindingRow row = new_binding_row(schema);
      (void)bind_node_slot(row.node_slots, 0, GraphBindingKind::Node, NodeEntry(id, std::move(v)));
      rows.push_back(std::move(row));
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(id));
      sqlite3_bind_int64(insert, 2, x);
      sqlite3_bind_text(insert, 3, y.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 4, z);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

Data& data() {
  static Data d;
  return d;
}

std::vector<uint64_t> value_layer_query(const std::vector<GraphBindingRow>& rows) {
  static const RowValue lo = RowValue::int64(100000);
  static const RowValue hi = RowValue::int64(900000);
  static const RowValue in_list = [] {
    RowValue::List letters;
    for (const char* s : {"a", "c", "e"}) letters.push_back(RowValue::string(s));
    return RowValue::list(std::move(letters));
  }();
  static const std::string kx = "x", ky = "y", kz = "z";
  const GraphOrderDirection directions[] = {GraphOrderDirection::Desc};
  const GraphRowKeyItem key_items[] = {{"n", 0, GraphBindingKind::Node}};
  BoundedTopK top(11, directions);
  for (const GraphBindingRow& row : rows) {
    const RowValue x = property(row, kx).value();
    auto where = apply_logical_operator(GraphBinaryOp::And, apply_binary_operator(GraphBinaryOp::Ge, x, lo).value(),
                                        [&] { return apply_binary_operator(GraphBinaryOp::Lt, x, hi); })
                     .value();
    where = apply_logical_operator(GraphBinaryOp::And, where, [&]() -> Result<RowValue> {
              return value_in_list(VS_TRY(property(row, ky)), in_list);
            }).value();
    if (where.kind() != RowValueKind::Bool || !where.as_bool()) continue;
    OrderedGraphRow entry;
    entry.sort_key.push_back(row_value_order_atom(property(row, kz).value()).value());
    if (top.rejects_sort_key(entry.sort_key)) continue;
    entry.row_key = slot_key_atoms(row, key_items).value();
    top.push(std::move(entry));
  }
  std::vector<uint64_t> ids;
  for (const auto& r : top.take_sorted()) ids.push_back(r.row_key[0].as_node_id());
  return ids;
}

// n.x >= 100000 AND n.x < 900000 AND n.y IN ['a', 'c', 'e'], bound to node
// slot 0, and ORDER BY n.z DESC.
struct BoundQuery {
  BoundGraphExpr where;
  std::vector<std::pair<BoundGraphExpr, GraphSortDirection>> order_by;

  static BoundGraphExpr prop(const char* key) {
    return BoundGraphExpr::Property{SlotRef{0, GraphBindingKind::Node}, key};
  }
  static BoundGraphExpr bin(BoundGraphExpr l, GraphBinaryOp op, BoundGraphExpr r) {
    return BoundGraphExpr::Binary{GraphBox<BoundGraphExpr>(std::move(l)), op, GraphBox<BoundGraphExpr>(std::move(r))};
  }

  BoundQuery() {
    BoundGraphExpr::List letters;
    for (const char* s : {"a", "c", "e"}) letters.items.push_back(BoundGraphExpr::String{s});
    where = bin(bin(bin(prop("x"), GraphBinaryOp::Ge, BoundGraphExpr::Int{100000}), GraphBinaryOp::And,
                    bin(prop("x"), GraphBinaryOp::Lt, BoundGraphExpr::Int{900000})),
                GraphBinaryOp::And, bin(prop("y"), GraphBinaryOp::In, std::move(letters)));
    order_by.emplace_back(prop("z"), GraphSortDirection::Desc);
  }
};

std::vector<uint64_t> evaluator_query(const std::vector<GraphBindingRow>& rows) {
  static const BoundQuery q;
  const GraphRowKeyItem key_items[] = {{"n", 0, GraphBindingKind::Node}};
  GraphRowPageOrder order(q.order_by, key_items, std::nullopt, 11);
  for (const GraphBindingRow& row : rows) {
    if (!eval_where_predicate(q.where, row).value()) continue;
    GraphBindingRow kept = row;  // offer takes the row over; the fixture's rows serve every repetition
    (void)order.offer(kept).value();
  }
  std::vector<uint64_t> ids;
  for (const auto& r : order.finish().rows) ids.push_back(r.row_key[0].as_node_id());
  return ids;
}

std::vector<uint64_t> sqlite_query(sqlite3* db) {
  std::vector<uint64_t> ids;
  sqlite3_stmt* q = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id FROM t WHERE x >= 100000 AND x < 900000 AND y IN ('a', 'c', 'e') "
                     "ORDER BY z DESC, id LIMIT 11",
                     -1, &q, nullptr);
  while (sqlite3_step(q) == SQLITE_ROW) ids.push_back(static_cast<uint64_t>(sqlite3_column_int64(q, 0)));
  sqlite3_finalize(q);
  return ids;
}

void BM_GraphRowValues(benchmark::State& state) {
  Data& d = data();
  auto run = [&d](int64_t which) {
    return which == 1 ? sqlite_query(d.db) : which == 2 ? evaluator_query(d.rows) : value_layer_query(d.rows);
  };
  std::vector<uint64_t> ids;
  for (auto _ : state) {
    ids = run(state.range(0));
    benchmark::DoNotOptimize(ids.data());
  }
  if (ids != sqlite_query(d.db)) state.SkipWithError("the answers differ");
  state.counters["rows"] = static_cast<double>(d.rows.size());
}

BENCHMARK(BM_GraphRowValues)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
