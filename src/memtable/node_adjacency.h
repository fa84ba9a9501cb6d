// AdjacencyMap: the adjacency lists of one direction inside a memtable, one
// list per node, ascending by edge id. Only src/memtable/ includes this
// header.
//
// Edge ids only grow, so nearly every put of a new edge lands after the
// last entry of its node's list: a list is its first entry, kept in place
// (AdjacencyList, 48 bytes), and a chain of chunks in an append-only arena
// for the later ones. Chunks hold 1, 2, 4, then twice as many entries as
// the one before, up to 64Ki (most nodes get only a few edges in one
// memtable, so a list's room beyond its entries stays below their own): a
// node with d edges has about log2(d) chunks (plus one per 64Ki entries),
// so resuming a walk, putting an older edge and counting stay cheap on
// nodes with millions of edges. The lists sit in their shard's array of
// lists, which holds only the nodes that have one. The lists of the
// engine's own sequential node ids (a span of 4M ids centred on the first
// node put) are found by arithmetic: a 32-bit reference per id, in pages
// allocated on first touch (paged_refs.h); other ids go to a hash map.
// Edges between random nodes among a million touch every page long before
// most nodes, so an id without a list costs its 4 bytes in the pages;
// finding a list costs the reference and then the list, whose first entry
// comes in the same lines.
//
// An entry keeps the values of its first put and the sequence of its newest
// put, and no history: while the edge has been put only once the entry is
// its own answer (an open validity from the edge's creation on, as the
// engine writes, included). Once the edge is put again (an update, a move
// away, a deletion), or when its first put has values the entry has no
// room for (AdjacencyItem), the entry is marked rewritten, and readers take
// the edge's version visible at their snapshot from the edge versions
// instead: every write of an edge puts into the lists of its endpoints, so
// the edge's visible version, when it is live and has this node as its
// endpoint, is exactly what the list holds for the edge at that snapshot. A put of an id
// below the list's last one that the list does not hold yet (an edge first
// written to an older source) goes to a per-shard ordered map of late ids,
// read through the edge versions the same way.
//
// The lists are split into shards by node (shard_of) so that the puts of a
// long write can run one task per shard: a shard owns its arena, its late
// ids, its array of lists and its hash map of the other ids' lists; the
// shared reference pages are written only at ids of the putting shard (runs
// of eight ids per shard), and installed with a compare-and-swap.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/container/btree_map.h"
#include "absl/container/flat_hash_map.h"
#include "memtable/byte_arena.h"
#include "memtable/edge_store.h"
#include "memtable/memtable.h"
#include "memtable/memtable_hash.h"
#include "memtable/paged_refs.h"
#include "memtable/versioned.h"
#include "util/hash.h"

namespace velstrand {

[[noreturn]] void memtable_invariant_failure(const char* message);

// One edge in a node's list: the entry its first put wrote and the
// sequence of its newest put. Every edge has an entry in two lists, and
// nearly every one has the open validity from its creation on, so the
// entry keeps its sequence and its validity's start each as a 32-bit
// distance from the list map's own (AdjacencyBases: the first put's), and
// no end. An entry whose validity has an end, whose sequence or start lies
// further away, or that was put again is kept as rewritten (read through
// the edge versions), its whole sequence in place of the two distances.
// The rewritten mark is the other id's top bit, and an other id that has
// it set is kept as rewritten too: either way the answer comes from the
// edge versions.
struct AdjacencyItem {
  EdgeId edge_id = 0;
  uint64_t other_bits = 0;  // the other id, and the rewritten mark
  // Unless rewritten: the sequence's distance in the low half, the
  // validity start's in the high half. Rewritten: the sequence.
  uint64_t stamp = 0;
  LabelId label_id = 0;
  float weight = 1.0f;

  static constexpr uint64_t kRewritten = uint64_t{1} << 63;

  static uint64_t near_stamp(int32_t seq_delta, int32_t from_delta) {
    return static_cast<uint32_t>(seq_delta) | uint64_t{static_cast<uint32_t>(from_delta)} << 32;
  }
  int32_t seq_delta() const { return static_cast<int32_t>(static_cast<uint32_t>(stamp)); }
  int32_t from_delta() const { return static_cast<int32_t>(static_cast<uint32_t>(stamp >> 32)); }

  // The values of `e` whose sequence and validity start lie at `stamp`
  // (near_stamp) from the bases.
  void set(const AdjacencyEntry& e, uint64_t near) {
    edge_id = e.edge_id;
    other_bits = e.other_id;
    label_id = e.label_id;
    weight = e.weight;
    stamp = near;
  }
  bool rewritten() const { return (other_bits & kRewritten) != 0; }
  // Marks the item rewritten, with `seq` the sequence of its newest put.
  void mark_rewritten(EngineSeq seq) {
    other_bits |= kRewritten;
    stamp = seq;
  }
};
static_assert(sizeof(AdjacencyItem) == 32);

// What an item's distances count from: the sequence and validity start of
// the first put into the map that had them, set once (puts into different
// shards may race to set them).
class AdjacencyBases {
 public:
  AdjacencyBases() = default;
  AdjacencyBases(const AdjacencyBases& other)
      : seq_(other.seq_.load(std::memory_order_acquire)),
        from_(other.from_.load(std::memory_order_acquire)) {}
  AdjacencyBases& operator=(const AdjacencyBases& other) {
    seq_.store(other.seq_.load(std::memory_order_acquire), std::memory_order_release);
    from_.store(other.from_.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
  }

  // The stamp (AdjacencyItem::near_stamp) of an item holding `e` put at
  // `seq`, or nothing when the item cannot hold it.
  std::optional<uint64_t> stamp_for(const AdjacencyEntry& e, EngineSeq seq) {
    if (e.valid_to != kValidToOpenEnded || (e.other_id & AdjacencyItem::kRewritten) != 0) {
      return std::nullopt;
    }
    int32_t seq_delta = 0;
    int32_t from_delta = 0;
    if (!distance(seq_, seq, seq_delta) ||
        !distance(from_, static_cast<uint64_t>(e.valid_from), from_delta)) {
      return std::nullopt;
    }
    return AdjacencyItem::near_stamp(seq_delta, from_delta);
  }
  EngineSeq seq_of(const AdjacencyItem& item) const {
    if (item.rewritten()) return item.stamp;
    return at(seq_, item.seq_delta());
  }
  // The validity start of an item that is not rewritten.
  int64_t valid_from_of(const AdjacencyItem& item) const {
    return static_cast<int64_t>(at(from_, item.from_delta()));
  }

 private:
  static constexpr uint64_t kUnset = std::numeric_limits<uint64_t>::max();

  // `v`'s distance from `base`, which the first value to ask sets to
  // itself; false when it does not fit 32 bits. Modulo 2^64, so that
  // adding the distance back gives `v` whatever the two are.
  static bool distance(std::atomic<uint64_t>& base, uint64_t v, int32_t& delta) {
    uint64_t b = base.load(std::memory_order_acquire);
    if (b == kUnset) {
      if (v == kUnset) return false;
      if (base.compare_exchange_strong(b, v, std::memory_order_acq_rel)) b = v;
    }
    const auto d = static_cast<int64_t>(v - b);
    if (d < std::numeric_limits<int32_t>::min() || d > std::numeric_limits<int32_t>::max()) {
      return false;
    }
    delta = static_cast<int32_t>(d);
    return true;
  }
  static uint64_t at(const std::atomic<uint64_t>& base, int32_t delta) {
    return base.load(std::memory_order_acquire) + static_cast<uint64_t>(int64_t{delta});
  }

  std::atomic<uint64_t> seq_{kUnset};
  std::atomic<uint64_t> from_{kUnset};
};

// A run of a list's entries, which follow the header.
struct AdjacencyChunk {
  AdjacencyChunk* next = nullptr;
  uint32_t size = 0;
  uint32_t capacity = 0;

  static size_t bytes_for(uint32_t capacity) {
    return sizeof(AdjacencyChunk) + capacity * sizeof(AdjacencyItem);
  }

  AdjacencyItem* items() { return reinterpret_cast<AdjacencyItem*>(this + 1); }
  const AdjacencyItem* items() const { return reinterpret_cast<const AdjacencyItem*>(this + 1); }
  EdgeId last_id() const { return items()[size - 1].edge_id; }
};
static_assert(sizeof(AdjacencyChunk) % alignof(AdjacencyItem) == 0);

// A node's list: its first entry in place, the chunks of its later
// entries (null while it has none) and the last of them, where the next
// entry goes. A list is made with its first entry.
struct AdjacencyList {
  AdjacencyChunk* more = nullptr;
  AdjacencyChunk* tail = nullptr;
  AdjacencyItem first;

  EdgeId last_id() const { return tail != nullptr ? tail->last_id() : first.edge_id; }
};
static_assert(sizeof(AdjacencyList) == 48);
static_assert(std::is_trivially_destructible_v<AdjacencyList>);

// A list's entries as runs in id order: its first entry, then each later
// chunk's. `items` is null past the last run.
struct AdjacencyRun {
  AdjacencyItem* items = nullptr;
  uint32_t size = 0;
  AdjacencyChunk* next = nullptr;

  static AdjacencyRun first_of(const AdjacencyList& list) {
    return {const_cast<AdjacencyItem*>(&list.first), 1, list.more};
  }
  explicit operator bool() const { return items != nullptr; }
  EdgeId last_id() const { return items[size - 1].edge_id; }
  void advance() {
    if (next == nullptr) {
      items = nullptr;
      return;
    }
    items = next->items();
    size = next->size;
    next = next->next;
  }
  // Moves to the first run whose last id is at least `id`, and returns the
  // position in it of the first entry not below `id` (none past the last).
  uint32_t seek(EdgeId id) {
    while (items != nullptr && last_id() < id) advance();
    if (items == nullptr) return 0;
    return static_cast<uint32_t>(
        std::lower_bound(items, items + size, id,
                         [](const AdjacencyItem& a, EdgeId e) { return a.edge_id < e; }) -
        items);
  }
};

// One edge of a list as a reader meets it. `item` holds the values while
// they are those of the edge's only put (its validity from `valid_from`
// on), and is null when they must be read from the edge versions.
struct AdjacencyRef {
  EdgeId edge_id = 0;
  EngineSeq seq = 0;  // of the newest put
  const AdjacencyItem* item = nullptr;
  int64_t valid_from = 0;
};

// The entry of edge `e` in its source's list (`out`) or its target's.
inline AdjacencyEntry adjacency_entry(const EdgeMeta& e, bool out) {
  return AdjacencyEntry{e.id, out ? e.to_id : e.from_id, e.label_id, e.weight, e.valid_from, e.valid_to};
}

// The list entry `ref` of `node` as of the snapshot, or nothing when the
// edge is not in the list then. `out`: the node is the edges' source.
inline std::optional<AdjacencyEntry> resolve_adjacency(const AdjacencyRef& ref, NodeId node,
                                                       bool out, const EdgeSlots& edges,
                                                       EngineSeq snapshot) {
  if (ref.item != nullptr) {
    if (ref.seq > snapshot) return std::nullopt;
    const AdjacencyItem& i = *ref.item;
    return AdjacencyEntry{ref.edge_id, i.other_bits, i.label_id, i.weight, ref.valid_from, kValidToOpenEnded};
  }
  const EdgeVersions* versions = edges.find(ref.edge_id);
  if (versions == nullptr) return std::nullopt;
  const EdgeVersionRef v = versions->visible(snapshot);
  if (!v.live()) return std::nullopt;
  const PackedEdge& r = v.packed();
  if ((out ? r.from_id : r.to_id) != node) return std::nullopt;
  return AdjacencyEntry{ref.edge_id, out ? r.to_id : r.from_id, r.label_id, v.weight(), v.valid_from(), v.valid_to()};
}

class AdjacencyMap {
 public:
  static constexpr unsigned kShardBits = 3;
  static constexpr size_t kShards = size_t{1} << kShardBits;

  // Runs of eight neighbouring ids share a shard (their heads fill whole
  // cache lines); the runs are spread over the shards, so that patterns in
  // the ids do not favour one.
  static size_t shard_of(NodeId node) { return spread_bucket(node >> kRunBits, kShardBits); }

  AdjacencyMap() = default;
  // Deep copies (memtable copies).
  AdjacencyMap(const AdjacencyMap& other) : AdjacencyMap() { copy_lists_from(other); }
  AdjacencyMap& operator=(const AdjacencyMap& other) {
    if (this == &other) return *this;
    refs_.clear();
    base_.store(kNoBase, std::memory_order_relaxed);
    bases_ = AdjacencyBases();
    for (Shard& s : shards_) s.reset();
    copy_lists_from(other);
    return *this;
  }

  // The node's list, or null when the node has none.
  const AdjacencyList* find(NodeId node) const {
    uint64_t pos = 0;
    if (dense_position(node, pos)) {
      const uint32_t ref = refs_.get(pos);
      if (ref == 0) return nullptr;
      return &shards_[shard_of(node)].lists[ref - 1];
    }
    const Shard& s = shards_[shard_of(node)];
    auto it = s.others.find(node);
    if (it == s.others.end()) return nullptr;
    return &s.lists[it->second];
  }

  // The put rule of Versioned for the (node, edge) entry; a missing entry is
  // created. Puts into different shards may run at the same time.
  PutOutcome put(NodeId node, EdgeId edge, const std::optional<AdjacencyEntry>& entry,
                 EngineSeq seq) {
    Shard& s = shards_[shard_of(node)];
    const auto [list, fresh] = list_for_put(s, node);
    if (fresh) {
      list->first = item_for(edge, entry, seq);
      return PutOutcome::NewKey;
    }
    if (list->last_id() < edge) {
      append(s, *list, item_for(edge, entry, seq));
      return PutOutcome::NewKey;
    }
    AdjacencyRun run = AdjacencyRun::first_of(*list);
    const uint32_t at = run.seek(edge);
    if (run.items[at].edge_id == edge) {
      AdjacencyItem* it = &run.items[at];
      const PutOutcome outcome =
          bases_.seq_of(*it) == seq ? PutOutcome::SameSequence : PutOutcome::NewSequence;
      std::optional<uint64_t> near;
      if (outcome == PutOutcome::SameSequence && entry && !it->rewritten()) {
        near = bases_.stamp_for(*entry, seq);
      }
      if (near) {
        it->set(*entry, *near);  // no older value to keep
      } else {
        it->mark_rewritten(seq);
      }
      return outcome;
    }
    auto [it, inserted] = s.late.try_emplace(std::pair{node, edge}, seq);
    if (inserted) return PutOutcome::NewKey;
    const PutOutcome outcome =
        it->second == seq ? PutOutcome::SameSequence : PutOutcome::NewSequence;
    it->second = seq;
    return outcome;
  }

  // Starts fetching what finds the node's head: its reference, or its
  // place in the hash map.
  void prefetch_head(NodeId node) const {
    uint64_t pos = 0;
    if (dense_position(node, pos)) {
      refs_.prefetch(pos, true);
      return;
    }
    shards_[shard_of(node)].others.prefetch(node);
  }
  // Starts fetching the node's list itself, with its first entry, to be
  // written. Reads the reference, so it runs some puts after prefetch_head.
  void prefetch_head_entry(NodeId node) const {
    uint64_t pos = 0;
    if (!dense_position(node, pos)) return;
    if (const uint32_t ref = refs_.get(pos); ref != 0) {
      const AdjacencyList* list = &shards_[shard_of(node)].lists[ref - 1];
      __builtin_prefetch(list, 1);
      __builtin_prefetch(reinterpret_cast<const char*>(list + 1) - 1, 1);
    }
  }
  // Starts fetching where the node's next entry lands. Reads the head, so
  // it runs some puts after prefetch_head.
  void prefetch_tail(NodeId node) const {
    const AdjacencyList* list = find(node);
    if (list == nullptr || list->tail == nullptr) return;
    const AdjacencyChunk* tail = list->tail;
    __builtin_prefetch(tail, 1);
    if (tail->size < tail->capacity) __builtin_prefetch(&tail->items()[tail->size], 1);
  }
  // The two halves of prefetch_tail for a loop that can look further ahead:
  // the tail chunk's header (reads only the head), and some puts later the
  // entry's place (reads the header's size, fetched by then).
  void prefetch_tail_chunk(NodeId node) const {
    const AdjacencyList* list = find(node);
    if (list != nullptr && list->tail != nullptr) __builtin_prefetch(list->tail, 1);
  }
  void prefetch_tail_entry(NodeId node) const {
    const AdjacencyList* list = find(node);
    if (list == nullptr || list->tail == nullptr) return;
    const AdjacencyChunk* tail = list->tail;
    if (tail->size < tail->capacity) __builtin_prefetch(&tail->items()[tail->size], 1);
  }

  // Number of nodes with a list.
  size_t size() const {
    size_t n = 0;
    for (const Shard& s : shards_) n += s.list_count;
    return n;
  }

  // Calls fn(node) for every node with a list, in no particular order.
  template <typename Fn>
  void for_each_list(Fn&& fn) const {
    const uint64_t base = base_.load(std::memory_order_acquire);
    if (base != kNoBase) {
      for (size_t b = 0; b < kDirectory; ++b) {
        const uint32_t* refs = refs_.page(b);
        if (refs == nullptr) continue;
        for (size_t i = 0; i < kBlockHeads; ++i) {
          if (refs[i] != 0) fn(NodeId{base + b * kBlockHeads + i});
        }
      }
    }
    for (const Shard& s : shards_) {
      for (const auto& [node, at] : s.others) fn(node);
    }
  }

  // For walks in id order: the dense span's reference pages, as a range of
  // block numbers [0, dense_blocks()) whose nodes ascend with the block,
  // and the nodes with a list outside the span, ascending; those below
  // the span come before every dense node, the others after.
  static constexpr size_t dense_blocks() { return kDirectory; }
  // Calls fn(node, list) for every node with a list in blocks [first,
  // last) of the dense span, ascending by id, with the lists some nodes
  // ahead already being fetched.
  template <typename Fn>
  void for_each_dense_list(size_t first, size_t last, Fn&& fn) const {
    const uint64_t base = base_.load(std::memory_order_acquire);
    if (base == kNoBase) return;
    constexpr size_t kAhead = 12;
    for (size_t b = first; b < last; ++b) {
      const uint32_t* refs = refs_.page(b);
      if (refs == nullptr) continue;
      const NodeId page_base{base + b * kBlockHeads};
      auto list_at = [&](size_t i) -> const AdjacencyList& {
        return shards_[shard_of(page_base + i)].lists[refs[i] - 1];
      };
      auto prefetch = [&](size_t i) {
        if (refs[i] == 0) return;
        const AdjacencyList* list = &list_at(i);
        __builtin_prefetch(list);
        __builtin_prefetch(reinterpret_cast<const char*>(list + 1) - 1);
      };
      for (size_t i = 0; i < std::min(kAhead, kBlockHeads); ++i) prefetch(i);
      for (size_t i = 0; i < kBlockHeads; ++i) {
        if (i + kAhead < kBlockHeads) prefetch(i + kAhead);
        if (refs[i] != 0) fn(page_base + i, list_at(i));
      }
    }
  }
  // The bytes of the reference pages and of every shard's arena, lists,
  // other ids' map and late ids. Not while puts run.
  struct OwnedBytes {
    uint64_t lists = 0;   // the lists with their first entries, the other ids' maps
    uint64_t chunks = 0;  // the arenas' later chunks, the late ids
    uint64_t refs = 0;    // the dense span's reference pages
  };
  OwnedBytes owned_parts() const {
    OwnedBytes parts{0, 0, refs_.owned_bytes()};
    for (const Shard& s : shards_) {
      parts.lists += s.lists.owned_bytes() + flat_hash_map_bytes(s.others);
      parts.chunks += s.arena.owned_bytes() + btree_map_bytes(s.late);
    }
    return parts;
  }
  uint64_t owned_bytes() const {
    const OwnedBytes parts = owned_parts();
    return parts.lists + parts.chunks + parts.refs;
  }

  // The nodes with a list outside the dense span, ascending.
  std::vector<NodeId> sparse_lists() const {
    std::vector<NodeId> nodes;
    for (const Shard& s : shards_) {
      for (const auto& [node, at] : s.others) nodes.push_back(node);
    }
    std::sort(nodes.begin(), nodes.end());
    return nodes;
  }
  // True when `node` lies below the dense span (every node does while
  // there is none).
  bool below_dense_span(NodeId node) const {
    const uint64_t base = base_.load(std::memory_order_acquire);
    return base == kNoBase || node < base;
  }

  // Calls fn(ref) for every edge of `list`, the node's, ascending by id:
  // for_each without finding the list.
  template <typename Fn>
  void for_each_of_list(NodeId node, const AdjacencyList& list, Fn&& fn) const {
    const Shard& s = shards_[shard_of(node)];
    if (s.late.empty()) {
      for (AdjacencyRun run = AdjacencyRun::first_of(list); run; run.advance()) {
        for (uint32_t i = 0; i < run.size; ++i) fn(ref_of(run.items[i]));
      }
      return;
    }
    for_each(node, std::forward<Fn>(fn));
  }

  // Calls fn(ref) for the node's edges above `after` (all without it),
  // ascending by id, until fn returns true; returns the id it stopped at.
  template <typename Fn>
  std::optional<EdgeId> walk(NodeId node, std::optional<EdgeId> after, Fn&& fn) const {
    const AdjacencyList* list = find(node);
    if (list == nullptr) return std::nullopt;
    if (after && *after == std::numeric_limits<EdgeId>::max()) return std::nullopt;
    const EdgeId from = after ? *after + 1 : 0;
    const Shard& s = shards_[shard_of(node)];
    auto late = s.late.lower_bound(std::pair{node, from});
    AdjacencyRun run = AdjacencyRun::first_of(*list);
    uint32_t i = run.seek(from);
    for (;;) {
      const bool has_late = late != s.late.end() && late->first.first == node;
      if (!run && !has_late) return std::nullopt;
      AdjacencyRef ref;
      if (run && (!has_late || run.items[i].edge_id < late->first.second)) {
        ref = ref_of(run.items[i]);
        if (++i == run.size) {
          run.advance();
          i = 0;
        }
      } else {
        ref = AdjacencyRef{late->first.second, late->second, nullptr};
        ++late;
      }
      if (fn(ref)) return ref.edge_id;
    }
  }

  // Calls fn(ref) for every edge of the node, ascending by id.
  template <typename Fn>
  void for_each(NodeId node, Fn&& fn) const {
    walk(node, std::nullopt, [&](const AdjacencyRef& ref) {
      fn(ref);
      return false;
    });
  }

  // Number of edge ids ever put into the node's list.
  uint64_t count(NodeId node) const {
    const AdjacencyList* list = find(node);
    if (list == nullptr) return 0;
    uint64_t n = 1;
    for (const AdjacencyChunk* c = list->more; c != nullptr; c = c->next) n += c->size;
    const Shard& s = shards_[shard_of(node)];
    for (auto it = s.late.lower_bound(std::pair{node, EdgeId{0}});
         it != s.late.end() && it->first.first == node; ++it) {
      ++n;
    }
    return n;
  }

 private:
  static constexpr unsigned kRunBits = 3;
  // Ids per page of references (2 KiB).
  static constexpr size_t kBlockHeads = 512;
  // Ids of the dense span (4M): at most this many pages.
  static constexpr size_t kDirectory = 8192;
  static constexpr uint64_t kDenseSpan = uint64_t{kBlockHeads} * kDirectory;
  static constexpr uint64_t kNoBase = std::numeric_limits<uint64_t>::max();
  static constexpr uint32_t kLargestChunk = uint32_t{1} << 16;
  // The shards' arenas start small: most memtables hold few edges.
  static constexpr size_t kFirstArenaChunk = size_t{16} << 10;

  struct alignas(128) Shard {
    ByteArena arena{kFirstArenaChunk};
    // The shard's lists, in the order of their first put: at their
    // positions plus one in refs_ for the dense span, at their positions in
    // `others` for the other ids. The lists' later chunks come from the
    // arena.
    StableArray<AdjacencyList> lists;
    absl::flat_hash_map<NodeId, uint32_t, IdHash> others;
    // (node, edge) -> sequence of the newest put.
    absl::btree_map<std::pair<NodeId, EdgeId>, EngineSeq> late;
    size_t list_count = 0;

    void reset() {
      arena = ByteArena(kFirstArenaChunk);
      lists = StableArray<AdjacencyList>();
      others.clear();
      late.clear();
      list_count = 0;
    }
  };

  // The node's place in the dense span, or false when it falls outside.
  bool dense_position(NodeId node, uint64_t& pos) const {
    const uint64_t base = base_.load(std::memory_order_acquire);
    if (base == kNoBase || node < base || node - base >= kDenseSpan) return false;
    pos = node - base;
    return true;
  }

  // The span is centred on the first node put, so that it holds the
  // sequential ids around it on both sides: the first edge of a memtable
  // may join any two nodes of the graph.
  static uint64_t dense_base_for(NodeId first) {
    const uint64_t block_start = first - first % kBlockHeads;
    return block_start > kDenseSpan / 2 ? block_start - kDenseSpan / 2 : 0;
  }

  // The node's list, and true when it is made here: the caller then puts
  // its first entry.
  std::pair<AdjacencyList*, bool> list_for_put(Shard& s, NodeId node) {
    if (base_.load(std::memory_order_acquire) == kNoBase) {
      uint64_t expected = kNoBase;
      base_.compare_exchange_strong(expected, dense_base_for(node), std::memory_order_acq_rel);
    }
    uint64_t pos = 0;
    uint32_t* ref = nullptr;
    if (dense_position(node, pos)) {
      ref = &refs_.slot(pos);
      if (*ref != 0) return {&s.lists[*ref - 1], false};
    } else if (auto it = s.others.find(node); it != s.others.end()) {
      return {&s.lists[it->second], false};
    }
    // A list takes more than 32 bytes, so no memtable holds 2^32 of them.
    const uint32_t at = s.lists.push(AdjacencyList{});
    ++s.list_count;
    if (ref != nullptr) {
      *ref = at + 1;
    } else {
      s.others.emplace(node, at);
    }
    return {&s.lists[at], true};
  }

  // The item of a fresh (node, edge) entry.
  AdjacencyItem item_for(EdgeId edge, const std::optional<AdjacencyEntry>& entry, EngineSeq seq) {
    AdjacencyItem item;
    std::optional<uint64_t> near;
    if (entry) near = bases_.stamp_for(*entry, seq);
    if (near) {
      item.set(*entry, *near);
    } else {
      item.mark_rewritten(seq);
    }
    item.edge_id = edge;
    return item;
  }

  AdjacencyRef ref_of(const AdjacencyItem& item) const {
    if (item.rewritten()) return AdjacencyRef{item.edge_id, item.stamp, nullptr, 0};
    return AdjacencyRef{item.edge_id, bases_.seq_of(item), &item, bases_.valid_from_of(item)};
  }

  // A later chunk at the list's end: one entry after the first, then twice
  // the one before.
  AdjacencyChunk* new_chunk(Shard& s, AdjacencyList& list) {
    const uint32_t capacity =
        list.tail == nullptr ? 1 : std::min(kLargestChunk, list.tail->capacity * 2);
    const size_t bytes = AdjacencyChunk::bytes_for(capacity);
    void* mem = s.arena.allocate(bytes);
    auto* c = new (mem) AdjacencyChunk{};
    c->capacity = capacity;
    (list.tail == nullptr ? list.more : list.tail->next) = c;
    list.tail = c;
    return c;
  }

  // Puts `item` after the last entry of the list.
  void append(Shard& s, AdjacencyList& list, const AdjacencyItem& item) {
    AdjacencyChunk* c = list.tail;
    if (c == nullptr || c->size == c->capacity) c = new_chunk(s, list);
    new (&c->items()[c->size]) AdjacencyItem(item);
    ++c->size;
  }

  // Copies every list of `other` into this empty map.
  void copy_lists_from(const AdjacencyMap& other) {
    bases_ = other.bases_;
    other.for_each_list([&](NodeId node) {
      Shard& s = shards_[shard_of(node)];
      const AdjacencyList& from = *other.find(node);
      AdjacencyList& list = *list_for_put(s, node).first;
      list.first = from.first;
      for (const AdjacencyChunk* c = from.more; c != nullptr; c = c->next) {
        for (uint32_t i = 0; i < c->size; ++i) append(s, list, c->items()[i]);
      }
    });
    for (size_t i = 0; i < kShards; ++i) shards_[i].late = other.shards_[i].late;
  }

  std::atomic<uint64_t> base_{kNoBase};
  AdjacencyBases bases_;
  PagedRefs<kBlockHeads, kDirectory> refs_;
  std::array<Shard, kShards> shards_;
};

}  // namespace velstrand
