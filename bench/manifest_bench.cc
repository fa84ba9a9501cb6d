// Manifest cost with 1,000 segments and 100 secondary-index declarations:
// a whole publication (encode, write, fsync, two renames, directory fsync),
// a whole load (read, UTF-8 check, parse, decode, normalise, validate), and
// the in-memory encode and decode on their own.
#include <benchmark/benchmark.h>

#include "bench_dir.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "manifest/manifest_json.h"
#include "manifest/manifest_load.h"
#include "manifest/manifest_publish.h"

namespace velstrand {
namespace {

ManifestState large_state() {
  ManifestState s = fresh_manifest_state(DenseVectorConfig{128, DenseMetric::Cosine, {}});
  for (uint32_t i = 1; i <= 50; ++i) {
    s.node_label_tokens["NodeLabel" + std::to_string(i)] = i;
    s.edge_label_tokens["EDGE_LABEL_" + std::to_string(i)] = i;
  }
  s.next_node_label_id = 51;
  s.next_edge_label_id = 51;
  uint64_t x = 0x9e3779b97f4a7c15ull;
  for (uint64_t id = 1; id <= 1000; ++id) {
    SegmentInfo seg{id, 100000 + id, 250000 + id, kSegmentFormatVersion, {}};
    for (auto& b : seg.segment_data_id) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<uint8_t>(x);
    }
    s.segments.push_back(seg);
  }
  s.next_node_id = 100'000'000;
  s.next_edge_id = 250'000'000;
  s.next_engine_seq = 400'000'000;
  for (uint64_t i = 1; i <= 100; ++i) {
    SecondaryIndexManifestEntry e;
    e.index_id = i;
    auto label = static_cast<LabelId>(1 + i % 50);
    if (i % 2 == 0) {
      e.target = SecondaryIndexTarget::node_property(label, "prop_" + std::to_string(i));
    } else {
      e.target = SecondaryIndexTarget::edge_field_index(
          label, {SecondaryIndexFieldManifest::property("prop_" + std::to_string(i)),
                  SecondaryIndexFieldManifest::edge_metadata(EdgeMetadataField::UpdatedAt)});
    }
    e.kind = i % 3 == 0 ? SecondaryIndexKind::Range : SecondaryIndexKind::Equality;
    e.state = SecondaryIndexState::Ready;
    s.secondary_indexes.push_back(std::move(e));
  }
  s.next_secondary_index_id = 101;
  return s;
}

const ManifestState& state() {
  static const ManifestState s = large_state();
  return s;
}

void BM_PublishManifest(benchmark::State& st) {
  BenchDir dir("velstrand-manifestbench");
  for (auto _ : st) {
    auto r = write_manifest(default_env(), dir.path(), state());
    if (!r) st.SkipWithError(r.error().to_string().c_str());
  }
  st.counters["bytes"] = static_cast<double>(encode_manifest_json(state())->size());
}
BENCHMARK(BM_PublishManifest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LoadManifest(benchmark::State& st) {
  BenchDir dir("velstrand-manifestbench");
  if (!write_manifest(default_env(), dir.path(), state())) std::abort();
  for (auto _ : st) {
    auto r = load_manifest(default_env(), dir.path());
    if (!r || !*r) st.SkipWithError("load failed");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LoadManifest)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EncodeManifest(benchmark::State& st) {
  for (auto _ : st) {
    auto text = encode_manifest_json(state());
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeManifest)->Unit(benchmark::kMillisecond);

void BM_DecodeManifest(benchmark::State& st) {
  std::string text = *encode_manifest_json(state());
  for (auto _ : st) {
    auto s = decode_manifest_json(text);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_DecodeManifest)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velstrand
