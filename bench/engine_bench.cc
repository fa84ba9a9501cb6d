// Commit coordinator benchmarks: single-write latency in each sync mode,
// write throughput with 1, 4 and 8 writer threads, and open time against
// the size of the WAL it replays.
//
// Each write is one node upsert through the write path, so the figures
// measure the queue, the coordinator, planning, the WAL append (and fsync
// in immediate mode), the memtable apply and the view publication.
#include <benchmark/benchmark.h>

#include "bench_dir.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "util/clock.h"

namespace velstrand {
namespace {

DbOptions options_for(int64_t immediate) {
  DbOptions o;
  if (immediate) o.wal_sync_mode = WalImmediate{};
  o.memtable_hard_cap_bytes = 0;
  o.max_immutable_memtables = 0;
  return o;
}

NodeInput node(uint64_t i) {
  NodeInput n;
  n.labels = {"Bench"};
  n.key = "key-" + std::to_string(i);
  return n;
}

// arg 0: 1 = Immediate (fsync per write), 0 = GroupCommit.
void BM_SingleWriteLatency(benchmark::State& state) {
  BenchDir dir;
  EngineHandle h = open_engine(dir.path(), options_for(state.range(0))).value();
  std::vector<double> micros;
  uint64_t i = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(upsert_node(*h, node(i++)).value());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  (void)close_database(*h, true);
}
BENCHMARK(BM_SingleWriteLatency)->ArgName("immediate")->Arg(0)->Arg(1)->Iterations(3000)
    ->Unit(benchmark::kMicrosecond);

// arg 0: writer threads; group commit.
void BM_WriteThroughput(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  constexpr int kPerThread = 5000;
  for (auto _ : state) {
    state.PauseTiming();
    BenchDir dir;
    EngineHandle h = open_engine(dir.path(), options_for(0)).value();
    state.ResumeTiming();
    std::vector<std::thread> ws;
    for (int t = 0; t < threads; ++t) {
      ws.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) (void)upsert_node(*h, node(uint64_t(t) * kPerThread + i));
      });
    }
    for (auto& w : ws) w.join();
    state.PauseTiming();
    (void)close_database(*h, true);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * threads * kPerThread);
}
BENCHMARK(BM_WriteThroughput)->ArgName("writers")->Arg(1)->Arg(4)->Arg(8)->Iterations(3)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// arg 0: writes left in the WAL by a forced close before the timed open.
void BM_OpenWithWal(benchmark::State& state) {
  BenchDir dir;
  {
    EngineHandle h = open_engine(dir.path(), options_for(0)).value();
    for (int64_t i = 0; i < state.range(0); ++i) (void)upsert_node(*h, node(uint64_t(i)));
    (void)close_database(*h, true);
  }
  uint64_t wal_bytes = std::filesystem::file_size(dir.path() + "/wal_0.wal");
  for (auto _ : state) {
    EngineHandle h = open_engine(dir.path(), options_for(0)).value();
    state.PauseTiming();
    (void)close_database(*h, true);
    state.ResumeTiming();
  }
  state.counters["wal_bytes"] = static_cast<double>(wal_bytes);
}
BENCHMARK(BM_OpenWithWal)->ArgName("writes")->Arg(0)->Arg(10000)->Arg(100000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velstrand
