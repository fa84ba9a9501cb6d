// Internal layout of a Memtable and the lock guards through which every
// memtable function reaches it. Only src/memtable/ includes this header.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "absl/container/node_hash_map.h"
#include "core/value_keys.h"
#include "index/secondary_index.h"
#include "memtable/byte_arena.h"
#include "memtable/edge_store.h"
#include "memtable/edge_triple_index.h"
#include "memtable/id_run.h"
#include "memtable/memtable.h"
#include "memtable/memtable_hash.h"
#include "memtable/node_adjacency.h"
#include "memtable/node_store.h"
#include "memtable/versioned.h"
#include "util/byte_order.h"
#include "util/huge_pages.h"
#include "util/id_sort.h"
#include "util/saturating.h"

namespace velstrand {

// Prints `message` to standard error and stops the process. For broken
// internal invariants only.
[[noreturn]] void memtable_invariant_failure(const char* message);

// --- versions ---

// Node versions: node_store.h; edge versions: edge_store.h. Live or
// Deleted; a live version's write_seq is the storing write's seq.

// --- keys of the ordered maps ---

// (updated_at as a signed value, node id): the key of a label's time
// postings.
struct NodeTimeKey {
  int64_t updated_at = 0;
  NodeId id = 0;
  auto operator<=>(const NodeTimeKey&) const = default;
};

// --- map types ---

using NodeVersionMap = NodeSlots;
using EdgeVersionMap = EdgeSlots;
using TombstoneMap = absl::flat_hash_map<uint64_t, PresenceFlag, IdHash>;
// A node key as the key maps hold it, in 16 bytes where a std::string
// takes 32: a full memtable's key map holds hundreds of thousands of them,
// and the smaller its slots, the fewer pages a put touches and its growth
// faults in. A key of up to kInlineBytes sits inline; a longer one is a
// pointer to its bytes in the tables' `node_key_bytes`, which never moves or
// frees what it handed out, and which a copy of the tables shares.
class NodeKeyText {
 public:
  static constexpr size_t kInlineBytes = 15;

  // `key` fits inline.
  static NodeKeyText held_inline(std::string_view key) {
    NodeKeyText k;
    std::memcpy(k.bytes_, key.data(), key.size());
    k.bytes_[kTagByte] = static_cast<char>(key.size());
    return k;
  }
  // `bytes` stays valid for the map's life.
  static NodeKeyText held_at(const char* bytes, uint32_t size) {
    NodeKeyText k;
    std::memcpy(k.bytes_, &bytes, sizeof(bytes));
    std::memcpy(k.bytes_ + sizeof(bytes), &size, sizeof(size));
    k.bytes_[kTagByte] = static_cast<char>(kHeldAt);
    return k;
  }

  std::string_view view() const {
    const auto tag = static_cast<uint8_t>(bytes_[kTagByte]);
    if (tag != kHeldAt) return {bytes_, tag};
    const char* at = nullptr;
    uint32_t size = 0;
    std::memcpy(&at, bytes_, sizeof(at));
    std::memcpy(&size, bytes_ + sizeof(at), sizeof(size));
    return {at, size};
  }
  operator std::string_view() const { return view(); }

 private:
  // The last byte: an inline key's size, or kHeldAt.
  static constexpr size_t kTagByte = 15;
  static constexpr uint8_t kHeldAt = 0xFF;
  alignas(8) char bytes_[16] = {};
};
static_assert(sizeof(NodeKeyText) == 16);

// The holder of one (label, key) as of each write: the bytes of the version
// it was stored with at that write, null once the key was released. A key
// read goes from the entry straight to the record, without the holder's
// `nodes` entry in between (in a full memtable each is a cache miss); the
// holder's id is that version's. Every write of a node puts each key entry
// that names it, at the write's sequence, so the newest value shows the
// holder's version at the entry's own `seq`. The bytes sit in `node_bytes`,
// which never moves or frees what it handed out, and a copy of the tables
// shares them. Only the pointer is stored by a put: a run of fresh upserts
// puts its key entries while another stream writes the bytes they name.
using KeyEntry = Versioned<const uint8_t*>;
// A full memtable's key index spans tens of megabytes, each put and probe
// on a random slot: its table sits on huge pages.
using KeyEntryMap =
    absl::flat_hash_map<NodeKeyText, KeyEntry, NodeKeyHasher, StringEq,
                        HugePageAllocator<std::pair<const NodeKeyText, KeyEntry>>>;
// label -> the label's members (edges, or nodes: the label's (label, id)
// postings), presence by id, ascending.
using LabelRunMap = absl::flat_hash_map<LabelId, IdRun<bool>, KeyedHash>;
// The time postings of one label, ascending by (updated_at, id); write
// times and ids grow, so a bulk load appends.
using NodeTimeRun = IdRun<bool, NodeTimeKey>;
// The hash and the ordered adjacency maps of a direction always receive the
// same puts, so one list per node holds both (memtable/node_adjacency.h):
// point lookups and whole-list passes read it like the hash map, cursor
// walks like the ordered one. Size accounting still charges both maps.

// Accounting constants of the size estimate; part of the behaviour, since
// flush thresholds and back-pressure compare against the estimate.
inline constexpr uint64_t kKeyEntryBytes = 24;
inline constexpr uint64_t kTripleEntryBytes = 24;
inline constexpr uint64_t kAdjacencyEntryBytes = 56;
inline constexpr uint64_t kPostingEntryBytes = 16;
inline constexpr uint64_t kDeletedVersionBytes = 24;
inline constexpr uint64_t kNodeVersionBaseBytes = 128;
inline constexpr uint64_t kEdgeVersionBaseBytes = 108;
inline constexpr uint64_t kPropertyBytes = 80;

// --- declared-index registries and postings ---

// Index ids in the order they were added.
using IndexIdList = std::vector<uint64_t>;
// label -> property key -> ids of the property indexes on (label, key).
using PropertyIndexRegistry =
    absl::flat_hash_map<LabelId, absl::flat_hash_map<std::string, IndexIdList, KeyedHash, StringEq>,
                        KeyedHash>;
// label -> ids of the field-list indexes on the label.
using FieldIndexRegistry = absl::flat_hash_map<LabelId, IndexIdList, KeyedHash>;

// Equality postings of one index: value hash -> record id -> presence.
using EqPostingMap =
    absl::flat_hash_map<uint64_t, absl::flat_hash_map<uint64_t, PresenceFlag, IdHash>, KeyedHash>;

// (range key, record id): key bytes unsigned, then the id.
struct RangePostingKey {
  NumericRangeSortKey key{};
  uint64_t id = 0;
  auto operator<=>(const RangePostingKey&) const = default;
};
using RangePostingMap = absl::btree_map<RangePostingKey, PresenceFlag>;

// (field-list key, record id): key bytes unsigned with a prefix first, then
// the id.
struct FieldPostingKey {
  Bytes key;
  uint64_t id = 0;
  bool operator==(const FieldPostingKey&) const = default;
  std::strong_ordering operator<=>(const FieldPostingKey& o) const {
    const auto c = compare_bytes(key, o.key);
    return c != 0 ? c : id <=> o.id;
  }
};
using FieldPostingMap = absl::btree_map<FieldPostingKey, PresenceFlag>;

inline constexpr uint64_t kDeclarationBaseBytes = 96;
inline constexpr uint64_t kMetadataFieldBytes = 16;
inline constexpr uint64_t kRegistryEntryBaseBytes = 48;
inline constexpr uint64_t kRegistryIdBytes = 8;
inline constexpr uint64_t kFieldPostingBaseBytes = 24;

// The charge of a live node version holding `r`.
uint64_t node_record_size(const NodeRecord& r);
// node_record_size of a record without vectors, from its key length and
// property count.
uint64_t node_encoded_size(size_t key_bytes, size_t prop_count);
uint64_t node_version_size(const NodeVersion& v);
uint64_t edge_version_size(const EdgeVersion& v);
uint64_t edge_version_size(const EdgeVersionRef& v);

// A flag that only goes from clear to set, copied with the tables.
class PublishedFlag {
 public:
  PublishedFlag() = default;
  PublishedFlag(const PublishedFlag& other) : set_(other.get()) {}
  PublishedFlag& operator=(const PublishedFlag& other) {
    set_.store(other.get(), std::memory_order_release);
    return *this;
  }
  bool get() const { return set_.load(std::memory_order_acquire); }
  void set() {
    if (!set_.load(std::memory_order_relaxed)) set_.store(true, std::memory_order_release);
  }

 private:
  std::atomic<bool> set_{false};
};

struct MemtableTables {
  NodeVersionMap nodes;
  // The bytes of every live version in `nodes`.
  NodeArena node_bytes;
  EdgeVersionMap edges;
  // The property bytes of every live version in `edges`.
  EdgePropArena edge_props;
  // True when the id's newest write here was a delete.
  TombstoneMap node_tombstones;
  TombstoneMap edge_tombstones;
  // label -> key -> holder as of each write; empty once released.
  absl::flat_hash_map<LabelId, KeyEntryMap, KeyedHash> node_key_index;
  // The bytes of the keys in `node_key_index` too long to sit inline.
  ByteArena node_key_bytes{4096};
  EdgeTripleIndex edge_triple_index;
  // label -> the label's nodes; node ids only grow, so a bulk load appends.
  LabelRunMap node_label_runs;
  // label -> the label's edges. Also charged as the (label, id) postings
  // and edge-id entries the estimate has always counted (see apply).
  LabelRunMap edge_label_runs;
  // label -> the label's (updated_at, id) postings.
  absl::flat_hash_map<LabelId, NodeTimeRun, KeyedHash> node_time_runs;
  // Keyed by the edge's source (out) or target (in).
  AdjacencyMap out_adjacency;
  AdjacencyMap in_adjacency;

  // Declared indexes: a copy of each declaration, the registries through
  // which a write finds the indexes of its labels, and their postings.
  absl::flat_hash_map<uint64_t, SecondaryIndexManifestEntry, KeyedHash> declared_indexes;
  PropertyIndexRegistry node_eq_index_ids;
  PropertyIndexRegistry node_range_index_ids;
  PropertyIndexRegistry edge_eq_index_ids;
  PropertyIndexRegistry edge_range_index_ids;
  FieldIndexRegistry node_field_index_ids;
  FieldIndexRegistry edge_field_index_ids;
  absl::flat_hash_map<uint64_t, EqPostingMap, KeyedHash> eq_postings;
  absl::flat_hash_map<uint64_t, RangePostingMap, KeyedHash> range_postings;
  absl::flat_hash_map<uint64_t, FieldPostingMap, KeyedHash> field_postings;

  // The lowest and highest id with an entry in `nodes` (node_tombstones
  // holds only such ids); lo above hi while there is none. The engine hands
  // out node ids in order, so each memtable covers a narrow range and a
  // point read of an id outside it needs no probe.
  NodeId node_id_lo = std::numeric_limits<NodeId>::max();
  NodeId node_id_hi = 0;
  // Set with the first entry of `nodes` and read without the lock
  // (MemtableReadLock::holds_no_nodes): a read whose snapshot includes a
  // node write finds it set, since the write set it before the view that
  // carries the snapshot was published.
  PublishedFlag holds_nodes;
  void note_node_id(NodeId id) {
    node_id_lo = std::min(node_id_lo, id);
    node_id_hi = std::max(node_id_hi, id);
    holds_nodes.set();
  }
  bool may_hold_node(NodeId id) const { return id >= node_id_lo && id <= node_id_hi; }

  // The least and greatest key, by bytes, of any entry in `node_key_index`
  // (of any label); meaningless while node_keys_noted is false. A bulk
  // load's keys mostly lie past every key stored, and a write's probe of a
  // key outside them needs no lookup in the maps.
  std::string node_key_lo;
  std::string node_key_hi;
  bool node_keys_noted = false;
  void note_node_keys(std::string_view lo, std::string_view hi) {
    if (!node_keys_noted || lo < node_key_lo) {
      node_key_lo = lo;
      node_key_lo_prefix = key_prefix(lo);
    }
    if (!node_keys_noted || hi > node_key_hi) {
      node_key_hi = hi;
      node_key_hi_prefix = key_prefix(hi);
    }
    node_keys_noted = true;
  }
  // Every point read by key asks this of each memtable it passes, so most
  // answers come from the keys' first eight bytes, which order as the keys
  // do wherever they differ; only a key that shares them with a bound is
  // compared in full.
  bool may_hold_node_key(std::string_view key) const {
    if (!node_keys_noted) return false;
    const uint64_t p = key_prefix(key);
    if (p < node_key_lo_prefix || p > node_key_hi_prefix) return false;
    if (p > node_key_lo_prefix && p < node_key_hi_prefix) return true;
    return key >= node_key_lo && key <= node_key_hi;
  }
  // The first eight bytes of `key`, zero-padded, as a big-endian number:
  // of two keys whose prefixes differ, the one with the smaller prefix is
  // the smaller key.
  static uint64_t key_prefix(std::string_view key) {
    uint64_t p = 0;
    if (!key.empty()) std::memcpy(&p, key.data(), std::min<size_t>(key.size(), sizeof(p)));
    if constexpr (std::endian::native == std::endian::little) p = std::byteswap(p);
    return p;
  }
  uint64_t node_key_lo_prefix = 0;
  uint64_t node_key_hi_prefix = 0;

  uint64_t approx_bytes = 0;
  uint64_t node_count = 0;  // ids whose newest version here is Live
  uint64_t edge_count = 0;

  // The highest id with an entry in `edges` (0 while there is none): an
  // edge above it has no version here yet.
  EdgeId edge_id_hi = 0;

  void add_bytes(uint64_t n) { approx_bytes += n; }
  // Adds a signed delta; never drops below zero.
  void add_bytes_delta(int64_t delta) {
    if (delta >= 0) {
      approx_bytes += static_cast<uint64_t>(delta);
    } else {
      uint64_t d = static_cast<uint64_t>(-(delta + 1)) + 1;
      approx_bytes = approx_bytes > d ? approx_bytes - d : 0;
    }
  }
  void sub_bytes(uint64_t n) { approx_bytes = approx_bytes > n ? approx_bytes - n : 0; }
};

// The live version of the node `entry` names at `snapshot`, or null bytes
// when it names none or that node is not live there. Only the bytes count:
// a version reached through the entry carries no charge.
inline StoredNode key_holder_at(const KeyEntry& entry, const NodeSlots& nodes, EngineSeq snapshot) {
  const uint8_t* const* holder = entry.visible(snapshot);
  if (holder == nullptr || *holder == nullptr) return {};
  if (holder == &entry.value) return StoredNode{*holder, 0};
  // An older holder is read through `nodes`, at the snapshot.
  const Versioned<NodeVersion>* slot = nodes.find(StoredNode{*holder, 0}.head().id);
  const NodeVersion* v = slot == nullptr ? nullptr : slot->visible(snapshot);
  const StoredNode* r = v == nullptr ? nullptr : live_record(*v);
  return r == nullptr ? StoredNode{} : *r;
}

// --- lock guards ---

// Shared access for one read call.
class MemtableReadLock {
 public:
  explicit MemtableReadLock(const Memtable& m) : lock_(m.mu_) {
    if (m.poisoned_.load(std::memory_order_relaxed)) throw MemtablePoisoned();
    t_ = m.tables_.get();
  }
  const MemtableTables& operator*() const { return *t_; }
  const MemtableTables* operator->() const { return t_; }

  // True while `m` holds no node entry: every node read of it answers
  // Absent, without taking the lock. An active memtable just after a
  // freeze, or one of edges only, is asked on every node read.
  static bool holds_no_nodes(const Memtable& m) { return !m.tables_->holds_nodes.get(); }

 private:
  std::shared_lock<MemtableRwLock> lock_;
  const MemtableTables* t_;
};

// Exclusive access for one whole write operation. Unwinding through the
// guard poisons the memtable. Both guards throw MemtablePoisoned, with
// nothing locked, on a poisoned memtable.
class MemtableWriteLock {
 public:
  explicit MemtableWriteLock(Memtable& m)
      : m_(m), lock_(m.mu_), uncaught_(std::uncaught_exceptions()) {
    if (m.poisoned_.load(std::memory_order_relaxed)) throw MemtablePoisoned();
  }
  ~MemtableWriteLock() {
    if (std::uncaught_exceptions() > uncaught_) m_.poisoned_.store(true);
  }
  MemtableTables& operator*() const { return *m_.tables_; }
  MemtableTables* operator->() const { return m_.tables_.get(); }

 private:
  Memtable& m_;
  std::unique_lock<MemtableRwLock> lock_;
  int uncaught_;
};

// --- small helpers shared by the read files ---

// The members of `label` present at the snapshot, ascending.
inline std::vector<uint64_t> visible_label_members(const LabelRunMap& runs, LabelId label,
                                                   EngineSeq snapshot) {
  std::vector<uint64_t> ids;
  auto it = runs.find(label);
  if (it == runs.end()) return ids;
  it->second.for_each([&](uint64_t id, const PresenceFlag& flag) {
    if (visible_true(flag, snapshot)) ids.push_back(id);
  });
  return ids;
}

// The first member of `label` above `after` (from the start when absent)
// present at the snapshot.
inline std::optional<uint64_t> next_visible_label_member(const LabelRunMap& runs, LabelId label,
                                                         std::optional<uint64_t> after,
                                                         EngineSeq snapshot) {
  auto it = runs.find(label);
  if (it == runs.end()) return std::nullopt;
  return it->second.first_after(
      after, [&](uint64_t, const PresenceFlag& flag) { return visible_true(flag, snapshot); });
}

// True when the id's tombstone flag is visible-true at the snapshot.
inline bool tombstoned_at(const TombstoneMap& map, uint64_t id, EngineSeq snapshot) {
  auto it = map.find(id);
  return it != map.end() && visible_true(it->second, snapshot);
}

}  // namespace velstrand
