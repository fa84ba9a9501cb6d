// Write transaction benchmarks: the cost of staging one operation, and the
// commit of 1,000 and 100,000 staged operations (planning, conflict checks,
// one atomic WAL batch with its fsync, apply and view publication).
//
// The staged content is a chain: half node upserts, half edges between
// consecutive nodes named by alias, so the commit resolves every local
// reference it allocates.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_scale.h"
#include "engine/txn/txn.h"
#include "engine/engine_test_seam.h"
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
    auto plan = test_seam::plan_txn_commit(engine, request);
    if (!plan) state.SkipWithError(plan.error().to_string().c_str());
    benchmark::DoNotOptimize(plan->ops.data());
  }
  state.counters["ops"] = static_cast<double>(count);
}
BENCHMARK(BM_TxnPlanOnly)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A graph of VELSTRAND_BENCH_NODES (default 200k) nodes in one flushed
// segment; each round a transaction creates 10k new nodes under a label of
// its own and one edge to each from an existing node named by id, the new
// node named by alias (the shape of a CREATE over a read prefix). Staging
// and commit are timed apart; the batch write of 10k nodes beside them.
struct AttachDb {
  std::string path;
  EngineHandle db;
  std::vector<NodeId> base;
  AttachDb() {
    char tmpl[] = "/tmp/velstrand-txn-attach-XXXXXX";
    path = mkdtemp(tmpl);
    DbOptions o;
    o.compact_after_n_flushes = 0;
    db = std::move(open_engine(path, o).value());
    const uint64_t n = bench_scale("VELSTRAND_BENCH_NODES", 200000);
    for (uint64_t at = 0; at < n; at += 10000) {
      std::vector<NodeInput> batch;
      for (uint64_t i = at; i < std::min(n, at + 10000); ++i) {
        NodeInput in;
        in.labels = {"Person"};
        in.key = "p" + std::to_string(i);
        in.props.emplace("name", PropValue::string("name" + std::to_string(i)));
        batch.push_back(std::move(in));
      }
      std::vector<NodeId> ids = batch_upsert_nodes(*db, std::move(batch)).value();
      base.insert(base.end(), ids.begin(), ids.end());
    }
    (void)flush_database(*db).value();
  }
  ~AttachDb() {
    (void)close_database(*db, true);
    db = EngineHandle();
    std::filesystem::remove_all(path);
  }
};

AttachDb& attach_db() {
  static AttachDb* db = new AttachDb();
  return *db;
}

constexpr size_t kAttachRows = 10000;

std::vector<TxnOp> attach_ops(const AttachDb& db, size_t round) {
  std::vector<TxnOp> ops;
  ops.reserve(2 * kAttachRows);
  const std::string label = "Tag" + std::to_string(round);
  for (size_t i = 0; i < kAttachRows; ++i) {
    TxnUpsertNode node;
    node.labels = {label};
    node.key = "name" + std::to_string(i);
    node.alias = "t" + std::to_string(i);
    ops.push_back(std::move(node));
    TxnUpsertEdge edge;
    edge.from = db.base[(i * 7919) % db.base.size()];
    edge.to = TxnLocalRef(TxnAlias{"t" + std::to_string(i)});
    edge.label = "TAGGED" + std::to_string(round);
    ops.push_back(std::move(edge));
  }
  return ops;
}

void BM_TxnAttachStage(benchmark::State& state) {
  AttachDb& db = attach_db();
  size_t round = 1000000;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<TxnOp> ops = attach_ops(db, round++);
    WriteTxn txn = begin_write_txn(db.db).value();
    state.ResumeTiming();
    if (!stage_txn_ops(txn, std::move(ops))) state.SkipWithError("staging failed");
    state.PauseTiming();
    { WriteTxn gone = std::move(txn); }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_TxnAttachStage)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TxnAttachCommit(benchmark::State& state) {
  AttachDb& db = attach_db();
  size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteTxn txn = begin_write_txn(db.db).value();
    if (!stage_txn_ops(txn, attach_ops(db, round++))) state.SkipWithError("staging failed");
    state.ResumeTiming();
    auto result = commit_write_txn(txn);
    if (!result) state.SkipWithError(result.error().to_string().c_str());
  }
}
BENCHMARK(BM_TxnAttachCommit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BatchUpsertNodes10k(benchmark::State& state) {
  AttachDb& db = attach_db();
  size_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<NodeInput> batch;
    const std::string label = "Batch" + std::to_string(round++);
    for (size_t i = 0; i < kAttachRows; ++i) {
      NodeInput in;
      in.labels = {label};
      in.key = "name" + std::to_string(i);
      batch.push_back(std::move(in));
    }
    state.ResumeTiming();
    auto ids = batch_upsert_nodes(*db.db, std::move(batch));
    if (!ids) state.SkipWithError(ids.error().to_string().c_str());
  }
}
BENCHMARK(BM_BatchUpsertNodes10k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velstrand
