// Engine-level write throughput: 1M node upserts and 4M edge upserts
// submitted through the commit coordinator in batches of 1, 100 and
// 10,000, in group-commit mode (the default). Each run opens a fresh
// database; building the inputs is not timed. Automatic freezing and
// back-pressure are off, so that only the write path is measured (the
// whole data set stays in the active memtable).
#include <benchmark/benchmark.h>

#include "bench_dir.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "engine/write/write_path.h"

namespace velstrand {
namespace {

DbOptions bench_options() {
  DbOptions o;  // group commit
  o.memtable_flush_threshold = 0;
  o.memtable_hard_cap_bytes = 0;
  o.max_immutable_memtables = 0;
  return o;
}

EngineHandle open_bench_engine(const BenchDir& dir) {
  auto h = open_engine(dir.path(), bench_options());
  if (!h) {
    fprintf(stderr, "open failed: %s\n", h.error().to_string().c_str());
    std::abort();
  }
  return std::move(*h);
}

// A small node: one of four labels, a unique key, two properties.
NodeInput bench_node(uint64_t i) {
  NodeInput n;
  n.labels = {"Label" + std::to_string(i % 4)};
  n.key = "node-" + std::to_string(i);
  n.props["n"] = PropValue::int64(static_cast<int64_t>(i));
  n.props["name"] = PropValue::string("v" + std::to_string(i % 1000));
  return n;
}

EdgeInput bench_edge(uint64_t i, std::mt19937_64& rng, uint64_t nodes) {
  EdgeInput e;
  e.from_id = 1 + rng() % nodes;
  e.to_id = 1 + rng() % nodes;
  e.label = (i % 2) ? "KNOWS" : "LIKES";
  e.weight = static_cast<float>(i % 10) / 10.0f;
  return e;
}

template <typename Input>
std::vector<std::vector<Input>> make_batches(uint64_t total, uint64_t batch,
                                             const std::function<Input(uint64_t)>& make) {
  std::vector<std::vector<Input>> out;
  out.reserve((total + batch - 1) / batch);
  for (uint64_t i = 0; i < total; i += batch) {
    std::vector<Input> b;
    b.reserve(std::min(batch, total - i));
    for (uint64_t j = i; j < std::min(total, i + batch); ++j) b.push_back(make(j));
    out.push_back(std::move(b));
  }
  return out;
}

// CPU seconds the commit coordinator thread has used so far, read from
// /proc (the thread carries the name "vs-coordinator"); every write runs on
// it, so records per coordinator CPU second does not depend on how busy
// the machine is.
double coordinator_cpu_seconds() {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "vs-coordinator") continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Fields 14 and 15 (utime, stime); the text after ")" starts at field 3.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
      if (i >= 14) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

void report(benchmark::State& state, uint64_t records, double seconds, double cpu_seconds) {
  state.counters["records"] = static_cast<double>(records);
  state.counters["records_per_s"] = static_cast<double>(records) / seconds;
  if (cpu_seconds > 0) {
    state.counters["per_coordinator_cpu_s"] = static_cast<double>(records) / cpu_seconds;
  }
}

// One timed run per iteration: a fresh database, the inputs built untimed by
// `make`, then every batch written (a batch of one as a single upsert).
template <typename Input, typename Make, typename WriteOne, typename WriteBatch>
void run_ingest(benchmark::State& state, Make make, WriteOne write_one, WriteBatch write_batch) {
  const uint64_t batch = static_cast<uint64_t>(state.range(0));
  const uint64_t total = static_cast<uint64_t>(state.range(1));
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir("velstrand-writebench");
    EngineHandle h = open_bench_engine(dir);
    std::vector<std::vector<Input>> batches = make(total, batch);
    state.ResumeTiming();
    const double cpu_start = coordinator_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    for (auto& b : batches) {
      const bool ok = batch == 1 ? static_cast<bool>(write_one(*h, std::move(b[0])))
                                 : static_cast<bool>(write_batch(*h, std::move(b)));
      if (!ok) std::abort();
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = coordinator_cpu_seconds() - cpu_start;
    state.PauseTiming();
    report(state, total, seconds, cpu);
    (void)close_database(*h, true);
    state.ResumeTiming();
  }
}

void BM_BatchUpsertNodes(benchmark::State& state) {
  run_ingest<NodeInput>(
      state, [](uint64_t total, uint64_t batch) { return make_batches<NodeInput>(total, batch, bench_node); },
      [](DatabaseEngine& e, NodeInput n) { return upsert_node(e, std::move(n)); },
      [](DatabaseEngine& e, std::vector<NodeInput> b) { return batch_upsert_nodes(e, std::move(b)); });
}

void BM_BatchUpsertEdges(benchmark::State& state) {
  constexpr uint64_t kNodes = 1000000;
  run_ingest<EdgeInput>(
      state,
      [](uint64_t total, uint64_t batch) {
        std::mt19937_64 rng(42);
        return make_batches<EdgeInput>(total, batch,
                                       [&](uint64_t i) { return bench_edge(i, rng, kNodes); });
      },
      [](DatabaseEngine& e, EdgeInput in) { return upsert_edge(e, std::move(in)); },
      [](DatabaseEngine& e, std::vector<EdgeInput> b) { return batch_upsert_edges(e, std::move(b)); });
}

BENCHMARK(BM_BatchUpsertNodes)
    ->ArgNames({"batch", "records"})
    ->Args({1, 1000000})
    ->Args({100, 1000000})
    ->Args({10000, 1000000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_BatchUpsertEdges)
    ->ArgNames({"batch", "records"})
    ->Args({1, 4000000})
    ->Args({100, 4000000})
    ->Args({10000, 4000000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
}  // namespace velstrand
