// Write transaction benchmarks: the cost of staging one operation, and the
// commit of 1,000 and 100,000 staged operations (planning, conflict checks,
// one atomic WAL batch with its fsync, apply and view publication).
//
// The staged content is a chain: half node upserts, half edges between
// consecutive nodes named by alias, so the commit resolves every local
// reference it allocates.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/txn/txn.h"
#include "engine/txn/txn_commit_plan.h"
#include "engine/write/write_path.h"

namespace velstrand {
namespace {

struct BenchDb {
  std::string path;
  EngineHandle db;
  BenchDb() {
    char tmpl[] = "/tmp/velstrand-txn-bench-XXXXXX";
    path = mkdtemp(tmpl);
    DbOptions o;
    o.wal_sync_mode = WalImmediate{};
    o.memtable_flush_threshold = 0;
    o.memtable_hard_cap_bytes = 0;
    db = std::move(open_engine(path, o).value());
  }
  ~BenchDb() {
    (void)close_database(*db, true);
    db = EngineHandle();
    std::filesystem::remove_all(path);
  }
};

std::vector<TxnOp> chain_ops(size_t count, size_t round) {
  std::vector<TxnOp> ops;
  ops.reserve(count);
  std::string prefix = "r" + std::to_string(round) + "_";
  for (size_t i = 0; ops.size() < count; ++i) {
    TxnUpsertNode node;
    node.labels = {"Item"};
    node.key = prefix + std::to_string(i);
    node.alias = node.key;
    node.props["n"] = PropValue::int64(static_cast<int64_t>(i));
    ops.push_back(std::move(node));
    if (i > 0 && ops.size() < count) {
      TxnUpsertEdge edge;
      edge.from = TxnLocalRef(TxnAlias{prefix + std::to_string(i - 1)});
      edge.to = TxnLocalRef(TxnAlias{prefix + std::to_string(i)});
      edge.label = "NEXT";
      ops.push_back(std::move(edge));
    }
  }
  return ops;
}

void BM_TxnStagePerOp(benchmark::State& state) {
  BenchDb bench;
  const auto count = static_cast<size_t>(state.range(0));
  size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TxnOp> ops = chain_ops(count, round++);
    WriteTxn txn = begin_write_txn(bench.db).value();
    state.ResumeTiming();
    for (TxnOp& op : ops) {
      if (!stage_txn_op_auto(txn, std::move(op))) state.SkipWithError("staging failed");
    }
    state.PauseTiming();
    benchmark::DoNotOptimize(txn.ops.size());
    { WriteTxn gone = std::move(txn); }
    state.ResumeTiming();
  }
  state.counters["ns_per_op"] = benchmark::Counter(
      static_cast<double>(state.iterations() * count),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TxnStagePerOp)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_TxnCommit(benchmark::State& state) {
  const auto count = static_cast<size_t>(state.range(0));
  size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh database each round, so every commit meets the same state.
    auto bench = std::make_unique<BenchDb>();
    WriteTxn txn = begin_write_txn(bench->db).value();
    if (!stage_txn_ops(txn, chain_ops(count, round++))) state.SkipWithError("staging failed");
    state.ResumeTiming();
    auto result = commit_write_txn(txn);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
    state.PauseTiming();
    bench.reset();
    state.ResumeTiming();
  }
  state.counters["ops"] = static_cast<double>(count);
}
BENCHMARK(BM_TxnCommit)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The planning part of a commit alone (resolution, checks, records), on the
// coordinator's runtime, nothing written.
void BM_TxnPlanOnly(benchmark::State& state) {
  BenchDb bench;
  const auto count = static_cast<size_t>(state.range(0));
  WriteTxn txn = begin_write_txn(bench.db).value();
  if (!stage_txn_ops(txn, chain_ops(count, 0))) state.SkipWithError("staging failed");
  auto payload = std::make_shared<TxnCommitPayload>();
  payload->ops = txn.ops;
  payload->snapshot = txn.snapshot;
  payload->snapshot_seq = txn.snapshot_seq;
  req::TxnCommit request{payload, false};
  DatabaseEngine& engine = *bench.db;
  for (auto _ : state) {
    std::lock_guard lock(engine.runtime_mu);
    auto plan = plan_txn_commit(*engine.runtime, request);
    if (!plan) state.SkipWithError(plan.error().to_string().c_str());
    benchmark::DoNotOptimize(plan->ops.data());
  }
  state.counters["ops"] = static_cast<double>(count);
}
BENCHMARK(BM_TxnPlanOnly)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velstrand
