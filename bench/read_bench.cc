// Reads through a view of one active and four frozen memtables: point
// lookups by id and by key (hit and miss), and one page of a node label
// listing for several label and page sizes, which shows that a page costs
// about its own size, not the label's.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/wal_op.h"
#include "engine/access/source_list.h"
#include "engine/access/source_list_keys.h"
#include "engine/read/read_listings.h"
#include "engine/view/read_view.h"
#include "memtable/memtable.h"

namespace velstrand {
namespace {

constexpr LabelId kLabel = 1;
constexpr size_t kMemtables = 5;  // 1 active + 4 frozen

// `nodes` nodes with ids 1..nodes, all carrying kLabel, spread round-robin
// over the memtables; node i sits in memtable i % 5 (0: the active one,
// 4: the oldest frozen one).
struct Fixture {
  std::shared_ptr<const SourceList> sources;
  uint64_t nodes = 0;

  explicit Fixture(uint64_t n) : nodes(n) {
    std::vector<MemtableHandle> tables;
    for (size_t i = 0; i < kMemtables; ++i) tables.push_back(empty_memtable());
    // The oldest memtable holds the lowest sequences.
    EngineSeq seq = 0;
    for (size_t t = kMemtables; t-- > 0;) {
      for (uint64_t id = t == 0 ? kMemtables : t; id <= n; id += kMemtables) {
        NodeRecord r;
        r.id = id;
        r.labels.ids[0] = kLabel;
        r.labels.len = 1;
        r.key = "n" + std::to_string(id);
        r.updated_at = 1;
        apply_op_to_memtable(*tables[t], WalOp(r), ++seq);
      }
    }
    auto published = std::make_shared<PublishedReadSources>();
    for (size_t t = 1; t < kMemtables; ++t) {
      published->frozen.push_back(ImmutableMemtable{tables[t], {}, 0, 0, false});
    }
    published->active_memtable = tables[0];
    auto list = std::make_shared<SourceList>();
    list->published = std::move(published);
    list->active_memtable = tables[0];
    list->snapshot_seq = seq;
    sources = std::move(list);
  }
};

const Fixture& fixture(uint64_t nodes) {
  static std::map<uint64_t, std::unique_ptr<Fixture>> cache;
  auto& slot = cache[nodes];
  if (!slot) slot = std::make_unique<Fixture>(nodes);
  return *slot;
}

constexpr uint64_t kPointNodes = 1'000'000;

// Ids to look up: `oldest` picks ids of the oldest frozen memtable (every
// memtable is asked), otherwise ids spread over all of them; `miss` picks
// ids no memtable holds.
std::vector<uint64_t> probe_ids(uint64_t nodes, bool miss, bool oldest) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> ids(4096);
  for (auto& id : ids) {
    uint64_t pick = 1 + rng() % (nodes - kMemtables);
    if (oldest) pick = pick - pick % kMemtables + (kMemtables - 1);
    id = miss ? nodes + pick : pick;
  }
  return ids;
}

void BM_NodeById(benchmark::State& state, bool miss, bool oldest) {
  const Fixture& f = fixture(kPointNodes);
  auto ids = probe_ids(f.nodes, miss, oldest);
  size_t i = 0;
  for (auto _ : state) {
    auto r = lookup_node_in_sources(*f.sources, f.sources->snapshot_seq, ids[i++ & 4095]);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_NodeById, hit_any, false, false);
BENCHMARK_CAPTURE(BM_NodeById, hit_oldest, false, true);
BENCHMARK_CAPTURE(BM_NodeById, miss, true, false);

void BM_NodeByKey(benchmark::State& state, bool miss, bool oldest) {
  const Fixture& f = fixture(kPointNodes);
  std::vector<NodeKeyRequest> requests;
  for (uint64_t id : probe_ids(f.nodes, miss, oldest)) {
    requests.push_back({kLabel, "n" + std::to_string(id)});
  }
  size_t i = 0;
  for (auto _ : state) {
    auto r = lookup_nodes_by_keys(*f.sources, std::span(&requests[i++ & 4095], 1));
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK_CAPTURE(BM_NodeByKey, hit_any, false, false);
BENCHMARK_CAPTURE(BM_NodeByKey, hit_oldest, false, true);
BENCHMARK_CAPTURE(BM_NodeByKey, miss, true, false);

// One verified page of `limit` ids from a label of `nodes` nodes, starting
// at a random place in the label.
void BM_LabelPage(benchmark::State& state) {
  const Fixture& f = fixture(static_cast<uint64_t>(state.range(0)));
  const uint64_t limit = static_cast<uint64_t>(state.range(1));
  std::mt19937_64 rng(7);
  for (auto _ : state) {
    uint64_t after = rng() % (f.nodes - limit);
    auto page = page_node_label_ids(*f.sources, kLabel, IdPageRequest{limit, after});
    if (!page || page->ids.size() != limit) state.SkipWithError("short page");
    benchmark::DoNotOptimize(page);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(limit));
}
BENCHMARK(BM_LabelPage)
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {1'000}})
    ->Args({1'000'000, 100})
    ->Args({1'000'000, 10'000})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace velstrand
