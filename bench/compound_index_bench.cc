// Compound indexes over 1M nodes (VELSTRAND_BENCH_NODES scales it) of one
// label, indexed by (city, age) with 10000 distinct cities, so a city
// prefix selects 100 nodes.
//   BM_CompoundSidecarEncode: the sidecar payload of 1M entries built in
//     memory (s; bytes per entry).
//   BM_CompoundSidecarWorkerBuild: an index declared over one flushed
//     segment, from the declaration to Ready: the worker reads the records,
//     builds the keys, writes, checks and publishes the sidecar and the
//     refreshed statistics (s; bytes per entry of the file).
//   BM_CompoundPrefixLookup/1: a city prefix through compound_index_ids
//     (sidecar walk plus checking each candidate's visible version), against
//     /0, the same answer by a scan of every record of the label, in the same
//     run (µs).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_dir.h"
#include "engine/engine.h"
#include "engine/indexes/compound_lookup.h"
#include "engine/indexes/index_statements.h"
#include "index/compound_key.h"
#include "index/compound_sidecar.h"

namespace velstrand {
namespace {

constexpr uint64_t kCities = 10000;

uint64_t node_count() {
  const char* v = std::getenv("VELSTRAND_BENCH_NODES");
  return v != nullptr ? std::strtoull(v, nullptr, 10) : 1000000;
}

std::vector<SecondaryIndexFieldManifest> fields() {
  return {SecondaryIndexFieldManifest::property("city"), SecondaryIndexFieldManifest::property("age")};
}

std::string city_of(uint64_t i) { return "city-" + std::to_string(i % kCities); }

// One flushed segment of the nodes; the index is declared by the caller.
struct Database {
  BenchDir dir{"velstrand-compound"};
  EngineHandle engine;

  Database() {
    DbOptions o;
    o.compact_after_n_flushes = 0;
    engine = open_engine(dir.path(), o).value();
    const uint64_t n = node_count();
    for (uint64_t at = 0; at < n; at += 10000) {
      std::vector<NodeInput> batch;
      for (uint64_t i = at; i < std::min(n, at + 10000); ++i) {
        NodeInput in;
        in.labels = {"P"};
        in.key = "n" + std::to_string(i);
        in.props.emplace("city", PropValue::string(city_of(i)));
        in.props.emplace("age", PropValue::int64(static_cast<int64_t>(i % 97)));
        batch.push_back(std::move(in));
      }
      (void)batch_upsert_nodes(*engine, std::move(batch)).value();
    }
    (void)flush_database(*engine).value();
  }
  ~Database() { (void)close_database(*engine, false); }
};

uint64_t sidecar_file_bytes(const std::string& dir) {
  uint64_t bytes = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().rfind("node_compound_", 0) == 0) bytes += e.file_size();
  }
  return bytes;
}

void BM_CompoundSidecarEncode(benchmark::State& state) {
  const auto f = fields();
  const CompoundDeclarationContext ctx{false, 1, f};
  std::vector<CompoundSidecarEntry> entries;
  const uint64_t n = node_count();
  entries.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    std::vector<CompoundFieldValue> v = {CompoundFieldValue::property(PropValue::string(city_of(i))),
                                         CompoundFieldValue::property(PropValue::int64(static_cast<int64_t>(i % 97)))};
    entries.push_back({encode_compound_index_tuple(ctx, v).value(), i + 1});
  }
  const CompoundSidecarContext c{f, 7, 11, false, SecondaryIndexKind::Equality};
  size_t bytes = 0;
  for (auto _ : state) {
    Bytes payload = encode_compound_sidecar(c, entries).value();
    bytes = payload.size();
    benchmark::DoNotOptimize(payload.data());
  }
  state.counters["bytes_per_entry"] = static_cast<double>(bytes) / static_cast<double>(n);
}
BENCHMARK(BM_CompoundSidecarEncode)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_CompoundSidecarWorkerBuild(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Database db;
    state.ResumeTiming();
    const uint64_t id =
        ensure_node_property_index(*db.engine, "P", PropertyIndexSpec{fields(), SecondaryIndexKind::Equality})
            .value()
            .index_id;
    for (;;) {
      bool ready = false;
      const auto infos = list_node_property_indexes(*db.engine).value();
      for (const auto& i : infos) {
        ready = ready || (i.index_id == id && i.state != SecondaryIndexState::Building);
      }
      if (ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.PauseTiming();
    state.counters["bytes_per_entry"] =
        static_cast<double>(sidecar_file_bytes(db.dir.path())) / static_cast<double>(node_count());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CompoundSidecarWorkerBuild)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Built once for every lookup benchmark.
struct LookupFixture {
  Database db;
  uint64_t index_id = 0;
  LookupFixture() {
    index_id = ensure_node_property_index(*db.engine, "P", PropertyIndexSpec{fields(), SecondaryIndexKind::Equality})
                   .value()
                   .index_id;
    for (;;) {
      bool ready = false;
      const auto infos = list_node_property_indexes(*db.engine).value();
      for (const auto& i : infos) {
        ready = ready || (i.index_id == index_id && i.state == SecondaryIndexState::Ready);
      }
      if (ready) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
};

LookupFixture& lookup_fixture() {
  static LookupFixture* f = new LookupFixture();
  return *f;
}

void BM_CompoundPrefixLookup(benchmark::State& state) {
  LookupFixture& f = lookup_fixture();
  const bool use_index = state.range(0) == 1;
  uint64_t i = 0;
  size_t found = 0;
  for (auto _ : state) {
    ReadGuard guard = begin_read(*f.db.engine).value();
    SecondaryIndexManifestEntry d;
    for (const auto& e : guard.view().sources->published->declarations) {
      if (e.index_id == f.index_id) d = e;
    }
    CompoundLookup q;
    q.prefix.push_back(CompoundFieldValue::property(PropValue::string(city_of(i++ * 7919))));
    const CompoundKeyRange range = compound_lookup_key_range(d, q).value();
    if (use_index) {
      found = compound_index_ids(*guard.view().sources, d, range, UINT64_MAX).value().ids.size();
    } else {
      found = compound_index_scan_ids(*guard.view().sources, d, range, UINT64_MAX).value().size();
    }
  }
  state.counters["ids"] = static_cast<double>(found);
}
BENCHMARK(BM_CompoundPrefixLookup)->ArgName("index")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace
}  // namespace velstrand
