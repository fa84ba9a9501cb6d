// The preparation of a graph-row request (normalization and the lowering of
// its pieces against a view's label catalogue, /0; with the node patterns'
// label and filter resolution between them, /1) beside sqlite3_prepare_v2 of the equivalent SQL
// statement, in the same run:
// - a 3-hop pattern with WHERE, RETURN and ORDER BY, against a self-join of
//   a node and an edge table;
// - one node pattern whose filter is an Or of 10k equalities, against a
//   10k-term IN.
// /1 resolves node patterns as the resolution of graph-row queries does for
// patterns without keys (node query normalization of each pattern), here
// in the benchmark.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/labels/label_registry.h"
#include "engine/view/label_catalog.h"
#include "query/plan/graph_row_lowering.h"
#include "query/requests/graph_row_normalize.h"

namespace {

using namespace velstrand;
using namespace velstrand::query;
using E = GraphExpr;

constexpr int kInTerms = 10000;

ReadView make_view() {
  LabelTokens tokens;
  (void)register_node_label_token(tokens, "Person", 1, std::nullopt);
  (void)register_node_label_token(tokens, "Company", 2, std::nullopt);
  (void)register_edge_label_token(tokens, "KNOWS", 1, std::nullopt);
  (void)register_edge_label_token(tokens, "WORKS_AT", 2, std::nullopt);
  ReadView v;
  v.labels = std::make_shared<const LabelCatalog>(tokens);
  return v;
}

GraphNodePattern node(std::string alias, std::string label) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  n.label_filter = NodeLabelFilter{{std::move(label)}, NodeLabelFilterMode::Any};
  return n;
}

GraphPatternPiece edge(std::string from, std::string to, std::string label) {
  GraphEdgePattern e;
  e.from_alias = std::move(from);
  e.to_alias = std::move(to);
  e.label_filter = {std::move(label)};
  return e;
}

// (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:WORKS_AT]->(d:Company)
// WHERE a.age > 30 AND d.name = 'Acme'
// RETURN a.name AS a_name, c.name AS c_name, d.name AS d_name ORDER BY a.name
GraphRowQuery three_hop() {
  GraphRowQuery q;
  q.nodes = {node("a", "Person"), node("b", "Person"), node("c", "Person"), node("d", "Company")};
  q.pieces = {edge("a", "b", "KNOWS"), edge("b", "c", "KNOWS"), edge("c", "d", "WORKS_AT")};
  q.where_ = E::binary(E::binary(E::property("a", "age"), GraphBinaryOp::Gt, E::int64(30)), GraphBinaryOp::And,
                       E::binary(E::property("d", "name"), GraphBinaryOp::Eq, E::string("Acme")));
  std::vector<GraphProjectItem> items;
  for (const char* a : {"a", "c", "d"}) {
    items.push_back(GraphProjectItem{E::property(a, "name"), std::string(a) + "_name", GraphItemProjection{}});
  }
  q.return_items = GraphReturn::of_items(std::move(items));
  q.order_by = {GraphOrderItem{E::property("a", "name"), GraphOrderDirection::Asc}};
  return q;
}

const char* const kThreeHopSql =
    "SELECT a.name AS a_name, c.name AS c_name, d.name AS d_name "
    "FROM nodes a JOIN edges e1 ON e1.src = a.id AND e1.label = 'KNOWS' "
    "JOIN nodes b ON b.id = e1.dst AND b.label = 'Person' "
    "JOIN edges e2 ON e2.src = b.id AND e2.label = 'KNOWS' "
    "JOIN nodes c ON c.id = e2.dst AND c.label = 'Person' "
    "JOIN edges e3 ON e3.src = c.id AND e3.label = 'WORKS_AT' "
    "JOIN nodes d ON d.id = e3.dst AND d.label = 'Company' "
    "WHERE a.label = 'Person' AND a.age > 30 AND d.name = 'Acme' ORDER BY a.name";

// (a:Person) WHERE its filter holds age = 0 OR age = 1 ... OR age = 9999.
GraphRowQuery wide_filter() {
  GraphRowQuery q;
  GraphNodePattern a = node("a", "Person");
  NodeFilter any;
  any.kind = FilterKind::Or;
  for (int i = 0; i < kInTerms; ++i) {
    NodeFilter eq;
    eq.kind = FilterKind::PropertyEquals;
    eq.key = "age";
    eq.value = PropValue::int64(i);
    any.children.push_back(std::move(eq));
  }
  a.filter = std::move(any);
  q.nodes = {std::move(a)};
  return q;
}

std::string wide_in_sql() {
  std::string s = "SELECT id FROM nodes WHERE label = 'Person' AND age IN (0";
  for (int i = 1; i < kInTerms; ++i) s += "," + std::to_string(i);
  s += ")";
  return s;
}

// Normalization and lowering; with `resolve_nodes` also the node patterns'
// label and filter resolution between them, as a graph-row run does
// before its planner. Without it each node pattern carries only its slot.
// The request is handed over, as a caller that built it for this one run
// does, so its node patterns move into the normalized query.
Result<ResolvedGraphRowQuery> prepare(const ReadView& view, GraphRowQuery q, bool resolve_nodes) {
  NormalizedGraphRowQuery nq = VS_TRY(normalize_graph_row_query(std::move(q)));
  std::vector<ResolvedNodePattern> nodes;
  GraphNodeIndex node_index;
  nodes.reserve(nq.nodes.size());
  for (GraphNodePattern& n : nq.nodes) {
    NormalizedNodeQuery resolved;
    if (resolve_nodes) {
      // The resolution reads the pattern's filter in place; moving it into
      // the node query spares the benchmark a copy the resolution does not
      // make.
      NodeQuery nodeq;
      nodeq.filter = std::move(n.filter);
      nodeq.ids = n.ids;
      nodeq.label_filter = n.label_filter;
      nodeq.allow_full_scan = true;
      resolved = VS_TRY(normalize_node_query(view, nodeq));
    }
    node_index[n.alias] = nodes.size();
    nodes.push_back(ResolvedNodePattern{std::move(resolved), n.alias, lookup_binding_alias(nq.schema, n.alias)});
  }
  return lower_graph_row_query_pieces(view, nq, std::move(nodes), std::move(node_index));
}

// /0: normalization and lowering; /1: with the node patterns.
void graph_row(benchmark::State& state, const GraphRowQuery& q) {
  const ReadView view = make_view();
  for (auto _ : state) {
    // Building the request is the caller's work, not the preparation's.
    state.PauseTiming();
    GraphRowQuery request = q;
    state.ResumeTiming();
    auto r = prepare(view, std::move(request), state.range(0) == 1);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

struct SqliteDb {
  sqlite3* db = nullptr;
  SqliteDb() {
    sqlite3_open(":memory:", &db);
    sqlite3_exec(db,
                 "CREATE TABLE nodes(id INTEGER PRIMARY KEY, label TEXT, key TEXT, name TEXT, age INTEGER);"
                 "CREATE TABLE edges(id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER, label TEXT);"
                 "CREATE INDEX nodes_label ON nodes(label);"
                 "CREATE INDEX edges_src ON edges(src, label);"
                 "CREATE INDEX edges_dst ON edges(dst, label);",
                 nullptr, nullptr, nullptr);
  }
  ~SqliteDb() { sqlite3_close(db); }
};

void sqlite_prepare(benchmark::State& state, const std::string& sql) {
  SqliteDb s;
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(s.db, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(s.db));
      return;
    }
    sqlite3_finalize(stmt);
  }
}

void BM_GraphRowThreeHop(benchmark::State& state) { graph_row(state, three_hop()); }
void BM_SqliteThreeHopPrepare(benchmark::State& state) { sqlite_prepare(state, kThreeHopSql); }
void BM_GraphRowNodeFilter10k(benchmark::State& state) { graph_row(state, wide_filter()); }
void BM_SqliteIn10kPrepare(benchmark::State& state) { sqlite_prepare(state, wide_in_sql()); }

BENCHMARK(BM_GraphRowThreeHop)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteThreeHopPrepare)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphRowNodeFilter10k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SqliteIn10kPrepare)->Unit(benchmark::kMicrosecond);

}  // namespace
