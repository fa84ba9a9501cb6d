// Graph-row edge steps and variable-length paths from 1,000 fixed random
// start nodes over a flushed synthetic graph with skewed degrees (100k
// nodes and 1M KNOWS edges in two segments by default;
// VELSTRAND_BENCH_NODES and VELSTRAND_BENCH_EDGES scale it): each
// iteration runs the whole pattern (resolution, anchor plan, runtime) for
// every start; with 1,000 starts the milliseconds per iteration are the
// microseconds per start.
//
//   BM_OneHopFiltered/{0,1,3}  (a {id})-[e:KNOWS {w = 3}]->(b), the edge
//                              source chosen (0), forced to endpoint
//                              adjacency (1) or to edge queries (3)
//   BM_TwoHopFiltered/{0,1,3}  (a {id})-[:KNOWS {w = 3}]->(b)-[:KNOWS]->(c)
//   BM_PathCount/{2,3}         (a {id})-[p:KNOWS*1..n]->(b), the rows
//                              counted (edge-distinct trails)
//
// Results are checked equal across the forced sources once per run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "bench_scale.h"
#include "engine/engine.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/requests/graph_row_normalize.h"

namespace {

using namespace velstrand;
using namespace velstrand::query;

// Builds one graph the first time a benchmark asks for it and keeps it for the rest of the
// process, so the benchmarks share its nodes, edges and start list. Each benchmark hands
// run_starts a pattern kind, a hop count and an optional edge source. run_starts opens one read
// view, compares row counts with those of endpoint adjacency for the starts, and only then enters
// the timed loop. For each start, pattern builds a fresh request and run_one takes it from
// normalization to execution, so no plan carries over from one start to the next.
constexpr int kStarts = 1000;

struct Graph {
  // Declared before db so that it is destroyed after it: the engine handle goes first, while the
  // directory object still exists.
  BenchDir dir{"velstrand-graph-row-paths"};
  EngineHandle db;
  std::vector<NodeId> starts;

  Graph() {
    const uint64_t n_nodes = bench_scale("VELSTRAND_BENCH_NODES", 100000);
    const uint64_t n_edges = bench_scale("VELSTRAND_BENCH_EDGES", 1000000);
    DbOptions o;
    o.compact_after_n_flushes = 0;
    o.memtable_flush_threshold = 0;
    db = open_engine(dir.path(), o).value();
    std::vector<NodeInput> nodes;
    for (uint64_t i = 0; i < n_nodes; ++i) {
      NodeInput n;
      n.labels.push_back("P");
      n.key = "n" + std::to_string(i);
      nodes.push_back(std::move(n));
    }
    const std::vector<NodeId> ids = batch_upsert_nodes(*db, std::move(nodes)).value();
    XorShift64 rng;
    // Skewed ends: the square of a uniform draw favours low positions.
    const auto skewed = [&] {
      // A draw of u = 0.5 lands at position 25,000 of 100,000, so about half of the edges end in
      // the first quarter of the nodes. The min keeps a product that rounds up to n_nodes inside
      // ids.
      const double u = static_cast<double>(rng.next() % 1000000) / 1000000.0;
      return ids[std::min<uint64_t>(n_nodes - 1, static_cast<uint64_t>(u * u * static_cast<double>(n_nodes)))];
    };
    // The nodes are not flushed before this loop, so the first flush covers them together with
    // half of the edges, and the second covers edges only.
    for (int part = 0; part < 2; ++part) {
      std::vector<EdgeInput> edges;
      for (uint64_t i = 0; i < n_edges / 2; ++i) {
        // Braced initializers are evaluated left to right, so the source is drawn before the
        // target and the order of draws is fixed. Sources are uniform; only targets are skewed.
        EdgeInput e{ids[rng.next() % n_nodes], skewed(), "KNOWS", {}};
        e.props.emplace("w", PropValue::int64(static_cast<int64_t>(rng.next() % 10)));
        edges.push_back(std::move(e));
        // By default each half has 500,000 edges, which makes five full batches and leaves nothing
        // for the remainder check after the loop. clear() puts the moved-from vector into a known
        // empty state before it is filled again.
        if (edges.size() == 100000) {
          (void)batch_upsert_edges(*db, std::move(edges)).value();
          edges.clear();
        }
      }
      if (!edges.empty()) (void)batch_upsert_edges(*db, std::move(edges)).value();
      (void)flush_database(*db);
    }
    // Drawn with replacement, so a node can appear twice, and after the edges, so a different edge
    // count also gives different starts.
    for (int i = 0; i < kStarts; ++i) starts.push_back(ids[rng.next() % n_nodes]);
  }
};

Graph& graph() {
  static Graph g;
  return g;
}

// Kinds 0 and 1 share the filtered first edge, and kind 1 adds an unfiltered second one; hops
// matters only for kind 2. About one edge in ten has w = 3, so with the default average of ten
// outgoing edges per node, kind 0 gives about one row per start and kind 1 about ten.
GraphRowQuery pattern(NodeId start, int kind, int hops) {
  GraphRowQuery q;
  GraphNodePattern a;
  a.alias = "a";
  a.ids = {start};
  GraphNodePattern b;
  b.alias = "b";
  GraphNodePattern c;
  c.alias = "c";
  EdgeFilter w;
  w.kind = FilterKind::PropertyEquals;
  w.key = "w";
  w.value = PropValue::int64(3);
  if (kind == 2) {
    q.nodes = {a, b};
    GraphVariableLengthPattern p;
    p.path_alias = "p";
    p.from_alias = "a";
    p.to_alias = "b";
    p.label_filter = {"KNOWS"};
    p.min_hops = 1;
    p.max_hops = static_cast<uint8_t>(hops);
    q.pieces.emplace_back(p);
  } else {
    q.nodes = {a, b};
    q.pieces.emplace_back(GraphEdgePattern{"e", "a", "b", EdgeDirection::Outgoing, {"KNOWS"}, w});
    if (kind == 1) {
      q.nodes.push_back(c);
      q.pieces.emplace_back(GraphEdgePattern{std::nullopt, "b", "c", EdgeDirection::Outgoing, {"KNOWS"}, std::nullopt});
    }
  }
  q.options.max_frontier = 1u << 22;
  q.options.max_intermediate_bindings = 1u << 22;
  q.options.max_paths_per_start = 1u << 22;
  return q;
}

Result<uint64_t> run_one(const ReadView& view, const GraphRowQuery& request,
                         std::optional<EdgeCandidateSourceKind> forced) {
  const NormalizedGraphRowQuery q = VS_TRY(normalize_graph_row_query(request));
  const ResolvedGraphRowQuery resolved = VS_TRY(resolve_graph_row_query(view, q));
  const GraphRowPhysicalPlan plan = VS_TRY(plan_graph_row_anchor(view, q.options, std::nullopt, resolved, false));
  GraphRowRunCounters counters;
  std::vector<IndexHealthReport> followups;
  // The context holds plain pointers to the view, q, followups and counters, so these must stay
  // alive until run_graph_row_plan returns.
  GraphRowRunContext cx;
  cx.view = &view;
  cx.query = &q;
  cx.at_epoch = std::numeric_limits<int64_t>::max() - 1;
  cx.index_followups = &followups;
  cx.counters = &counters;
  cx.forced_edge_source = forced;
  const std::vector<GraphBindingRow> rows = VS_TRY(run_graph_row_plan(cx, resolved, plan, std::nullopt, false));
  return rows.size();
}

std::optional<EdgeCandidateSourceKind> source_of(int64_t arg) {
  // Zero means no forced source. Any other number is cast straight to the enum, so the Arg values
  // at the registrations must follow its enumerator values.
  if (arg == 0) return std::nullopt;
  return static_cast<EdgeCandidateSourceKind>(arg);
}

void run_starts(benchmark::State& state, int kind, int hops, std::optional<EdgeCandidateSourceKind> forced) {
  Graph& g = graph();
  ReadGuard guard = begin_read(*g.db).value();
  const ReadView& view = guard.view();
  // The same rows from every source.
  uint64_t total = 0;
  // Runs before the timed loop, so the two executions per start are not measured. It compares row
  // counts, not row contents, and its sum supplies rows_per_start at the end.
  for (NodeId s : g.starts) {
    Result<uint64_t> got = run_one(view, pattern(s, kind, hops), forced);
    Result<uint64_t> base = run_one(view, pattern(s, kind, hops), EdgeCandidateSourceKind::EndpointAdjacency);
    if (!got || !base || *got != *base) {
      state.SkipWithError(got ? "rows differ between sources" : got.error().message().c_str());
      return;
    }
    total += *got;
  }
  for (auto _ : state) {
    uint64_t rows = 0;
    for (NodeId s : g.starts) rows += run_one(view, pattern(s, kind, hops), forced).value_or(0);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["rows_per_start"] = static_cast<double>(total) / kStarts;
}

void BM_OneHopFiltered(benchmark::State& state) { run_starts(state, 0, 1, source_of(state.range(0))); }
void BM_TwoHopFiltered(benchmark::State& state) { run_starts(state, 1, 1, source_of(state.range(0))); }
// Here the argument is the longest path length, not an edge source.
void BM_PathCount(benchmark::State& state) { run_starts(state, 2, static_cast<int>(state.range(0)), std::nullopt); }

BENCHMARK(BM_OneHopFiltered)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoHopFiltered)->Arg(0)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathCount)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace
