// Lexing and parsing of GQL statements as execute_gql runs them (one parse,
// whose tree both the parameter scan and the driver read): a typical
// three-clause read, a three-clause MERGE, and a 1 MiB statement (MB/s);
// beside them the read parsed and analysed, the former two full parses of
// the read, and the lexer alone; and a three-clause read with two WHERE
// parameters taken through everything before execution: parse, scan,
// semantic pass, parameter budgets and lowering to a graph-row query. And
// the explain of the anchored two-hop read on a small graph, as the methods
// run it past argument conversion: a new text each call against the same
// text again (a statement-cache hit: no parse, lowering or planning while
// the view stays published), and its execution with a new anchor each call.
// bench/python/gql_parse_bench.py runs this beside the preparation of the
// same queries in Cypher by an embedded peer.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <string>

#include "bench_dir.h"
#include "core/prop_value.h"
#include "engine/engine.h"
#include "gql/session/gql_driver.h"
#include "gql/syntax/gql_lexer.h"
#include "gql/syntax/gql_parse.h"
#include "gql/bind/gql_param_limits.h"
#include "gql/session/gql_read_run.h"
#include "gql/lower/read/gql_read_tail.h"
#include "gql/bind/gql_semantic.h"
#include "gql/session/gql_statement_cache.h"
#include "gql/lower/read/gql_lower_read.h"

namespace {

using namespace velstrand::gql;

const char* const kRead =
    "MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person) WHERE b.age > $min_age "
    "RETURN b.name AS name, b.age AS age ORDER BY age DESC LIMIT 10";
// An anchored MATCH, a WHERE with two parameters, RETURN with ORDER BY and
// LIMIT.
const char* const kLoweredRead =
    "MATCH (a:Person {name: $name})-[:KNOWS]->(b:Person) WHERE b.age > $min_age AND b.city = $city "
    "RETURN b.name AS name, b.age AS age ORDER BY age DESC LIMIT 10";
const char* const kMerge =
    "MATCH (a:Person {name: $a}) MATCH (b:Person {name: $b}) MERGE (a)-[r:KNOWS]->(b)";

// MATCH ... WHERE n.age IN [0, 1, ...] RETURN n, padded to 1 MiB.
std::string big_statement() {
  std::string s = "MATCH (n:Person) WHERE n.age IN [0";
  for (int i = 1; s.size() < (size_t{1} << 20) - 64; ++i) s += ", " + std::to_string(i);
  s += "] RETURN n";
  return s;
}

void both_passes(benchmark::State& state, const std::string& text, const GqlParseLimits& limits) {
  for (auto _ : state) {
    auto parsed = parse_gql(text, limits);
    if (!parsed) {
      state.SkipWithError("parse failed");
      return;
    }
    auto names = collect_gql_statement_params(*parsed);
    benchmark::DoNotOptimize(names);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_GqlRead(benchmark::State& state) { both_passes(state, kRead, GqlParseLimits{}); }

// The read sent again: its tree and parameter names copied from the
// statement cache.
void BM_GqlReadCached(benchmark::State& state) {
  const std::string text = kRead;
  for (auto _ : state) {
    auto parsed = parse_gql_cached(text, GqlParseLimits{});
    if (!parsed) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
}

// The scan and the driver each parsing the text, as the methods once did.
void BM_GqlReadTwoParses(benchmark::State& state) {
  const std::string text = kRead;
  for (auto _ : state) {
    auto names = collect_gql_query_params(text, GqlParseLimits{});
    auto parsed = parse_gql(text, GqlParseLimits{});
    if (!names || !parsed) {
      state.SkipWithError("parse failed");
      return;
    }
    benchmark::DoNotOptimize(parsed);
  }
}
void BM_GqlMerge(benchmark::State& state) { both_passes(state, kMerge, GqlParseLimits{}); }
void BM_Gql1MiB(benchmark::State& state) {
  static const std::string text = big_statement();
  both_passes(state, text, GqlParseLimits{.max_query_bytes = 2u << 20, .max_literal_items = 1u << 20});
}

// `text` parsed, its parameters listed and analysed by the semantic pass,
// as the driver does before lowering; an error skips the benchmark.
std::optional<GqlAnalyzedQuery> analysed_read(benchmark::State& state, const std::string& text,
                                              const GqlParamMap& params) {
  auto parsed = parse_gql(text, GqlParseLimits{});
  if (!parsed) {
    state.SkipWithError("parse failed");
    return std::nullopt;
  }
  auto names = collect_gql_statement_params(*parsed);
  benchmark::DoNotOptimize(names);
  auto analysed = analyze_gql_read_query(std::get<GqlQuery>(std::move(parsed->body)), params);
  if (!analysed) {
    state.SkipWithError("analysis failed");
    return std::nullopt;
  }
  return std::move(*analysed);
}

// The same, then held to its parameter budgets and lowered to a graph-row
// read; an error skips the benchmark.
std::optional<GqlLoweredRead> lowered_read(benchmark::State& state, const std::string& text,
                                           const GqlParamMap& params, const GqlOptions& options) {
  auto analysed = analysed_read(state, text, params);
  if (!analysed) return std::nullopt;
  if (!check_gql_param_limits(analysed->referenced_params, analysed->param_spans, params, options)) {
    state.SkipWithError("parameter budgets failed");
    return std::nullopt;
  }
  auto lowered = lower_gql_read_query(std::move(*analysed), params, options);
  if (!lowered || !std::holds_alternative<GqlReadTarget::GraphRows>(lowered->target.v)) {
    state.SkipWithError("lowering failed");
    return std::nullopt;
  }
  return std::move(*lowered);
}

void BM_GqlReadAnalyzed(benchmark::State& state) {
  const std::string text = kRead;
  GqlParamMap params;
  params.emplace("name", velstrand::PropValue::string("Ada"));
  params.emplace("min_age", velstrand::PropValue::int64(30));
  for (auto _ : state) {
    auto analysed = analysed_read(state, text, params);
    if (!analysed) return;
    benchmark::DoNotOptimize(analysed);
  }
}

// The read with two WHERE parameters analysed, held to its parameter
// budgets and lowered, as the driver does before execution.
void BM_GqlReadLowered(benchmark::State& state) {
  const std::string text = kLoweredRead;
  GqlParamMap params;
  params.emplace("name", velstrand::PropValue::string("Ada"));
  params.emplace("min_age", velstrand::PropValue::int64(30));
  params.emplace("city", velstrand::PropValue::string("Oslo"));
  const GqlOptions options;
  for (auto _ : state) {
    auto lowered = lowered_read(state, text, params, options);
    if (!lowered) return;
    benchmark::DoNotOptimize(lowered);
  }
}

// The anchored two-hop read of gql_reads_bench.py through every step before
// the read of the view: parse, scan, semantic pass, budgets, lowering (the
// RETURN tail written into the graph-row query with it) and normalization.
void BM_GqlAnchoredPrepared(benchmark::State& state) {
  const std::string text =
      "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
      "WHERE elementKey(a) = $k AND c.age > 40 RETURN id(c) AS c ORDER BY c.age DESC, c LIMIT 10";
  GqlParamMap params;
  params.emplace("k", velstrand::PropValue::string("p17"));
  const GqlOptions options;
  for (auto _ : state) {
    auto lowered = lowered_read(state, text, params, options);
    if (!lowered) return;
    auto normalized = normalize_gql_graph_row_target(*lowered);
    if (!normalized) {
      state.SkipWithError("normalization failed");
      return;
    }
    benchmark::DoNotOptimize(normalized);
  }
}

// The lexer alone, once: the share of one pass that is lexing.
void BM_GqlLexRead(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(lex_gql(kRead));
}

const char* const kAnchored =
    "MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person) "
    "WHERE elementKey(a) = $k AND c.age > 40 RETURN id(c) AS c ORDER BY c.age DESC, c LIMIT 10";

// A database of 64 people, each knowing the next two.
struct SmallPeople {
  velstrand::BenchDir dir{"velstrand-gql-explain"};
  velstrand::EngineHandle engine = velstrand::open_engine(dir.path() + "/db", velstrand::DbOptions{}).value();
  SmallPeople() {
    std::string create = "CREATE ";
    for (int i = 0; i < 64; ++i) {
      create += (i ? ", " : "") + std::string("(:Person {elementKey: 'p") + std::to_string(i) +
                "', age: " + std::to_string(20 + i) + "})";
    }
    run(create);
    for (int i = 0; i < 64; ++i) {
      for (int step : {1, 2}) {
        run("MATCH (a:Person) WHERE elementKey(a) = 'p" + std::to_string(i) + "' MATCH (b:Person) WHERE elementKey(b) = 'p" +
            std::to_string((i + step) % 64) + "' CREATE (a)-[:KNOWS]->(b)");
      }
    }
  }
  void run(const std::string& text) {
    GqlOptions options;
    options.allow_full_scan = true;
    auto parsed = parse_gql(text, GqlParseLimits{});
    auto done = parsed ? execute_gql_statement(*engine, std::move(*parsed), GqlParamMap{}, options)
                       : velstrand::Result<GqlResult>(velstrand::Err(parsed.error()));
    if (!done) {
      fprintf(stderr, "%s\n", done.error().to_string().c_str());
      std::abort();
    }
  }
};

// As the methods call the driver: the kept tree when the text is kept, a
// parse otherwise.
template <typename Call>
bool with_statement(const std::string& text, Call call) {
  if (std::shared_ptr<const GqlParsedStatement> kept = find_parsed_gql(text, GqlParseLimits{})) {
    return call(kept->statement);
  }
  auto parsed = parse_gql_cached(text, GqlParseLimits{});
  return parsed && call(parsed->statement);
}

GqlParamMap anchor_param(int i) {
  GqlParamMap params;
  params.emplace("k", velstrand::PropValue::string("p" + std::to_string(i % 64)));
  return params;
}

// Explains (or, with `execute`, runs) the anchored read once per
// iteration: with a new comment each call when `new_text`, with a new
// anchor each call when `new_anchor`.
void driver_calls(benchmark::State& state, bool execute, bool new_text, bool new_anchor) {
  SmallPeople db;
  int n = 0;
  for (auto _ : state) {
    std::string text = kAnchored;
    if (new_text) text += " /* " + std::to_string(n) + " */";
    const GqlParamMap params = anchor_param(new_anchor ? n : 17);
    ++n;
    bool ok = with_statement(text, [&](const GqlStatement& s) {
      if (execute) {
        auto result = execute_gql_statement(*db.engine, text, s, params, GqlOptions{});
        benchmark::DoNotOptimize(result);
        return result.has_value();
      }
      auto plan = explain_gql_statement_kept(*db.engine, text, s, params, GqlOptions{});
      benchmark::DoNotOptimize(plan);
      return plan.has_value();
    });
    if (!ok) {
      state.SkipWithError("the statement failed");
      return;
    }
  }
}

void BM_GqlExplainNewText(benchmark::State& state) { driver_calls(state, false, true, false); }
void BM_GqlExplainRepeatedText(benchmark::State& state) { driver_calls(state, false, false, false); }
void BM_GqlExecuteNewAnchor(benchmark::State& state) { driver_calls(state, true, false, true); }

BENCHMARK(BM_GqlRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlReadCached)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlReadAnalyzed)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlReadLowered)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlAnchoredPrepared)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlReadTwoParses)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlLexRead)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlMerge)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gql1MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GqlExplainNewText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlExplainRepeatedText)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GqlExecuteNewAnchor)->Unit(benchmark::kMicrosecond);

}  // namespace
