// The planning of a graph-row request with three required edges over a
// flushed database of 20k people and 200 companies (its planner statistics
// in place, more rows in the memtable): resolution with the anchor choice,
// and that with the explain alternatives, the planner notes and the explain
// record (short of the query fingerprint), beside sqlite3_prepare_v2 of
// the equivalent self-join, in the same run. Nothing
// is executed on either side.
//
// (a:Person {key})-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:WORKS_AT]->(d:Company)
// WHERE a.age > 30 ... the WHERE and RETURN do not reach planning; the
// node filter on d (name = 'Acme') and the key on a do.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "bench_dir.h"
#include "engine/engine.h"
#include "query/exec/rows/graph_row_plan_pass.h"
#include "query/explain/graph_row_explain.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/requests/graph_row_normalize.h"

namespace {

using namespace velstrand;
using namespace velstrand::query;

// Times planning alone for one three-edge chain, on this engine and on SQLite. Both engine
// benchmarks go through plan_query, which fills a new database and normalizes the request once,
// then resolves and plans it against a single read view in each iteration; the explain flag adds
// the notes and the rendering. The SQLite benchmark prepares and finalizes kSql over empty indexed
// tables. The key n42 and the name name7 appear both in three_edges and in kSql, so they must
// change together for the two sides to stay comparable.
constexpr int kPeople = 20000;
constexpr int kCompanies = 200;

struct Db {
  BenchDir dir{"velstrand-graph-row-plan"};
  EngineHandle db;
  Db() {
    DbOptions o;
    o.compact_after_n_flushes = 0;
    o.memtable_flush_threshold = 0;
    db = open_engine(dir.path(), o).value();
    std::vector<NodeInput> nodes;
    // People take positions 0 to 19,999 and companies the 200 after them. The company at 20,007
    // gets name7, since 20,007 % 500 = 7, and it is the only one, because the companies run from
    // name0 to name199.
    for (int i = 0; i < kPeople + kCompanies; ++i) {
      NodeInput n;
      n.labels.push_back(i < kPeople ? "Person" : "Company");
      n.key = "n" + std::to_string(i);
      n.props.emplace("name", PropValue::string("name" + std::to_string(i % 500)));
      n.props.emplace("age", PropValue::int64(i % 90));
      nodes.push_back(std::move(n));
    }
    const std::vector<NodeId> ids = batch_upsert_nodes(*db, std::move(nodes)).value();
    std::vector<EdgeInput> edges;
    for (int i = 0; i < kPeople; ++i) {
      // Person 42 knows the people at 295 to 299 and works at the company at 20,042. Indexing ids
      // this way relies on the batch returning them in input order.
      for (int j = 1; j <= 5; ++j) edges.push_back(EdgeInput{ids[i], ids[(i * 7 + j) % kPeople], "KNOWS", {}});
      edges.push_back(EdgeInput{ids[i], ids[kPeople + i % kCompanies], "WORKS_AT", {}});
    }
    (void)batch_upsert_edges(*db, std::move(edges)).value();
    (void)flush_database(*db);
    // Written after the flush, so the read view has to cover memtable data as well as the flushed
    // segment.
    NodeInput late;
    late.labels.push_back("Person");
    late.key = "late";
    (void)upsert_node(*db, std::move(late));
  }
};

// A node pattern of one label, with a key or a filter.
GraphNodePattern node(std::string alias, std::string label, std::vector<NodeKeyQuery> keys = {},
                      std::optional<NodeFilter> filter = std::nullopt) {
  // The fields are given by position and must follow the declaration order of the struct.
  return GraphNodePattern{std::move(alias), NodeLabelFilter{{std::move(label)}, NodeLabelFilterMode::Any}, {},
                          std::move(keys), std::move(filter)};
}

GraphPatternPiece knows(std::string from, std::string to, std::string label = "KNOWS") {
  // The leading nullopt is the edge alias: these edges stay unnamed.
  return GraphEdgePattern{std::nullopt, std::move(from), std::move(to), EdgeDirection::Outgoing, {std::move(label)},
                          std::nullopt};
}

NormalizedGraphRowQuery three_edges() {
  GraphRowQuery q;
  NodeFilter acme;
  acme.kind = FilterKind::PropertyEquals;
  acme.key = "name";
  acme.value = PropValue::string("name7");
  // Only the ends are selective, a by its key and d by its name, while b and c carry just a label.
  // The planner therefore has a candidate anchor at either end of the chain.
  q.nodes = {node("a", "Person", {NodeKeyQuery{"Person", "n42"}}), node("b", "Person"), node("c", "Person"),
             node("d", "Company", {}, std::move(acme))};
  q.pieces = {knows("a", "b"), knows("b", "c"), knows("c", "d", "WORKS_AT")};
  return normalize_graph_row_query(q).value();
}

const char* const kSql =
    "SELECT a.id, b.id, c.id, d.id FROM nodes a "
    "JOIN edges e1 ON e1.src = a.id AND e1.label = 'KNOWS' JOIN nodes b ON b.id = e1.dst AND b.label = 'Person' "
    "JOIN edges e2 ON e2.src = b.id AND e2.label = 'KNOWS' JOIN nodes c ON c.id = e2.dst AND c.label = 'Person' "
    "JOIN edges e3 ON e3.src = c.id AND e3.label = 'WORKS_AT' JOIN nodes d ON d.id = e3.dst AND d.label = 'Company' "
    "WHERE a.label = 'Person' AND a.key = 'n42' AND d.name = 'name7'";

void plan_query(benchmark::State& state, bool explain) {
  // Built anew on each call, and the benchmark library may call the function several times while
  // it settles the iteration count. That cost stays outside the timed loop.
  Db db;
  const NormalizedGraphRowQuery q = three_edges();
  ReadGuard guard = begin_read(*db.db).value();
  const ReadView& view = guard.view();
  for (auto _ : state) {
    auto resolved = resolve_graph_row_query(view, q);
    if (!resolved) {
      state.SkipWithError(resolved.error().message().c_str());
      return;
    }
    // The flag reaches the planner too, so the explain variant also pays for collecting
    // alternatives, not just for the notes and rendering below.
    auto plan = plan_graph_row_anchor(view, q.options, q.at_epoch, *resolved, explain);
    if (!plan) {
      state.SkipWithError(plan.error().message().c_str());
      return;
    }
    if (explain) {
      // Both record calls fill this one pass, and the second is skipped if the first fails. It is
      // created inside the loop because its steps are moved out into the explain record.
      GraphRowPlanPass pass;
      if (!record_graph_row_plan(view, q, {}, *resolved, *plan, pass) ||
          !record_graph_row_pieces(view, q, *resolved, pass)) {
        state.SkipWithError("graph-row plan notes failed");
        return;
      }
      GraphRowExplain x = render_graph_row_explain(
          graph_row_plan_record(q, std::move(pass.steps), std::string(32, '0'), 0, {}, std::nullopt));
      benchmark::DoNotOptimize(x);
    }
    benchmark::DoNotOptimize(plan);
  }
}

void BM_GraphRowPlanThreeEdges(benchmark::State& state) { plan_query(state, false); }
void BM_GraphRowPlanExplainThreeEdges(benchmark::State& state) { plan_query(state, true); }

void BM_SqlitePrepareThreeEdges(benchmark::State& state) {
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  // The indexes give SQLite a lookup for a by key and for d by name, and let it follow edges from
  // either end, so it has join orders to weigh. The tables stay empty because the statement is
  // never stepped.
  sqlite3_exec(db,
               "CREATE TABLE nodes(id INTEGER PRIMARY KEY, label TEXT, key TEXT, name TEXT, age INTEGER);"
               "CREATE TABLE edges(id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, label TEXT);"
               "CREATE UNIQUE INDEX nodes_key ON nodes(label, key);"
               "CREATE INDEX nodes_name ON nodes(label, name);"
               "CREATE INDEX edges_src ON edges(src, label);"
               "CREATE INDEX edges_dst ON edges(dst, label);",
               nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      // Leaves the loop instead of returning, so that the connection is still closed below. A
      // failed prepare sets stmt to null, which leaves nothing to finalize.
      break;
    }
    // Needed in each iteration: statements left open would pile up and make sqlite3_close refuse
    // to close the connection.
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

BENCHMARK(BM_GraphRowPlanThreeEdges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphRowPlanExplainThreeEdges)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqlitePrepareThreeEdges)->Unit(benchmark::kMicrosecond);

}  // namespace
