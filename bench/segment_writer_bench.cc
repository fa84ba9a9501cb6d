// Flush build of one frozen memtable (1M nodes, 4M edges by default;
// VELSTRAND_BENCH_NODES and VELSTRAND_BENCH_EDGES scale it):
//
//   BM_FlushSegment  write_flush_segment and its completion into a fresh
//                    build directory. Counters: segment_MBps (bytes of every
//                    file in the finished directory over the build time),
//                    seq_MBps (the same number of bytes written sequentially
//                    in 1 MiB appends and fsynced, on the same disk, in the
//                    same repetition), ratio (goal: at least 0.5), build_s,
//                    fill_s (the time the memtable and its degree deltas
//                    took to fill) and build_vs_fill.
//   BM_FlushEdges    the flush worker's build of a memtable of edges only
//                    (256k by default, VELSTRAND_BENCH_FLUSH_EDGES scales
//                    it) between random ends among VELSTRAND_BENCH_NODES
//                    node ids, written in batches of 10k as sustained edge
//                    ingest fills one: the live maps, the degree deltas,
//                    write_flush_segment and its completion. Counters:
//                    edges_per_s, segment_MB.
//   BM_FlushAdjacency the flush's walk of the adjacency lists of
//                    BM_FlushEdges' memtable, both directions
//                    (memtable_live_adjacency). Counter: edges_per_s.
//
// The memtable is filled once, outside the timed loop; each repetition
// builds into its own directory, then removes it.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "bench_dir.h"
#include "bench_scale.h"
#include "degree/degree_cache.h"
#include "memtable/memtable.h"
#include "memtable/memtable_flush_reads.h"
#include "segment/write/flush_segment_writer.h"
#include "util/env.h"
#include "util/parallel.h"

namespace velstrand {
namespace {

const uint64_t kNodes = bench_scale("VELSTRAND_BENCH_NODES", 1'000'000);
const uint64_t kEdges = bench_scale("VELSTRAND_BENCH_EDGES", 4'000'000);
const uint64_t kFlushEdges = bench_scale("VELSTRAND_BENCH_FLUSH_EDGES", 256'000);

struct Filled {
  MemtableHandle memtable = empty_memtable();
  std::vector<DegreeDeltaEntry> degrees;
  double fill_seconds = 0;
};

// Nodes with a key, two properties and one of four labels; edges with one
// property between pseudo-random node pairs, and their degree deltas.
Filled fill() {
  Filled f;
  const auto start = std::chrono::steady_clock::now();
  char buf[24];
  WalOp node_op{NodeRecord{}};
  for (NodeId id = 1; id <= kNodes; ++id) {
    NodeRecord& r = std::get<NodeRecord>(node_op);
    r.id = id;
    r.labels.ids[0] = 1 + static_cast<LabelId>(id % 4);
    r.labels.len = 1;
    r.key.assign("node-");
    r.key.append(buf, std::to_chars(buf, buf + sizeof buf, id).ptr);
    r.created_at = 1'700'000'000'000;
    r.updated_at = r.created_at + static_cast<int64_t>(id);
    r.props["age"] = PropValue::int64(static_cast<int64_t>(id % 90));
    r.props["name"] = PropValue::string(r.key);
    apply_op_to_memtable(*f.memtable, node_op, id);
  }
  DegreeDeltaMap deltas;
  WalOp edge_op{EdgeRecord{}};
  for (EdgeId id = 1; id <= kEdges; ++id) {
    EdgeRecord& r = std::get<EdgeRecord>(edge_op);
    r.id = id;
    r.from_id = 1 + id % kNodes;
    r.to_id = 1 + (id * 7 + 3) % kNodes;
    r.label_id = 1 + static_cast<LabelId>(id % 3);
    r.created_at = 1'700'000'000'000;
    r.updated_at = r.created_at;
    r.weight = static_cast<float>(id % 100) / 10.0f;
    r.props["since"] = PropValue::int64(static_cast<int64_t>(id % 2000));
    apply_op_to_memtable(*f.memtable, edge_op, kNodes + id);
    apply_edge_degree_delta(edge_op, std::nullopt, deltas);
  }
  f.degrees = degree_delta_entries(degree_cache_from_deltas(deltas));
  f.fill_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return f;
}

uint64_t dir_bytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

double sequential_write_seconds(Env& env, const std::string& path, uint64_t bytes) {
  const std::vector<uint8_t> chunk(1 << 20, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  auto file = env.open_writable(path, WriteMode::Truncate);
  if (!file) std::abort();
  for (uint64_t done = 0; done < bytes; done += chunk.size()) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), bytes - done));
    if (!(*file)->append(std::span<const uint8_t>(chunk.data(), n))) std::abort();
  }
  if (!(*file)->sync()) std::abort();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*file)->close();
  (void)env.remove_file(path);
  return s;
}

// Writes and completes the flush segment of `memtable` in `dir`; on an
// error the run is marked failed and false comes back.
bool build_segment(Env& env, const std::string& dir, uint64_t id, const Memtable& memtable,
                   const FlushLiveMaps& live, std::span<const DegreeDeltaEntry> degrees,
                   benchmark::State& state) {
  FlushSegmentInput in;
  in.build_dir = dir;
  in.segment_id = id;
  in.memtable = &memtable;
  in.live = &live;
  in.degree_deltas = degrees;
  auto out = write_flush_segment(env, in);
  if (!out) {
    state.SkipWithError(out.error().to_string().c_str());
    return false;
  }
  auto info = complete_flush_segment(env, dir, id, std::move(*out));
  if (!info) {
    state.SkipWithError(info.error().to_string().c_str());
    return false;
  }
  return true;
}

void BM_FlushSegment(benchmark::State& state) {
  static Filled* filled = new Filled(fill());
  Env& env = default_env();
  BenchDir scratch("velstrand-segment-bench");
  uint64_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = segment_build_dir_path(scratch.path(), ++id);
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    FlushLiveMaps live = collect_flush_live_maps(*filled->memtable);
    if (!build_segment(env, dir, id, *filled->memtable, live, filled->degrees, state)) break;
    state.PauseTiming();
    const double build_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const uint64_t bytes = dir_bytes(dir);
    const double seq_s = sequential_write_seconds(env, scratch.path() + "/seq.dat", bytes);
    std::filesystem::remove_all(dir);
    const double mb = static_cast<double>(bytes) / 1e6;
    state.counters["segment_MB"] = mb;
    state.counters["segment_MBps"] = mb / build_s;
    state.counters["seq_MBps"] = mb / seq_s;
    state.counters["ratio"] = seq_s / build_s;
    state.counters["build_s"] = build_s;
    state.counters["fill_s"] = filled->fill_seconds;
    state.counters["build_vs_fill"] = build_s / filled->fill_seconds;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FlushSegment)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

struct FilledEdges {
  MemtableHandle memtable = empty_memtable();
  DegreeCache degrees;
};

// One label, weight 1, open validity from the creation on and one property,
// as the binary edge batches of the ingest benchmark; each batch of 10k is
// one write, under the sequence of its last edge in the degree cache.
FilledEdges fill_edges() {
  FilledEdges f;
  constexpr uint64_t kBatch = 10'000;
  const NodeId first_node = kEdges + kNodes + 1;  // as if the nodes came first
  XorShift64 rng;
  WalOp edge_op{EdgeRecord{}};
  DegreeDeltaMap batch;
  for (EdgeId id = 1; id <= kFlushEdges; ++id) {
    EdgeRecord& r = std::get<EdgeRecord>(edge_op);
    r.id = id;
    r.from_id = first_node + rng.next() % kNodes;
    r.to_id = first_node + rng.next() % kNodes;
    r.label_id = 1;
    r.created_at = 1'700'000'000'000 + static_cast<int64_t>(id / kBatch);
    r.updated_at = r.created_at;
    // The engine's writes give an edge without a validity of its own one
    // from its creation on.
    r.valid_from = r.created_at;
    r.props["w"] = PropValue::int64(static_cast<int64_t>(id));
    const EngineSeq seq = first_node + kNodes + id;
    apply_op_to_memtable(*f.memtable, edge_op, seq);
    apply_edge_degree_delta(edge_op, std::nullopt, batch);
    if (id % kBatch == 0 || id == kFlushEdges) {
      f.degrees.add(batch, seq);
      batch.clear();
    }
  }
  return f;
}

void BM_FlushEdges(benchmark::State& state) {
  static FilledEdges* filled = new FilledEdges(fill_edges());
  Env& env = default_env();
  BenchDir scratch("velstrand-segment-bench");
  uint64_t id = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = segment_build_dir_path(scratch.path(), ++id);
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    FlushLiveMaps live;
    std::vector<DegreeDeltaEntry> degrees;
    par::invoke([&] { live = collect_flush_live_maps(*filled->memtable); },
                [&] { degrees = degree_delta_entries(filled->degrees); });
    if (!build_segment(env, dir, id, *filled->memtable, live, degrees, state)) break;
    state.PauseTiming();
    const double build_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["segment_MB"] = static_cast<double>(dir_bytes(dir)) / 1e6;
    state.counters["edges_per_s"] = static_cast<double>(kFlushEdges) / build_s;
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FlushEdges)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

void BM_FlushAdjacency(benchmark::State& state) {
  static FilledEdges* filled = new FilledEdges(fill_edges());
  for (auto _ : state) {
    for (EdgeDirection d : {EdgeDirection::Outgoing, EdgeDirection::Incoming}) {
      std::vector<LiveAdjacency> lists = memtable_live_adjacency(*filled->memtable, d);
      benchmark::DoNotOptimize(lists);
    }
  }
  state.counters["edges_per_s"] =
      benchmark::Counter(static_cast<double>(kFlushEdges), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_FlushAdjacency)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->UseRealTime();

}  // namespace
}  // namespace velstrand
