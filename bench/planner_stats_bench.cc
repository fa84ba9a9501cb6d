// Planner statistics (1M nodes and 4M edges by default;
// VELSTRAND_BENCH_NODES and VELSTRAND_BENCH_EDGES scale it):
//
//   BM_FlushStatsShare   the statistics build of one flush against the whole
//                        flush of the same memtable (its baseline, measured
//                        in the same repetition), with three Ready declared
//                        indexes whose postings the memtable holds (an
//                        equality and a range index on "age", an equality
//                        index on "name"). The statistics build is all of
//                        it: the record sections (parts_s), the declared-
//                        index sections from the sidecar payloads (index_s)
//                        and the assembly with the encoding (encode_s).
//                        Counters: flush_s, stats_s (their sum), share
//                        (stats_s / flush_s; goal: below 0.15). The flush
//                        runs the sections beside its record writes, so the
//                        share is an upper bound of what they add to it.
//   BM_SnapshotMerge     merge_planner_stats over 200 loaded segment records
//                        with 20 Ready indexes whose sections come from the
//                        segments' own values (every view rebuild runs
//                        it); reported in microseconds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "bench_scale.h"
#include "bench_dir.h"
#include "core/value_keys.h"
#include "memtable/memtable.h"
#include "memtable/memtable_declared_index.h"
#include "segment/write/flush_segment_writer.h"
#include "segment/sidecar/property_sidecar_components.h"
#include "stats/planner_stats_build.h"
#include "stats/planner_stats_file.h"
#include "stats/planner_stats_index.h"
#include "stats/planner_stats_snapshot.h"
#include "util/env.h"

namespace velstrand {
namespace {

const uint64_t kNodes = bench_scale("VELSTRAND_BENCH_NODES", 1'000'000);
const uint64_t kEdges = bench_scale("VELSTRAND_BENCH_EDGES", 4'000'000);

SecondaryIndexManifestEntry index_on(uint64_t id, LabelId label, std::string key, SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry d;
  d.index_id = id;
  d.target = SecondaryIndexTarget::node_property(label, std::move(key));
  d.kind = kind;
  d.state = SecondaryIndexState::Ready;
  return d;
}

const std::vector<SecondaryIndexManifestEntry>& flush_declarations() {
  static const std::vector<SecondaryIndexManifestEntry> decls = {
      index_on(1, 1, "age", SecondaryIndexKind::Equality), index_on(2, 2, "age", SecondaryIndexKind::Range),
      index_on(3, 3, "name", SecondaryIndexKind::Equality)};
  return decls;
}

MemtableHandle fill() {
  MemtableHandle m = empty_memtable();
  for (const auto& d : flush_declarations()) memtable_add_index_declaration(*m, d);
  WalOp node_op{NodeRecord{}};
  for (NodeId id = 1; id <= kNodes; ++id) {
    NodeRecord& r = std::get<NodeRecord>(node_op);
    r.id = id;
    r.labels.ids[0] = 1 + static_cast<LabelId>(id % 4);
    r.labels.len = 1;
    r.key = "node-" + std::to_string(id);
    r.created_at = 1'700'000'000'000;
    r.updated_at = r.created_at + static_cast<int64_t>(id);
    r.props["age"] = PropValue::int64(static_cast<int64_t>(id % 90));
    r.props["name"] = PropValue::string(r.key);
    apply_op_to_memtable(*m, node_op, id);
  }
  WalOp edge_op{EdgeRecord{}};
  for (EdgeId id = 1; id <= kEdges; ++id) {
    EdgeRecord& r = std::get<EdgeRecord>(edge_op);
    r.id = id;
    r.from_id = 1 + id % kNodes;
    r.to_id = 1 + (id * 7 + 3) % kNodes;
    r.label_id = 1 + static_cast<LabelId>(id % 3);
    r.props["since"] = PropValue::int64(static_cast<int64_t>(id % 2000));
    apply_op_to_memtable(*m, edge_op, kNodes + id);
  }
  return m;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_FlushStatsShare(benchmark::State& state) {
  static MemtableHandle* memtable = new MemtableHandle(fill());
  Env& env = default_env();
  BenchDir scratch("velstrand-stats-bench");
  const std::vector<SecondaryIndexManifestEntry>& decls = flush_declarations();
  // The sidecar payloads the flush writes; the statistics read them back.
  std::vector<Bytes> payloads;
  for (const auto& d : decls) {
    auto payload = memtable_property_sidecar_payload(**memtable, d);
    if (!payload) state.SkipWithError(payload.error().to_string().c_str());
    payloads.push_back(payload ? std::move(*payload) : Bytes{});
  }
  uint64_t id = 0;
  for (auto _ : state) {
    const std::string dir = segment_build_dir_path(scratch.path(), ++id);
    auto start = std::chrono::steady_clock::now();
    FlushLiveMaps live = collect_flush_live_maps(**memtable);
    FlushSegmentInput in;
    in.build_dir = dir;
    in.segment_id = id;
    in.memtable = memtable->get();
    in.live = &live;
    in.declarations = decls;
    auto out = write_flush_segment(env, in);
    if (!out) state.SkipWithError(out.error().to_string().c_str());
    auto info = complete_flush_segment(env, dir, id, std::move(*out));
    if (!info) state.SkipWithError(info.error().to_string().c_str());
    const double flush_s = seconds_since(start);

    // The flush borrows its edges' properties; the statistics take records.
    const std::vector<EdgeRecord> edges = memtable_live_edges(**memtable);
    start = std::chrono::steady_clock::now();
    PlannerStatsParts parts = build_flush_planner_stats(live.nodes, edges, decls);
    const double parts_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    DeclaredIndexSections sections;
    for (size_t i = 0; i < decls.size(); ++i) add_property_sidecar_planner_stats(decls[i], payloads[i], sections);
    const double index_s = seconds_since(start);
    start = std::chrono::steady_clock::now();
    auto image = encode_planner_stats_file(
        assemble_planner_stats(std::move(parts), std::move(sections), id, PlannerStatsBuildKind::Flush, decls));
    benchmark::DoNotOptimize(image);
    const double encode_s = seconds_since(start);
    const double stats_s = parts_s + index_s + encode_s;
    std::filesystem::remove_all(dir);
    state.counters["flush_s"] = flush_s;
    state.counters["parts_s"] = parts_s;
    state.counters["index_s"] = index_s;
    state.counters["encode_s"] = encode_s;
    state.counters["stats_s"] = stats_s;
    state.counters["share"] = stats_s / flush_s;
  }
}
BENCHMARK(BM_FlushStatsShare)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

void BM_SnapshotMerge(benchmark::State& state) {
  // Index i covers "p<i>" on label 1 + (i - 1) % 4: the label of the nodes
  // that carry that key below.
  std::vector<SecondaryIndexManifestEntry> decls;
  for (uint64_t i = 1; i <= 20; ++i) {
    decls.push_back(index_on(i, 1 + static_cast<LabelId>((i - 1) % 4), "p" + std::to_string(i),
                             i % 2 ? SecondaryIndexKind::Equality : SecondaryIndexKind::Range));
  }
  // 200 flushed segments of 5000 nodes and 20000 edges each.
  std::vector<PlannerStatsLoad> loads;
  IndexCoverageMap coverage;
  for (uint64_t s = 0; s < 200; ++s) {
    std::vector<NodeRecord> nodes(5000);
    for (size_t i = 0; i < nodes.size(); ++i) {
      NodeRecord& n = nodes[i];
      n.id = s * 5000 + i + 1;
      n.labels.ids[0] = 1 + static_cast<LabelId>(i % 4);
      n.labels.len = 1;
      n.updated_at = static_cast<int64_t>(i);
      n.props["p" + std::to_string(1 + i % 20)] = PropValue::int64(static_cast<int64_t>((i + s) % 50));
      n.props["name"] = PropValue::string(std::to_string(i));
    }
    std::vector<EdgeRecord> edges(20000);
    for (size_t i = 0; i < edges.size(); ++i) {
      edges[i].id = i + 1;
      edges[i].from_id = nodes[i % 5000].id;
      edges[i].to_id = nodes[(i * 7) % 5000].id;
      edges[i].label_id = 1 + static_cast<LabelId>(i % 3);
    }
    // The declared-index sections as the segment's sidecars give them.
    DeclaredIndexSections idx;
    for (const auto& d : decls) {
      std::map<uint64_t, uint64_t> groups;
      std::vector<RangeKey> keys;
      for (const NodeRecord& n : nodes) {
        if (n.labels.ids[0] != d.target.label_id) continue;
        auto it = n.props.find(d.target.prop_key);
        if (it == n.props.end()) continue;
        if (d.kind == SecondaryIndexKind::Equality) ++groups[prop_value_hash(it->second)];
        else if (auto k = numeric_range_sort_key(it->second)) keys.push_back(*k);
      }
      std::vector<ValueFrequency> group_list;
      for (const auto& [hash, count] : groups) group_list.push_back({hash, count});
      if (d.kind == SecondaryIndexKind::Equality) {
        idx.equality.push_back(build_equality_index_stats(d, group_list, true));
      }
      if (d.kind == SecondaryIndexKind::Range) idx.range.push_back(build_range_index_stats(d, keys, true));
      coverage[{s, d.index_id, 0, static_cast<uint8_t>(d.kind)}] = DeclaredIndexRuntimeCoverageState::Available;
    }
    // Loaded as a segment open loads them: decoded from the stored image.
    auto image = encode_planner_stats(assemble_planner_stats(build_flush_planner_stats(nodes, edges, decls),
                                                             std::move(idx), s, PlannerStatsBuildKind::Flush, decls));
    if (!image) state.SkipWithError(image.error().to_string().c_str());
    loads.push_back(image ? decode_planner_stats_file(*image, {s, nodes.size(), edges.size()})
                          : PlannerStatsLoad{PlannerStatsMissing{}});
    if (!std::holds_alternative<PlannerStatsLoaded>(loads.back())) state.SkipWithError("a record does not load");
  }
  std::vector<PlannerStatsSegmentInput> in;
  for (uint64_t s = 0; s < 200; ++s) in.push_back({s, &loads[s]});
  for (auto _ : state) {
    PlannerStatsSnapshot snap = merge_planner_stats(1, in, decls, coverage);
    benchmark::DoNotOptimize(snap);
  }
}
BENCHMARK(BM_SnapshotMerge)->Unit(benchmark::kMicrosecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace
}  // namespace velstrand
