// Commit coordinator benchmarks: single-write latency in each sync mode,
// write throughput with 1, 4 and 8 writer threads, and open time against
// the size of the WAL it replays.
//
// Writes use a small stand-in handler that appends one node upsert per
// request to the WAL and applies it to the memtable, so the figures measure
// the queue, the coordinator, the WAL append (and fsync in immediate mode)
// and the view publication.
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

HandlerOutcome bench_handler(DatabaseEngine&, EngineRuntime& rt, const CoreWriteRequest& request) {
  const auto* u = std::get_if<req::UpsertNode>(&request);
  if (u == nullptr) return {Err(EngineError::invalid_operation("unsupported")), PublishMode::RemovalsOnly};
  std::vector<SequencedWalOp> ops;
  EngineSeq seq = rt.last_applied_seq;
  LabelId label;
  {
    std::shared_lock lock(rt.labels->mutex());
    LabelAllocation alloc(rt.labels->tokens_locked());
    label = alloc.resolve_or_allocate_node_label_id(u->node.labels[0]).value();
    for (const auto& [name, id] : alloc.new_node_tokens()) {
      ops.push_back({++seq, WalEnsureNodeLabel{name, id}});
    }
  }
  bool fresh = !ops.empty();
  NodeRecord node;
  node.id = rt.next_node_id++;
  node.labels = node_label_set_from_ids(std::span<const LabelId>(&label, 1)).value();
  node.key = u->node.key;
  node.created_at = node.updated_at = static_cast<int64_t>(now_millis());
  NodeId id = node.id;
  ops.push_back({++seq, std::move(node)});
  Result<void> appended =
      rt.wal.group ? group_commit_append(*rt.wal.group,
                                         std::get<WalGroupCommit>(rt.wal.mode).soft_trigger_bytes,
                                         std::get<WalGroupCommit>(rt.wal.mode).hard_cap_bytes, ops)
                   : immediate_append(*rt.wal.immediate, ops);
  if (!appended) return {Err(appended.error()), PublishMode::RemovalsOnly};
  for (const SequencedWalOp& s : ops) {
    if (const auto* l = std::get_if<WalEnsureNodeLabel>(&s.op)) {
      std::unique_lock lock(rt.labels->mutex());
      (void)register_node_label_token(rt.labels->tokens_locked(), l->name, l->label_id,
                                      rt.active_wal_generation_id);
    }
    apply_op_to_memtable(*rt.active_memtable, s.op, s.seq);
  }
  rt.last_applied_seq = seq;
  rt.shared_applied_seq->store(seq);
  rt.shared_next_node_id->store(rt.next_node_id);
  return {CoreWriteReply(reply::IdReply{id}),
          fresh ? PublishMode::FreshLabels : PublishMode::KeepLabels};
}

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
  set_core_request_handler(bench_handler);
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
  set_core_request_handler(bench_handler);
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
  set_core_request_handler(bench_handler);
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
