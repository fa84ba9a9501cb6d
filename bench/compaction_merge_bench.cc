// Segment merging of 8 flushed segments holding together 200k nodes and
// 800k edges (VELSTRAND_BENCH_NODES and VELSTRAND_BENCH_EDGES scale it),
// each segment a disjoint id range, so both merges may run:
//
//   BM_Merge/0  fast_merge_compaction_segments
//   BM_Merge/1  build_compaction_merge_plan and merge_compaction_segments
//
// Counters: input_MBps (bytes of every file of the eight input directories
// over the merge time), seq_MBps (as many bytes read sequentially from the
// inputs, then written in 1 MiB appends and fsynced, on the same disk, in
// the same repetition), ratio (goal: at least 0.5) and merge_s.
//
// The inputs are built once, outside the timed loop; each repetition merges
// into its own directory, then removes it.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_scale.h"
#include "bench_dir.h"
#include "compaction/compaction_merge.h"
#include "degree/degree_cache.h"
#include "memtable/memtable.h"
#include "segment/write/flush_segment_writer.h"
#include "segment/write/segment_build.h"
#include "util/env.h"

namespace velstrand {
namespace {

// Node and edge totals are both divided by this with integer division, so a remainder is dropped:
// a total of 100 gives 12 per segment and 96 in all.
constexpr uint64_t kInputs = 8;

// Because it never returns, callers may use a result right after `if (!x) fail(x.error());`
// without an else branch.
[[noreturn]] void fail(const EngineError& e) {
  std::fprintf(stderr, "compaction_merge_bench: %s\n", e.to_string().c_str());
  std::abort();
}

uint64_t dir_bytes(const std::string& dir) {
  uint64_t total = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

// One flushed segment of nodes [first, first + nodes) and edges
// [first_edge, first_edge + edges) between them.
SegmentReaderHandle build_input(Env& env, const std::string& dir, uint64_t segment_id,
                                NodeId first, uint64_t nodes, EdgeId first_edge, uint64_t edges,
                                EngineSeq& seq) {
  MemtableHandle m = empty_memtable();
  // One op is reused for every node and its record is rewritten in place, so whatever varies by id
  // has to be set again on each pass.
  WalOp node_op{NodeRecord{}};
  for (NodeId id = first; id < first + nodes; ++id) {
    NodeRecord& r = std::get<NodeRecord>(node_op);
    r.id = id;
    r.labels.ids[0] = 1 + static_cast<LabelId>(id % 4);
    r.labels.len = 1;
    char buf[24];
    // Assigning the prefix drops the previous node's key; the digits are then appended straight
    // from `buf`, whose 24 bytes hold any 64-bit id (at most 20 digits), so the conversion cannot
    // run out of room.
    r.key = "node-";
    r.key.append(buf, std::to_chars(buf, buf + sizeof buf, id).ptr);
    r.created_at = 1'700'000'000'000;
    r.updated_at = r.created_at + static_cast<int64_t>(id);
    r.props["age"] = PropValue::int64(static_cast<int64_t>(id % 90));
    r.props["name"] = PropValue::string(r.key);
    // `seq` is the caller's counter, taken by reference, so sequence numbers keep rising across
    // nodes, edges and segments and none is used twice.
    apply_op_to_memtable(*m, node_op, ++seq);
  }
  DegreeDeltaMap deltas;
  WalOp edge_op{EdgeRecord{}};
  for (EdgeId id = first_edge; id < first_edge + edges; ++id) {
    EdgeRecord& r = std::get<EdgeRecord>(edge_op);
    r.id = id;
    // Taking both ends modulo `nodes` keeps them inside this segment's own id range, which the
    // disjointness of the segments depends on; `nodes` must not be zero here. With first = 1,
    // nodes = 25,000 and id = 1, the edge runs from node 2 to node 11.
    r.from_id = first + id % nodes;
    r.to_id = first + (id * 7 + 3) % nodes;
    r.label_id = 1 + static_cast<LabelId>(id % 3);
    r.created_at = 1'700'000'000'000;
    r.updated_at = r.created_at;
    r.weight = static_cast<float>(id % 100) / 10.0f;
    r.props["since"] = PropValue::int64(static_cast<int64_t>(id % 2000));
    apply_op_to_memtable(*m, edge_op, ++seq);
    apply_edge_degree_delta(edge_op, std::nullopt, deltas);
  }
  const std::vector<DegreeDeltaEntry> degrees =
      degree_delta_entries(degree_cache_from_deltas(deltas));
  FlushLiveMaps live = collect_flush_live_maps(*m);
  FlushSegmentInput in;
  in.build_dir = dir;
  in.segment_id = segment_id;
  // The memtable, the live maps and the degree span are borrowed from locals, so those must stay
  // alive until the segment is written.
  in.memtable = m.get();
  in.live = &live;
  in.degree_deltas = std::span<const DegreeDeltaEntry>(degrees);
  // The order is fixed: the writer's output is moved into the completion step, and the info that
  // step returns is needed to open the reader.
  auto out = write_flush_segment(env, in);
  if (!out) fail(out.error());
  auto info = complete_flush_segment(env, dir, segment_id, std::move(*out));
  if (!info) fail(info.error());
  auto reader = open_segment(env, dir, *info, std::nullopt, {});
  if (!reader) fail(reader.error());
  return *reader;
}

// The scratch directory is declared before the readers, so on destruction the readers go first and
// the directory after them.
struct Inputs {
  BenchDir scratch{"velstrand-compaction-bench"};
  std::vector<SegmentReaderHandle> readers;  // newest first
  std::vector<std::string> files;
  uint64_t bytes = 0;

  Inputs() {
    Env& env = default_env();
    const uint64_t nodes = bench_scale("VELSTRAND_BENCH_NODES", 200'000) / kInputs;
    const uint64_t edges = bench_scale("VELSTRAND_BENCH_EDGES", 800'000) / kInputs;
    EngineSeq seq = 0;
    for (uint64_t i = 0; i < kInputs; ++i) {
      const std::string dir = segment_build_dir_path(scratch.path(), i + 1);
      // Inserting at the front leaves the readers in the order 8, 7, ... 1, with the highest
      // sequence numbers first. With the default sizes, i = 2 gives nodes from 50,001 and edges
      // from 200,001.
      readers.insert(readers.begin(), build_input(env, dir, i + 1, 1 + i * nodes, nodes,
                                                  1 + i * edges, edges, seq));
      bytes += dir_bytes(dir);
      for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) files.push_back(e.path().string());
      }
    }
  }
};

// Reads every input file sequentially, then writes and fsyncs as many
// bytes.
double sequential_read_write_seconds(Env& env, const Inputs& in, const std::string& path) {
  std::vector<char> buf(1 << 20);
  const std::vector<uint8_t> chunk(1 << 20, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  uint64_t read = 0;
  for (const std::string& f : in.files) {
    std::ifstream s(f, std::ios::binary);
    // The last read of a file usually comes up short and makes the stream false, so the gcount
    // test is what keeps the tail. A 1.5 MiB file gives 1 MiB, then 524,288 bytes with a failed
    // stream, then 0, which ends the loop.
    while (s.read(buf.data(), static_cast<std::streamsize>(buf.size())) || s.gcount() > 0) {
      read += static_cast<uint64_t>(s.gcount());
    }
  }
  benchmark::DoNotOptimize(read);
  auto file = env.open_writable(path, WriteMode::Truncate);
  if (!file) std::abort();
  for (uint64_t done = 0; done < in.bytes; done += chunk.size()) {
    // The last append is cut to what is left: 2,500,000 bytes go out as two full chunks and one of
    // 402,848.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), in.bytes - done));
    if (!(*file)->append(std::span<const uint8_t>(chunk.data(), n))) std::abort();
  }
  if (!(*file)->sync()) std::abort();
  // The clock is read after the sync, so the flush to disk counts, but before the close and the
  // removal, which do not.
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)(*file)->close();
  (void)env.remove_file(path);
  return s;
}

void BM_Merge(benchmark::State& state) {
  // The first call builds the inputs; the other variant and later repetitions reuse the same
  // readers, so both merges are measured on identical segments.
  static Inputs* inputs = new Inputs();
  Env& env = default_env();
  const bool standard = state.range(0) == 1;
  BenchDir out("velstrand-compaction-out");
  // Output ids start at 101, clear of the input segments' 1 to 8.
  uint64_t id = 100;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = segment_build_dir_path(out.path(), ++id);
    // The counters need the merge time inside the loop, so it is taken with a separate clock
    // alongside the benchmark's own timer.
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    // A placeholder, so that the result can be declared ahead of the branches; both of them
    // overwrite it.
    Result<CompactionMergeOutput> merged = Err(EngineError::invalid_operation("not run"));
    if (standard) {
      // Planning happens inside the timed part, so the standard variant's time covers plan and
      // merge together.
      auto plan = build_compaction_merge_plan(inputs->readers, {});
      if (!plan) fail(plan.error());
      merged = merge_compaction_segments(env, dir, id, inputs->readers, std::move(*plan),
                                         std::nullopt, true, {});
    } else {
      merged = fast_merge_compaction_segments(env, dir, id, inputs->readers, std::nullopt, {});
    }
    if (!merged) fail(merged.error());
    state.PauseTiming();
    const double merge_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove_all(dir);
    // This runs while the timer is paused, so the disk baseline does not add to the reported time.
    const double seq_s = sequential_read_write_seconds(env, *inputs, out.path() + "/seq.dat");
    const double mb = static_cast<double>(inputs->bytes) / 1e6;
    state.counters["input_MB"] = mb;
    state.counters["input_MBps"] = mb / merge_s;
    state.counters["seq_MBps"] = mb / seq_s;
    // The same as input_MBps over seq_MBps, since the megabytes cancel out: 0.6 s sequential
    // against a 1.0 s merge gives 0.6.
    state.counters["ratio"] = seq_s / merge_s;
    state.counters["merge_s"] = merge_s;
    state.SetLabel(standard ? "standard" : "fast");
    // The library stops the timer itself when the loop ends and expects to find it running.
    state.ResumeTiming();
  }
}
// The counters are overwritten on each pass, so one iteration per repetition lets every merge
// report its own. Real time is used because waiting for the disk does not show up as CPU time.
BENCHMARK(BM_Merge)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

}  // namespace
}  // namespace velstrand
