// Compiling a six-stage pipeline, side by side with sqlite3_prepare_v2 of
// the equivalent statement (the Debian sqlite3 library, over empty tables
// of the same shape), in the same run:
//
//   MATCH (a:Person)-[:KNOWS]->(b:Person)
//   WITH a.city AS city, count(b) AS friends
//   CALL { WITH city RETURN size(city) AS len }
//   WITH city, friends, len ORDER BY friends DESC LIMIT 100
//   UNION of RETURN city, friends and RETURN city, len AS friends
//
//   WITH agg AS (SELECT a.city AS city, count(b.id) AS friends FROM person a
//                JOIN knows k ON k.src = a.id JOIN person b ON b.id = k.dst
//                GROUP BY a.city),
//        called AS (SELECT city, friends, (SELECT length(agg.city)) AS len
//                   FROM agg ORDER BY friends DESC LIMIT 100)
//   SELECT city, friends FROM called UNION SELECT city, len FROM called
//
//   BM_PipelineCompile/0: compile_graph_pipeline of the request built once
//   outside the timing (its checks, parameters, stage schemas, grouping,
//   the CALL's inner compile, the Union's branches and terminal records);
//   /1: sqlite3_prepare_v2 and sqlite3_finalize of the statement (µs);
//   /2: the native cursor of the compiled pipeline's last row written
//   (encode_pipeline_cursor) and read back with the key check a resumed
//   page runs (decode_native_pipeline_cursor, validate_pipeline_cursor_keys).
//   The compile of /0 includes the four fingerprints the cursor carries.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "query/exec/page/pipeline_cursor.h"
#include "query/plan/pipeline_compile.h"

using namespace velstrand;
using namespace velstrand::query;

namespace {

using E = GraphExpr;

constexpr const char* kSql =
    "WITH agg AS (SELECT a.city AS city, count(b.id) AS friends FROM person a "
    "JOIN knows k ON k.src = a.id JOIN person b ON b.id = k.dst GROUP BY a.city), "
    "called AS (SELECT city, friends, (SELECT length(agg.city)) AS len FROM agg "
    "ORDER BY friends DESC LIMIT 100) "
    "SELECT city, friends FROM called UNION SELECT city, len FROM called";

GraphProjectItem item(E e, std::string alias) {
  return GraphProjectItem{std::move(e), std::move(alias), GraphItemProjection::auto_mode()};
}

GraphProjectStage project(GraphProjectKind kind, std::vector<GraphProjectItem> items) {
  GraphProjectStage p;
  p.kind = kind;
  p.items = GraphReturn::of_items(std::move(items));
  return p;
}

GraphNodePattern person(std::string alias) {
  GraphNodePattern n;
  n.alias = std::move(alias);
  n.label_filter = NodeLabelFilter{{"Person"}, NodeLabelFilterMode::Any};
  return n;
}

GraphPipelineQuery six_stage_pipeline() {
  GraphPipelineMatchStage m;
  m.nodes = {person("a"), person("b")};
  m.pieces.emplace_back(GraphEdgePattern{std::nullopt, "a", "b", EdgeDirection::Outgoing, {"KNOWS"}, std::nullopt});

  GraphPipelineQuery inner;
  inner.page.limit = 10;
  inner.stages.push_back(GraphPipelineStage{project(
      GraphProjectKind::Return, {item(E::function(FunctionId::Size, {E::binding("city")}), "len")})});

  GraphProjectStage order = project(GraphProjectKind::With, {item(E::binding("city"), "city"),
                                                             item(E::binding("friends"), "friends"),
                                                             item(E::binding("len"), "len")});
  order.order_by.push_back({E::binding("friends"), GraphOrderDirection::Desc});
  order.limit = E::uint64(100);

  GraphUnionStage u;
  for (const char* second : {"friends", "len"}) {
    GraphPipelineQuery b;
    b.page.limit = 10;
    b.stages.push_back(GraphPipelineStage{
        project(GraphProjectKind::Return, {item(E::binding("city"), "city"), item(E::binding(second), "friends")})});
    u.branches.push_back(std::move(b));
  }

  GraphPipelineQuery q;
  q.page.limit = 100;
  q.stages.push_back(GraphPipelineStage{std::move(m)});
  q.stages.push_back(GraphPipelineStage{project(
      GraphProjectKind::With, {item(E::property("a", "city"), "city"),
                               item(E::aggregate(GraphAggregateFunction::Count, false, E::binding("b")), "friends")})});
  q.stages.push_back(GraphPipelineStage{GraphSubqueryStage(std::move(inner), {"city"})});
  q.stages.push_back(GraphPipelineStage{std::move(order)});
  q.stages.push_back(GraphPipelineStage{std::move(u)});
  return q;
}

// The cursor after the 300th row: a Union terminal keys its rows by their
// pipeline order alone.
GraphPipelineCursor last_row_cursor(const CompiledGraphPipeline& c) {
  GraphPipelineCursor cursor;
  cursor.fingerprints = c.fingerprints();
  cursor.effective_at_epoch = 1767000000000;
  cursor.rows_emitted_after_skip = 300;
  cursor.logical_row_key.push_back(pipeline_order_atom(299));
  return cursor;
}

void BM_PipelineCompile(benchmark::State& state) {
  if (state.range(0) == 0) {
    const GraphPipelineQuery q = six_stage_pipeline();
    for (auto _ : state) {
      auto r = compile_graph_pipeline(q, {}, 0);
      if (!r) {
        state.SkipWithError(r.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(r);
    }
    return;
  }
  if (state.range(0) == 2) {
    auto compiled = compile_graph_pipeline(six_stage_pipeline(), {}, 0);
    if (!compiled) {
      state.SkipWithError(compiled.error().message().c_str());
      return;
    }
    const GraphPipelineCursor cursor = last_row_cursor(*compiled);
    const uint64_t max_bytes = compiled->options.max_cursor_bytes;
    for (auto _ : state) {
      auto text = encode_pipeline_cursor(cursor, max_bytes);
      auto decoded = text ? decode_native_pipeline_cursor(*text, max_bytes) : Result<GraphPipelineCursor>(Err(text.error()));
      Result<void> checked = decoded ? validate_pipeline_cursor_keys(*compiled, *decoded) : Err(decoded.error());
      if (!checked) {
        state.SkipWithError(checked.error().message().c_str());
        break;
      }
      benchmark::DoNotOptimize(decoded);
    }
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_open(":memory:", &db);
  sqlite3_exec(db, "CREATE TABLE person(id INTEGER PRIMARY KEY, city TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE knows(src INTEGER, dst INTEGER)", nullptr, nullptr, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db));
      break;
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
}

}  // namespace

BENCHMARK(BM_PipelineCompile)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
