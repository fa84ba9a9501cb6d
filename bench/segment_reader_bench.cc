// Reads of one flushed segment against the same data in a memtable, both
// through the engine's source-list reads, in the same run; and the open of
// many small segments against reading their manifests and mapping their
// files.
//
// One memtable of 200k nodes (a key, two properties, one of four labels)
// and 800k edges (VELSTRAND_BENCH_NODES and VELSTRAND_BENCH_EDGES scale it)
// is filled once, built into a segment with the flush writer and opened
// with open_segment. Each read benchmark runs twice, /0 over a source list
// whose active memtable is the filled one, /1 over a list of an empty
// memtable and the segment (goal for the segment: within 2x of /0):
//
//   BM_NodeById          lookup_node_in_sources of random ids
//   BM_NodeByKey         lookup_nodes_by_keys of one random (label, key)
//   BM_KeyBatch          lookup_nodes_by_keys of 10k random (label, key)s
//   BM_IdBatch           get_nodes_batch of 10k random ids
//   BM_OutNeighbours     gather_adjacent_edges, outgoing, of a random node
//
// BM_OpenSegments/1 opens 100 small segments with open_segment;
// BM_OpenSegments/0 only reads each segment_manifest.dat and maps the
// files its records name (goal: /1 within 3x of /0).
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "bench_scale.h"
#include "core/wal_op.h"
#include "degree/degree_cache.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_adjacency.h"
#include "engine/access/source_list_batch.h"
#include "engine/access/source_list_keys.h"
#include "engine/view/read_view.h"
#include "memtable/memtable.h"
#include "segment/format/segment_manifest.h"
#include "segment/read/segment_source.h"
#include "segment/write/flush_segment_writer.h"
#include "segment/write/segment_build.h"
#include "util/env.h"

namespace velstrand {
namespace {

[[noreturn]] void fail(const EngineError& e) {
  std::fprintf(stderr, "segment_reader_bench: %s\n", e.to_string().c_str());
  std::abort();
}

std::string node_key(NodeId id) {
  char buf[24];
  std::string k = "node-";
  k.append(buf, std::to_chars(buf, buf + sizeof buf, id).ptr);
  return k;
}

LabelId node_label(NodeId id) { return 1 + static_cast<LabelId>(id % 4); }

struct Filled {
  MemtableHandle memtable = empty_memtable();
  std::vector<DegreeDeltaEntry> degrees;
  EngineSeq last_seq = 0;
};

Filled fill(uint64_t nodes, uint64_t edges) {
  Filled f;
  WalOp node_op{NodeRecord{}};
  for (NodeId id = 1; id <= nodes; ++id) {
    NodeRecord& r = std::get<NodeRecord>(node_op);
    r.id = id;
    r.labels.ids[0] = node_label(id);
    r.labels.len = 1;
    r.key = node_key(id);
    r.created_at = 1'700'000'000'000;
    r.updated_at = r.created_at + static_cast<int64_t>(id);
    r.props["age"] = PropValue::int64(static_cast<int64_t>(id % 90));
    r.props["name"] = PropValue::string(r.key);
    apply_op_to_memtable(*f.memtable, node_op, ++f.last_seq);
  }
  DegreeDeltaMap deltas;
  WalOp edge_op{EdgeRecord{}};
  for (EdgeId id = 1; id <= edges; ++id) {
    EdgeRecord& r = std::get<EdgeRecord>(edge_op);
    r.id = id;
    r.from_id = 1 + id % nodes;
    r.to_id = 1 + (id * 7 + 3) % nodes;
    r.label_id = 1 + static_cast<LabelId>(id % 3);
    r.created_at = 1'700'000'000'000;
    r.updated_at = r.created_at;
    r.weight = static_cast<float>(id % 100) / 10.0f;
    r.props["since"] = PropValue::int64(static_cast<int64_t>(id % 2000));
    apply_op_to_memtable(*f.memtable, edge_op, ++f.last_seq);
    apply_edge_degree_delta(edge_op, std::nullopt, deltas);
  }
  f.degrees = degree_delta_entries(degree_cache_from_deltas(deltas));
  return f;
}

// Builds `f` into `dir` with the flush writer and opens it.
SegmentReaderHandle build_and_open(Env& env, const Filled& f, const std::string& dir,
                                   uint64_t segment_id, SegmentInfo* info_out = nullptr) {
  FlushLiveMaps live = collect_flush_live_maps(*f.memtable);
  FlushSegmentInput in;
  in.build_dir = dir;
  in.segment_id = segment_id;
  in.memtable = f.memtable.get();
  in.live = &live;
  in.degree_deltas = std::span<const DegreeDeltaEntry>(f.degrees);
  auto out = write_flush_segment(env, in);
  if (!out) fail(out.error());
  auto info = complete_flush_segment(env, dir, segment_id, std::move(*out));
  if (!info) fail(info.error());
  if (info_out != nullptr) *info_out = *info;
  auto reader = open_segment(env, dir, *info, std::nullopt, {});
  if (!reader) fail(reader.error());
  return *reader;
}

std::shared_ptr<const SourceList> source_list(MemtableHandle active,
                                              std::vector<SegmentReaderHandle> segments,
                                              EngineSeq snapshot) {
  auto published = std::make_shared<PublishedReadSources>();
  published->segments = std::move(segments);
  published->active_memtable = active;
  auto list = std::make_shared<SourceList>();
  list->published = std::move(published);
  list->active_memtable = std::move(active);
  list->snapshot_seq = snapshot;
  return list;
}

// The filled memtable and its segment, each behind its own source list.
struct ReadFixture {
  uint64_t nodes = bench_scale("VELSTRAND_BENCH_NODES", 200'000);
  uint64_t edges = bench_scale("VELSTRAND_BENCH_EDGES", 800'000);
  BenchDir scratch{"velstrand-segment-reader-bench"};
  std::shared_ptr<const SourceList> memtable_side;
  std::shared_ptr<const SourceList> segment_side;

  ReadFixture() {
    Filled f = fill(nodes, edges);
    SegmentReaderHandle reader =
        build_and_open(default_env(), f, segment_build_dir_path(scratch.path(), 1), 1);
    memtable_side = source_list(f.memtable, {}, f.last_seq);
    segment_side = source_list(empty_memtable(), {reader}, f.last_seq);
  }

  const SourceList& side(const benchmark::State& state) const {
    return state.range(0) == 0 ? *memtable_side : *segment_side;
  }

  std::vector<NodeId> random_ids(size_t n, uint64_t seed) const {
    std::mt19937_64 rng(seed);
    std::vector<NodeId> ids(n);
    for (auto& id : ids) id = 1 + rng() % nodes;
    return ids;
  }

  std::vector<NodeKeyRequest> random_keys(size_t n, uint64_t seed) const {
    std::vector<NodeKeyRequest> requests;
    for (NodeId id : random_ids(n, seed)) requests.push_back({node_label(id), node_key(id)});
    return requests;
  }
};

const ReadFixture& read_fixture() {
  static const ReadFixture f;  // destroyed at exit, which removes its directory
  return f;
}

void label_side(benchmark::State& state) {
  state.SetLabel(state.range(0) == 0 ? "memtable" : "segment");
}

void BM_NodeById(benchmark::State& state) {
  const ReadFixture& f = read_fixture();
  const SourceList& s = f.side(state);
  const auto ids = f.random_ids(4096, 42);
  size_t i = 0;
  for (auto _ : state) {
    auto r = lookup_node_in_sources(s, s.snapshot_seq, ids[i++ & 4095]);
    if (!r || !*r) state.SkipWithError("node missing");
    benchmark::DoNotOptimize(r);
  }
  label_side(state);
}
BENCHMARK(BM_NodeById)->Arg(0)->Arg(1);

void BM_NodeByKey(benchmark::State& state) {
  const ReadFixture& f = read_fixture();
  const SourceList& s = f.side(state);
  const auto requests = f.random_keys(4096, 43);
  size_t i = 0;
  for (auto _ : state) {
    auto r = lookup_nodes_by_keys(s, std::span(&requests[i++ & 4095], 1));
    if (!r || !(*r)[0]) state.SkipWithError("key missing");
    benchmark::DoNotOptimize(r);
  }
  label_side(state);
}
BENCHMARK(BM_NodeByKey)->Arg(0)->Arg(1);

constexpr size_t kBatch = 10'000;

void BM_KeyBatch(benchmark::State& state) {
  const ReadFixture& f = read_fixture();
  const SourceList& s = f.side(state);
  const auto requests = f.random_keys(kBatch, 44);
  for (auto _ : state) {
    auto r = lookup_nodes_by_keys(s, requests);
    if (!r || r->size() != kBatch) state.SkipWithError("short batch");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  label_side(state);
}
BENCHMARK(BM_KeyBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_IdBatch(benchmark::State& state) {
  const ReadFixture& f = read_fixture();
  const SourceList& s = f.side(state);
  const auto ids = f.random_ids(kBatch, 45);
  for (auto _ : state) {
    auto r = get_nodes_batch(s, ids);
    if (!r || r->size() != kBatch) state.SkipWithError("short batch");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kBatch));
  label_side(state);
}
BENCHMARK(BM_IdBatch)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_OutNeighbours(benchmark::State& state) {
  const ReadFixture& f = read_fixture();
  const SourceList& s = f.side(state);
  const auto ids = f.random_ids(4096, 46);
  size_t i = 0;
  uint64_t found = 0;
  for (auto _ : state) {
    auto r = gather_adjacent_edges(s, std::span(&ids[i++ & 4095], 1), EdgeDirection::Outgoing,
                                   std::nullopt, 1'000);
    if (!r) state.SkipWithError(r.error().to_string().c_str());
    found += r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  state.counters["edges_per_node"] =
      static_cast<double>(found) / static_cast<double>(state.iterations());
  label_side(state);
}
BENCHMARK(BM_OutNeighbours)->Arg(0)->Arg(1);

// 100 segments of 100 nodes and 400 edges each.
struct OpenFixture {
  static constexpr uint64_t kSegments = 100;
  BenchDir scratch{"velstrand-segment-open-bench"};
  std::vector<std::string> dirs;
  std::vector<SegmentInfo> infos;

  OpenFixture() {
    Filled f = fill(100, 400);
    for (uint64_t id = 1; id <= kSegments; ++id) {
      dirs.push_back(segment_build_dir_path(scratch.path(), id));
      infos.emplace_back();
      build_and_open(default_env(), f, dirs.back(), id, &infos.back());
    }
  }
};

const OpenFixture& open_fixture() {
  static const OpenFixture f;
  return f;
}

// segment_manifest.dat read and decoded, then every file its records name
// mapped once.
void read_and_map(Env& env, const std::string& dir,
                  std::vector<std::shared_ptr<MappedRegion>>& maps) {
  auto manifest = read_segment_manifest(env, dir);
  if (!manifest) fail(manifest.error());
  std::set<std::string> files;
  for (const ComponentRecord& r : manifest->components) {
    if (const auto* e = std::get_if<ExternalHandle>(&r.handle)) {
      files.insert(e->relative_path);
    } else {
      files.insert("segment.core");
    }
  }
  for (const std::string& name : files) {
    auto m = env.map_readonly(dir + "/" + name);
    if (!m) fail(m.error());
    maps.push_back(std::move(*m));
  }
}

void BM_OpenSegments(benchmark::State& state) {
  const OpenFixture& f = open_fixture();
  Env& env = default_env();
  const bool full_open = state.range(0) == 1;
  for (auto _ : state) {
    std::vector<SegmentReaderHandle> readers;
    std::vector<std::shared_ptr<MappedRegion>> maps;
    for (size_t i = 0; i < f.dirs.size(); ++i) {
      if (full_open) {
        auto r = open_segment(env, f.dirs[i], f.infos[i], std::nullopt, {});
        if (!r) fail(r.error());
        readers.push_back(std::move(*r));
      } else {
        read_and_map(env, f.dirs[i], maps);
      }
    }
    benchmark::DoNotOptimize(readers);
    benchmark::DoNotOptimize(maps);
    state.PauseTiming();
    readers.clear();
    maps.clear();
    state.ResumeTiming();
  }
  state.SetLabel(full_open ? "open_segment" : "manifest+map");
}
BENCHMARK(BM_OpenSegments)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velstrand
