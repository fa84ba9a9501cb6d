// The degree cache under sustained edge ingest: 4M edge upserts between
// random ends among 1M node ids (VELSTRAND_BENCH_NODES and
// VELSTRAND_BENCH_EDGES scale them), each write of 10k added through
// add_in_shards as the coordinator adds them, into one cache
// (BM_DegreeShardAdds); then the flush's listing of its newest sums in id
// order (BM_DegreeNewestAscending).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "bench_scale.h"
#include "degree/degree_cache.h"

namespace velstrand {
namespace {

const uint64_t kNodes = bench_scale("VELSTRAND_BENCH_NODES", 1'000'000);
const uint64_t kEdges = bench_scale("VELSTRAND_BENCH_EDGES", 4'000'000);
constexpr uint64_t kBatch = 10'000;

std::vector<EdgeDegreeState> random_edges() {
  std::vector<EdgeDegreeState> edges(kEdges);
  XorShift64 rng;
  const NodeId first = kNodes + 1;
  for (EdgeDegreeState& e : edges) {
    e.from_id = first + rng.next() % kNodes;
    e.to_id = first + rng.next() % kNodes;
    e.weight = 1.0f;
    e.valid_to = kValidToOpenEnded;
  }
  return edges;
}

DegreeCache filled(const std::vector<EdgeDegreeState>& edges) {
  DegreeCache cache;
  for (uint64_t at = 0; at < edges.size(); at += kBatch) {
    const size_t n = std::min<uint64_t>(kBatch, edges.size() - at);
    cache.add_in_shards(at + n, n, [&](size_t i, DegreeCache::DeltaSink sink) {
      edge_upsert_degree_effect(edges[at + i], nullptr, sink);
    });
  }
  return cache;
}

void BM_DegreeShardAdds(benchmark::State& state) {
  static const std::vector<EdgeDegreeState> edges = random_edges();
  for (auto _ : state) benchmark::DoNotOptimize(filled(edges));
  state.counters["edges_per_s"] =
      benchmark::Counter(static_cast<double>(kEdges), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DegreeShardAdds)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

void BM_DegreeNewestAscending(benchmark::State& state) {
  static const DegreeCache cache = filled(random_edges());
  for (auto _ : state) benchmark::DoNotOptimize(cache.newest_ascending());
}
BENCHMARK(BM_DegreeNewestAscending)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->UseRealTime();

}  // namespace
}  // namespace velstrand
