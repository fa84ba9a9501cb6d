// WAL throughput: appends of small node upserts in each sync mode, replay of
// a 256 MiB generation, and, as the yardstick for both, the disk's
// sequential write bandwidth (write + fsync of one large file).
#include <benchmark/benchmark.h>

#include "bench_dir.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "memtable/memtable.h"
#include "util/env.h"
#include "util/hash.h"
#include "engine/write/wal_engine_state.h"
#include "engine/lifecycle/wal_replay.h"
#include "wal/wal_sync.h"
#include "wal/wal_writer.h"

namespace velstrand {
namespace {

BenchDir& bench_dir() {
  static BenchDir dir("velstrand-walbench");
  return dir;
}

// A small node upsert: one label, a short key, two properties (~110 frame bytes).
NodeRecord small_node(NodeId id) {
  NodeRecord n;
  n.id = id;
  n.labels = *node_label_set_from_ids(std::vector<LabelId>{1});
  n.key = "user-" + std::to_string(id);
  n.created_at = 1700000000000;
  n.updated_at = 1700000000000;
  n.props["age"] = PropValue::int64(static_cast<int64_t>(id % 90));
  n.props["name"] = PropValue::string("name-" + std::to_string(id));
  return n;
}

void must(const Result<void>& r) {
  if (!r) {
    fprintf(stderr, "%s\n", r.error().to_string().c_str());
    std::abort();
  }
}

WalWriter fresh_writer(uint64_t gen) {
  (void)remove_wal_generation_file(default_env(), bench_dir().path(), gen);
  auto w = open_wal_generation(default_env(), bench_dir().path(), gen);
  if (!w) std::abort();
  return std::move(*w);
}

// Disk yardstick: one file written in 1 MiB appends, then fsynced.
void BM_DiskSequentialWrite(benchmark::State& st) {
  const size_t total = static_cast<size_t>(st.range(0)) << 20;
  const std::string path = bench_dir().path() + "/seq.dat";
  Bytes chunk(1 << 20, 0x5A);
  for (auto _ : st) {
    auto f = default_env().open_writable(path, WriteMode::Truncate);
    if (!f) std::abort();
    for (size_t done = 0; done < total; done += chunk.size()) must((*f)->append(chunk));
    must((*f)->sync());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * total));
  std::filesystem::remove(path);
}
BENCHMARK(BM_DiskSequentialWrite)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// Immediate mode: every append is flushed and fsynced.
void BM_ImmediateAppend(benchmark::State& st) {
  WalWriter w = fresh_writer(1);
  EngineSeq seq = 0;
  int64_t bytes = 0;
  for (auto _ : st) {
    SequencedWalOp op{++seq, small_node(seq)};
    const uint64_t before = w.durable_length();
    must(immediate_append(w, {&op, 1}));
    bytes += static_cast<int64_t>(w.durable_length() - before);
  }
  st.SetItemsProcessed(st.iterations());
  st.SetBytesProcessed(bytes);
}
BENCHMARK(BM_ImmediateAppend)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

// Group commit: one iteration appends `count` upserts with the sync thread
// running (50 ms interval, 2 MiB soft trigger, 16 MiB hard cap) and ends
// with the stop's final sync, so every byte counted is durable.
void BM_GroupCommitAppend(benchmark::State& st) {
  const int64_t count = st.range(0);
  int64_t bytes = 0;
  for (auto _ : st) {
    st.PauseTiming();
    auto state = std::make_shared<GroupCommitState>(fresh_writer(2));
    std::optional<std::thread> thread = spawn_wal_sync_thread(state, 50);
    const uint64_t start_len = state->writer.durable_length();
    // Encoding the records is the caller's work, not the log's.
    std::vector<SequencedWalOp> ops;
    ops.reserve(static_cast<size_t>(count));
    for (int64_t i = 1; i <= count; ++i) ops.push_back({static_cast<EngineSeq>(i), small_node(i)});
    st.ResumeTiming();
    for (const auto& op : ops) must(group_commit_append(*state, 2097152, 16777216, {&op, 1}));
    must(stop_wal_sync_thread(*state, thread));
    st.PauseTiming();
    bytes += static_cast<int64_t>(state->writer.durable_length() - start_len);
    ops.clear();
    st.ResumeTiming();
  }
  st.SetItemsProcessed(st.iterations() * count);
  st.SetBytesProcessed(bytes);
}
BENCHMARK(BM_GroupCommitAppend)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// The CPU side of one append: encoding, CRC and framing of a small upsert.
void BM_EncodeFrame(benchmark::State& st) {
  NodeRecord n = small_node(12345);
  Bytes out;
  out.reserve(1 << 16);
  for (auto _ : st) {
    out.clear();
    benchmark::DoNotOptimize(append_wal_frame(out, 1, n));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * out.size()));
}
BENCHMARK(BM_EncodeFrame);

class NoLabelChecks final : public WalLabelTokens {
 public:
  bool has_node_label_id(LabelId) const override { return true; }
  bool has_edge_label_id(LabelId) const override { return true; }
  Result<void> register_node_label(std::string_view, LabelId, uint64_t) override { return {}; }
  Result<void> register_edge_label(std::string_view, LabelId, uint64_t) override { return {}; }
  std::unique_ptr<WalLabelTokens> clone() const override { return std::make_unique<NoLabelChecks>(); }
};

// A 256 MiB generation of small node upserts, written once.
uint64_t replay_fixture() {
  static const uint64_t size = [] {
    WalWriter w = fresh_writer(3);
    EngineSeq seq = 0;
    while (w.durable_length() + w.unsynced_bytes() < (256ull << 20)) {
      SequencedWalOp op{++seq, small_node(seq)};
      if (!w.append_record(op.seq, op.op)) std::abort();
    }
    must(w.sync());
    return w.durable_length();
  }();
  return size;
}

void BM_Replay(benchmark::State& st) {
  const uint64_t size = replay_fixture();
  NoLabelChecks tokens;
  for (auto _ : st) {
    EngineSeq max_seq = 0;
    auto r = replay_wal_generation(default_env(), bench_dir().path(), 3, std::nullopt, tokens,
                                   max_seq, {});
    if (!r || r->valid_len != size) std::abort();
    st.PauseTiming();
    r->memtable.reset();  // dropping the memtable is not part of replay
    st.ResumeTiming();
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The reading half of replay alone: frames checked and operations decoded,
// nothing applied.
void BM_ReplayDecodeOnly(benchmark::State& st) {
  const uint64_t size = replay_fixture();
  auto file = default_env().open_readable(wal_generation_path(bench_dir().path(), 3));
  if (!file) std::abort();
  Bytes buf(size);
  for (auto _ : st) {
    if (*(*file)->read_at(0, buf) != size) std::abort();
    size_t at = kWalHeaderBytes;
    uint64_t ops = 0;
    while (at + 8 <= size) {
      uint32_t len = get_le<uint32_t>(buf.data() + at);
      std::span<const uint8_t> payload(buf.data() + at + 8, len);
      if (crc32_ieee(payload) != get_le<uint32_t>(buf.data() + at + 4)) std::abort();
      auto op = decode_wal_op(payload.subspan(8));
      if (!op) std::abort();
      benchmark::DoNotOptimize(op);
      ++ops;
      at += 8 + len;
    }
    benchmark::DoNotOptimize(ops);
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * size));
}
BENCHMARK(BM_ReplayDecodeOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace velstrand

