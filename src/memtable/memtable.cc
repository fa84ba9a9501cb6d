// Memtable: the multi-version in-memory write buffer.
#include "memtable/memtable.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "memtable/memtable_shape.h"
#include "memtable/memtable_tables.h"

namespace velstrand {

void memtable_invariant_failure(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::fflush(stderr);
  std::abort();
}

const char* MemtablePoisoned::what() const noexcept {
  return "a write that ran out of memory left the memtable half-applied";
}

uint64_t random_map_hash_key() {
  // One random_device read per thread, then splitmix64 steps: every map gets
  // its own key without a system call per map.
  thread_local uint64_t state = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Draws node_key_hash's process key while the library loads, before any
// thread of ours runs: built lazily by an engine thread, it could be halfway
// built when another thread forks, and the child would wait for it forever.
[[maybe_unused]] const size_t g_node_key_hash_drawn_at_load = node_key_hash({});

Memtable::Memtable() : tables_(std::make_unique<MemtableTables>()) {}
Memtable::~Memtable() {
  // A poisoned memtable's tables are left as they are, never destroyed: the
  // write that stopped halfway may have left any of them in a state their
  // destructors do not expect (a hash table of an abseil built without this
  // build's mend keeps its new size over its old slots, and tearing it down
  // frees what it does not own). What they hold stays allocated for the
  // rest of the process (the leak checker is told so).
  if (poisoned()) {
    [[maybe_unused]] MemtableTables* kept = tables_.release();
#if defined(__SANITIZE_ADDRESS__)
    __lsan_ignore_object(kept);
#endif
  }
}

MemtableHandle empty_memtable() { return std::make_shared<Memtable>(); }

size_t MemtableShape::total() const {
  size_t n = 0;
  for (const LabelRoom& l : labels) n += l.keys + l.members + l.times;
  return n;
}

MemtableShape memtable_shape(const Memtable& memtable) {
  MemtableReadLock t(memtable);
  MemtableShape shape;
  auto room_of = [&](LabelId label) -> MemtableShape::LabelRoom& {
    for (MemtableShape::LabelRoom& l : shape.labels) {
      if (l.label == label) return l;
    }
    return shape.labels.emplace_back(MemtableShape::LabelRoom{label});
  };
  for (const auto& [label, keys] : t->node_key_index) room_of(label).keys = keys.size();
  for (const auto& [label, run] : t->node_label_runs) room_of(label).members = run.size();
  for (const auto& [label, run] : t->node_time_runs) room_of(label).times = run.size();
  return shape;
}

void memtable_reserve_shape(Memtable& memtable, const MemtableShape& shape) {
  MemtableWriteLock t(memtable);
  for (const MemtableShape::LabelRoom& l : shape.labels) {
    if (l.keys != 0) t->node_key_index[l.label].reserve(l.keys);
    if (l.members != 0) t->node_label_runs[l.label].reserve(l.members);
    if (l.times != 0) t->node_time_runs[l.label].reserve(l.times);
  }
}

MemtableHandle memtable_of_shape(const MemtableShape& shape) {
  MemtableHandle fresh = empty_memtable();
  memtable_reserve_shape(*fresh, shape);
  return fresh;
}

MemtableHandle memtable_sized_like(const Memtable& previous) {
  return memtable_of_shape(memtable_shape(previous));
}

namespace {

template <typename Outer, typename InnerBytes>
uint64_t per_label_bytes(const Outer& maps, InnerBytes&& inner) {
  uint64_t bytes = flat_hash_map_bytes(maps);
  for (const auto& [label, map] : maps) bytes += inner(map);
  return bytes;
}

// The first chunks and blocks of the tables and their head directories,
// which a memtable of a few versions takes at once: left out of its size,
// so that a small memtable's size is its charges, as a small flush
// threshold expects.
constexpr uint64_t kHeldBytesAllowance = uint64_t{1} << 20;

// What the tables hold in their arenas, slot arrays, hash tables and runs,
// by capacity. Per-entry heap pieces (version histories, the declared
// indexes' postings, long key strings) are left to the charges.
MemtableMemory owned_memory(const MemtableTables& t) {
  auto run_bytes = [](const auto& run) { return run.owned_bytes(); };
  MemtableMemory m;
  m.tables = sizeof(MemtableTables);
  m.node_versions = t.nodes.owned_bytes();
  m.node_bytes = t.node_bytes.owned_bytes();
  m.node_keys = per_label_bytes(t.node_key_index, [](const KeyEntryMap& k) { return flat_hash_map_bytes(k); }) +
                t.node_key_bytes.owned_bytes();
  m.node_runs = per_label_bytes(t.node_label_runs, run_bytes) + per_label_bytes(t.node_time_runs, run_bytes);
  m.edge_versions = t.edges.owned_bytes();
  m.edge_props = t.edge_props.owned_bytes();
  m.tombstones = flat_hash_map_bytes(t.node_tombstones) + flat_hash_map_bytes(t.edge_tombstones);
  m.triple_index = t.edge_triple_index.owned_bytes();
  m.edge_label_runs = per_label_bytes(t.edge_label_runs, run_bytes);
  for (const AdjacencyMap* map : {&t.out_adjacency, &t.in_adjacency}) {
    const AdjacencyMap::OwnedBytes parts = map->owned_parts();
    m.adjacency_lists += parts.lists;
    m.adjacency_chunks += parts.chunks;
    m.adjacency_refs += parts.refs;
  }
  return m;
}

}  // namespace

uint64_t memtable_approx_bytes(const Memtable& memtable) {
  // The counts below ask the engine's own bookkeeping too (the view's
  // publication, the close), which a poisoned memtable must not stop: it
  // charges nothing.
  if (memtable.poisoned()) return 0;
  MemtableReadLock t(memtable);
  // A memtable without versions counts its declarations' charge alone:
  // what every empty one holds (the head directories), and the room a
  // fresh one reserved for its predecessor's keys, would otherwise make it
  // look full before its first write, and it cannot be frozen.
  if (t->nodes.empty() && t->edges.empty()) return t->approx_bytes;
  const uint64_t owned = owned_memory(*t).total();
  return std::max(t->approx_bytes, owned > kHeldBytesAllowance ? owned - kHeldBytesAllowance : 0);
}

uint64_t MemtableMemory::total() const {
  return tables + node_versions + node_bytes + node_keys + node_runs + edge_versions + edge_props +
         tombstones + triple_index + edge_label_runs + adjacency_lists + adjacency_chunks +
         adjacency_refs;
}

MemtableMemory memtable_memory(const Memtable& memtable) {
  if (memtable.poisoned()) return {};
  MemtableReadLock t(memtable);
  return owned_memory(*t);
}

uint64_t memtable_charged_bytes(const Memtable& memtable) {
  if (memtable.poisoned()) return 0;
  MemtableReadLock t(memtable);
  return t->approx_bytes;
}

bool memtable_is_empty(const Memtable& memtable) {
  MemtableReadLock t(memtable);
  return t->nodes.empty() && t->edges.empty();
}

uint64_t node_record_size(const NodeRecord& r) {
  uint64_t size = r.key.size() + kNodeVersionBaseBytes + kPropertyBytes * r.props.size();
  if (r.dense_vector) size += 4 * r.dense_vector->size();
  if (r.sparse_vector) size += 8 * r.sparse_vector->size();
  return size;
}

uint64_t node_encoded_size(size_t key_bytes, size_t prop_count) {
  return key_bytes + kNodeVersionBaseBytes + kPropertyBytes * prop_count;
}

uint64_t node_version_size(const NodeVersion& v) {
  const StoredNode* r = live_record(v);
  return r == nullptr ? kDeletedVersionBytes : r->charge;
}

uint64_t edge_version_size(const EdgeVersion& v) {
  const StoredEdge* r = live_record(v);
  if (r == nullptr) return kDeletedVersionBytes;
  return kEdgeVersionBaseBytes + kPropertyBytes * r->props_count;
}

uint64_t edge_version_size(const EdgeVersionRef& v) {
  if (!v.live()) return kDeletedVersionBytes;
  return kEdgeVersionBaseBytes + kPropertyBytes * v.tail().props_count;
}

}  // namespace velstrand
