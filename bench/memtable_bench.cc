// Memtable apply and point-read costs.
//
//   BM_ApplyNodeUpserts   1M node upserts into one memtable: ops/s, RAM per
//                         node (malloc'd bytes) against the size estimate.
//   BM_ApplyEdgeUpserts   4M edge upserts over 1M node ids, likewise.
//   BM_ApplyEdgeBatches   the same upserts as writes of 10k edges each, the
//                         way the engine applies them (apply_ops_to_memtable).
//   BM_EdgeMemory         edges with three small properties between random
//                         nodes of 1M, applied in writes of 10k: the bytes
//                         per edge each structure allocated, the heap's
//                         growth and the size estimate, at a flush's worth
//                         of edges (200k) and at 1M.
//   BM_NodeUpsertIndexed  node upserts with 0, 1 or 4 declared indexes on
//                         each node's label.
//   BM_BackFill           adding an equality declaration to a memtable of 1M
//                         nodes of its label.
//   BM_GetNodeById ...    point reads at a snapshot on a 1M-node memtable,
//                         over random ids of all nodes (bound by memory
//                         latency: each lookup is a chain of dependent cache
//                         misses) and over a hot set of 1024 nodes.
//
// Freed heap memory is kept (no trimming) and each apply benchmark fills one
// untimed memtable first, so the timed fills reuse memory instead of paying
// the kernel's first-touch page faults, as a long-running engine does.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <charconv>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "index/secondary_index.h"
#include "memtable/memtable.h"
#include "memtable/memtable_apply_batch.h"
#include "memtable/memtable_declared_index.h"
#include "memtable/memtable_point_reads.h"
#include "util/huge_pages.h"

namespace velstrand {
namespace {

constexpr uint64_t kNodes = 1'000'000;
constexpr uint64_t kEdges = 4'000'000;

[[maybe_unused]] const bool kKeepHeap = [] {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  return true;
}();

size_t heap_bytes() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Rewrites `op` (a node upsert) in place as node `id`, reusing its strings
// and property map nodes, so the op stream costs no memory and a few ns.
void fill_node(WalOp& op, NodeId id) {
  NodeRecord& r = std::get<NodeRecord>(op);
  r.id = id;
  r.labels.ids[0] = 1 + static_cast<LabelId>(id % 4);
  r.labels.len = 1;
  char buf[24];
  r.key.assign("node-");
  r.key.append(buf, std::to_chars(buf, buf + sizeof buf, id).ptr);
  r.created_at = 1'700'000'000'000;
  r.updated_at = r.created_at + static_cast<int64_t>(id);
  r.props["age"] = PropValue::int64(static_cast<int64_t>(id % 90));
  std::string name = "n";
  name.append(buf, std::to_chars(buf, buf + sizeof buf, id).ptr);
  r.props["name"] = PropValue::string(std::move(name));
}

NodeRecord make_node(NodeId id) {
  WalOp op{NodeRecord{}};
  fill_node(op, id);
  return std::get<NodeRecord>(std::move(op));
}

void fill_edge(WalOp& op, EdgeId id) {
  EdgeRecord& r = std::get<EdgeRecord>(op);
  r.id = id;
  r.from_id = 1 + id % kNodes;
  r.to_id = 1 + (id * 7 + 3) % kNodes;
  r.label_id = 1 + static_cast<LabelId>(id % 3);
  r.created_at = 1'700'000'000'000;
  r.updated_at = r.created_at;
  r.weight = 1.0f;
}

// Applies node upserts 1..kNodes at sequences 1..kNodes.
void apply_nodes(Memtable& m) {
  WalOp op{NodeRecord{}};
  for (NodeId id = 1; id <= kNodes; ++id) {
    fill_node(op, id);
    apply_op_to_memtable(m, op, id);
  }
}

void apply_edges(Memtable& m) {
  WalOp op{EdgeRecord{}};
  for (EdgeId id = 1; id <= kEdges; ++id) {
    fill_edge(op, id);
    apply_op_to_memtable(m, op, id);
  }
}

void BM_ApplyNodeUpserts(benchmark::State& state) {
  {
    Memtable warm;
    apply_nodes(warm);
  }
  double ram_per_node = 0;
  double est_per_node = 0;
  for (auto _ : state) {
    state.PauseTiming();
    size_t before = heap_bytes();
    auto m = std::make_unique<Memtable>();
    state.ResumeTiming();
    apply_nodes(*m);
    state.PauseTiming();
    ram_per_node = static_cast<double>(heap_bytes() - before) / kNodes;
    est_per_node = static_cast<double>(memtable_approx_bytes(*m)) / kNodes;
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNodes));
  state.counters["ram_B_per_node"] = ram_per_node;
  state.counters["est_B_per_node"] = est_per_node;
}
BENCHMARK(BM_ApplyNodeUpserts)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ApplyEdgeUpserts(benchmark::State& state) {
  {
    Memtable warm;
    apply_edges(warm);
  }
  double ram_per_edge = 0;
  double est_per_edge = 0;
  for (auto _ : state) {
    state.PauseTiming();
    size_t before = heap_bytes();
    auto m = std::make_unique<Memtable>();
    state.ResumeTiming();
    apply_edges(*m);
    state.PauseTiming();
    ram_per_edge = static_cast<double>(heap_bytes() - before) / kEdges;
    est_per_edge = static_cast<double>(memtable_approx_bytes(*m)) / kEdges;
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
  state.counters["ram_B_per_edge"] = ram_per_edge;
  state.counters["est_B_per_edge"] = est_per_edge;
}
BENCHMARK(BM_ApplyEdgeUpserts)->Unit(benchmark::kMillisecond)->Iterations(1);

// Edge `id` of BM_EdgeMemory: random endpoints among kNodes, three small
// properties as a loader writes them.
void fill_random_edge(WalOp& op, EdgeId id) {
  EdgeRecord& r = std::get<EdgeRecord>(op);
  uint64_t z = id * 0x9E3779B97F4A7C15ULL;
  z = (z ^ (z >> 31)) * 0xBF58476D1CE4E5B9ULL;
  r.id = id;
  r.from_id = 1 + (z >> 8) % kNodes;
  r.to_id = 1 + (z >> 36) % kNodes;
  r.label_id = 1;
  r.created_at = 1'700'000'000'000;
  r.updated_at = r.created_at;
  // The engine's writes give an edge without a validity of its own one from
  // its creation on.
  r.valid_from = r.created_at;
  r.props.clear();
  r.props["since"] = PropValue::int64(2000 + static_cast<int64_t>(id % 25));
  r.props["kind"] = PropValue::string(id % 2 == 0 ? "friend" : "colleague");
  r.props["score"] = PropValue::float64(static_cast<double>(id % 100) / 8);
}

void BM_EdgeMemory(benchmark::State& state) {
  const auto edges = static_cast<uint64_t>(state.range(0));
  constexpr size_t kBatch = 10'000;
  std::vector<WalOp> ops(kBatch, WalOp{EdgeRecord{}});
  MemtableMemory parts;
  double heap_per_edge = 0;
  double est_per_edge = 0;
  double charged_per_edge = 0;
  for (auto _ : state) {
    const size_t before = heap_bytes() - kept_huge_page_bytes();
    auto m = std::make_unique<Memtable>();
    for (EdgeId first = 1; first <= edges; first += kBatch) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, edges - first + 1));
      for (size_t i = 0; i < n; ++i) fill_random_edge(ops[i], first + i);
      apply_ops_to_memtable(*m, n, [&](size_t i) { return SequencedOpRef{&ops[i], first + i}; });
    }
    heap_per_edge = static_cast<double>(heap_bytes() - kept_huge_page_bytes() - before) / edges;
    est_per_edge = static_cast<double>(memtable_approx_bytes(*m)) / edges;
    charged_per_edge = static_cast<double>(memtable_charged_bytes(*m)) / edges;
    parts = memtable_memory(*m);
  }
  auto per_edge = [&](uint64_t bytes) { return static_cast<double>(bytes) / edges; };
  state.counters["edge_versions"] = per_edge(parts.edge_versions);
  state.counters["edge_props"] = per_edge(parts.edge_props);
  state.counters["triple_index"] = per_edge(parts.triple_index);
  state.counters["label_runs"] = per_edge(parts.edge_label_runs);
  state.counters["adj_lists"] = per_edge(parts.adjacency_lists);
  state.counters["adj_chunks"] = per_edge(parts.adjacency_chunks);
  state.counters["adj_refs"] = per_edge(parts.adjacency_refs);
  state.counters["owned"] = per_edge(parts.total());
  state.counters["heap"] = heap_per_edge;
  state.counters["est"] = est_per_edge;
  state.counters["charged"] = charged_per_edge;
}
BENCHMARK(BM_EdgeMemory)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

SecondaryIndexManifestEntry declaration(uint64_t id, SecondaryIndexTarget target,
                                        SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry e;
  e.index_id = id;
  e.target = std::move(target);
  e.kind = kind;
  return e;
}

// `count` indexes on every node label the benchmark uses: equality on age,
// range on age, equality on name, and a field list over (age, key).
void declare_indexes(Memtable& m, int count) {
  uint64_t next_id = 1;
  for (LabelId label = 1; label <= 4; ++label) {
    std::vector<SecondaryIndexManifestEntry> decls = {
        declaration(next_id++, SecondaryIndexTarget::node_property(label, "age"),
                    SecondaryIndexKind::Equality),
        declaration(next_id++, SecondaryIndexTarget::node_property(label, "age"),
                    SecondaryIndexKind::Range),
        declaration(next_id++, SecondaryIndexTarget::node_property(label, "name"),
                    SecondaryIndexKind::Equality),
        declaration(next_id++,
                    SecondaryIndexTarget::node_field_index(
                        label, {SecondaryIndexFieldManifest::property("age"),
                                SecondaryIndexFieldManifest::node_metadata(NodeMetadataField::Key)}),
                    SecondaryIndexKind::Range),
    };
    for (int i = 0; i < count; ++i) memtable_add_index_declaration(m, decls[i]);
  }
}

void apply_edge_batches(Memtable& m) {
  constexpr size_t kBatch = 10'000;
  std::vector<WalOp> ops(kBatch, WalOp{EdgeRecord{}});
  for (EdgeId first = 1; first <= kEdges; first += kBatch) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(kBatch, kEdges - first + 1));
    for (size_t i = 0; i < n; ++i) fill_edge(ops[i], first + i);
    apply_ops_to_memtable(m, n, [&](size_t i) { return SequencedOpRef{&ops[i], first + i}; });
  }
}

void BM_ApplyEdgeBatches(benchmark::State& state) {
  {
    Memtable warm;
    apply_edge_batches(warm);
  }
  double ram_per_edge = 0;
  for (auto _ : state) {
    state.PauseTiming();
    size_t before = heap_bytes();
    auto m = std::make_unique<Memtable>();
    state.ResumeTiming();
    apply_edge_batches(*m);
    state.PauseTiming();
    ram_per_edge = static_cast<double>(heap_bytes() - before) / kEdges;
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kEdges));
  state.counters["ram_B_per_edge"] = ram_per_edge;
}
BENCHMARK(BM_ApplyEdgeBatches)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_NodeUpsertIndexed(benchmark::State& state) {
  const int indexes = static_cast<int>(state.range(0));
  {
    Memtable warm;
    declare_indexes(warm, indexes);
    apply_nodes(warm);
  }
  double est_per_node = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto m = std::make_unique<Memtable>();
    declare_indexes(*m, indexes);
    state.ResumeTiming();
    apply_nodes(*m);
    state.PauseTiming();
    est_per_node = static_cast<double>(memtable_approx_bytes(*m)) / kNodes;
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNodes));
  state.counters["ns_per_write"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kNodes),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["est_B_per_node"] = est_per_node;
}
BENCHMARK(BM_NodeUpsertIndexed)->Arg(0)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_BackFill(benchmark::State& state) {
  Memtable m;
  EngineSeq seq = 0;
  for (NodeId id = 1; id <= kNodes; ++id) {
    NodeRecord r = make_node(id);
    r.labels.ids[0] = 1;
    apply_op_to_memtable(m, r, ++seq);
  }
  const auto decl = declaration(1, SecondaryIndexTarget::node_property(1, "age"),
                                SecondaryIndexKind::Equality);
  for (auto _ : state) {
    memtable_add_index_declaration(m, decl);
    state.PauseTiming();
    memtable_remove_index_declaration(m, 1);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNodes));
}
BENCHMARK(BM_BackFill)->Unit(benchmark::kMillisecond)->Iterations(3);

// One shared 1M-node memtable for the read benchmarks.
Memtable& read_fixture() {
  static Memtable* m = [] {
    auto* mt = new Memtable();
    apply_nodes(*mt);
    return mt;
  }();
  return *m;
}

// 65536 ids drawn from the first `range` node ids.
std::vector<NodeId> random_ids(uint64_t range) {
  std::mt19937_64 rng(42);
  std::vector<NodeId> ids(1 << 16);
  for (auto& id : ids) id = 1 + rng() % range;
  return ids;
}

constexpr EngineSeq kSnapshot = kNodes / 2 * 3;  // above every write

void BM_GetNodeById(benchmark::State& state) {
  Memtable& m = read_fixture();
  const auto ids = random_ids(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    auto r = memtable_get_node_at(m, ids[i++ & 0xffff], kSnapshot);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNodeById)->Arg(kNodes)->Arg(1024);

void BM_NodeDeletedAt(benchmark::State& state) {
  Memtable& m = read_fixture();
  const auto ids = random_ids(state.range(0));
  size_t i = 0;
  for (auto _ : state) {
    bool d = memtable_node_deleted_at(m, ids[i++ & 0xffff], kSnapshot);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NodeDeletedAt)->Arg(kNodes)->Arg(1024);

void BM_LookupNodeKey(benchmark::State& state) {
  Memtable& m = read_fixture();
  std::vector<std::pair<LabelId, std::string>> keys;
  for (NodeId id : random_ids(state.range(0))) keys.emplace_back(1 + id % 4, "node-" + std::to_string(id));
  size_t i = 0;
  for (auto _ : state) {
    const auto& [label, key] = keys[i++ & 0xffff];
    auto r = memtable_lookup_node_key(m, label, key, kSnapshot);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupNodeKey)->Arg(kNodes)->Arg(1024);

void BM_GetNodeByKey(benchmark::State& state) {
  Memtable& m = read_fixture();
  std::vector<std::pair<LabelId, std::string>> keys;
  for (NodeId id : random_ids(state.range(0))) keys.emplace_back(1 + id % 4, "node-" + std::to_string(id));
  size_t i = 0;
  for (auto _ : state) {
    const auto& [label, key] = keys[i++ & 0xffff];
    auto r = memtable_get_node_by_key_at(m, label, key, kSnapshot);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetNodeByKey)->Arg(kNodes)->Arg(1024);

}  // namespace
}  // namespace velstrand
