// EdgeTripleIndex: the memtable's (from, to, label) -> edge index. Only
// src/memtable/ includes this header.
//
// Each shard is a flat open-addressing table of one cache line per slot: the
// triple's 64-bit hash (keyed per shard) and the versioned holder, with no
// copy of the triple. A slot's triple is that of its key, the holder of its
// newest put with an edge and that put's sequence: the key edge's version
// written at that sequence carries the triple, so a probe compares against
// the edge versions. A reader at a snapshot takes the holder visible then
// and checks that edge's version visible then, which a holder always
// matches.
//
// A slot's key stops naming its triple only when the key edge's version is
// overwritten at the key's own sequence; the index then hands the triple on
// or empties it at that sequence (the caller's release), which marks the
// slot dead: it keeps its history for readers, and a later put of the
// triple starts a slot of its own.
//
// The shards split the triples by their source as the out-lists are split
// (AdjacencyMap::shard_of), so that the stream putting one shard's out-lists
// of a long write also puts that shard's triples (put_fresh). Such a put
// cannot compare against the edge versions, which another stream is writing:
// when its hash meets a slot already there it is kept back, and
// finish_fresh does it once the streams are done.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "absl/hash/hash.h"
#include "memtable/edge_store.h"
#include "memtable/memtable_hash.h"
#include "memtable/node_adjacency.h"
#include "memtable/versioned.h"
#include "util/huge_pages.h"

namespace velstrand {

struct EdgeTriple {
  NodeId from_id = 0;
  NodeId to_id = 0;
  LabelId label_id = 0;
  bool operator==(const EdgeTriple&) const = default;
};

class EdgeTripleIndex {
 public:
  static size_t shard_of(const EdgeTriple& t) { return AdjacencyMap::shard_of(t.from_id); }

  // The triple's newest holder (nothing when it was never put here or the
  // newest put emptied it). The holder's newest version carries the triple.
  std::optional<EdgeId> newest_holder(const EdgeTriple& t, const EdgeSlots& edges) const {
    const Shard& s = shards_[shard_of(t)];
    const Slot* slot = s.find_keyed(t, s.hash(t), edges);
    if (slot == nullptr || !slot->has_holder()) return std::nullopt;
    return slot->holder;
  }

  // The live version, visible at the snapshot, of the triple's holder then;
  // null when there is none.
  std::optional<StoredEdge> holder_at(const EdgeTriple& t, const EdgeSlots& edges,
                                      EngineSeq snapshot) const {
    const Shard& s = shards_[shard_of(t)];
    if (s.slots.empty()) return std::nullopt;
    const uint64_t h = s.hash(t);
    for (size_t i = home_of(h) & s.mask();; i = (i + 1) & s.mask()) {
      const Slot& slot = s.slots[i];
      if (slot.state() == kEmpty) return std::nullopt;
      if (!slot.hash_is(h)) continue;
      std::optional<EdgeId> holder = slot.visible(snapshot);
      if (!holder) continue;
      std::optional<StoredEdge> r = live_edge_at(edges.find(*holder), *holder, snapshot);
      if (r && carries(*r, t)) return r;
    }
  }

  // The put rule of Versioned for the triple's entry; a missing entry is
  // created. `edges` holds every version put before this one.
  PutOutcome put(const EdgeTriple& t, std::optional<EdgeId> holder, EngineSeq seq,
                 const EdgeSlots& edges) {
    Shard& s = shards_[shard_of(t)];
    const uint64_t h = s.hash(t);
    return put_at(s, s.find_keyed(t, h, edges), h, t, holder, seq, edges);
  }

  // The put of `edge` whose newest version already carries the triple:
  // nothing when another edge has taken the triple since (it keeps it),
  // else put(t, edge, seq, edges). One probe serves both.
  std::optional<PutOutcome> put_unless_taken(const EdgeTriple& t, EdgeId edge, EngineSeq seq,
                                             const EdgeSlots& edges) {
    Shard& s = shards_[shard_of(t)];
    const uint64_t h = s.hash(t);
    Slot* slot = s.find_keyed(t, h, edges);
    if (slot != nullptr && slot->has_holder() && slot->holder != edge) return std::nullopt;
    return put_at(s, slot, h, t, edge, seq, edges);
  }

 private:
  struct Shard;
  struct Slot;

  // put() at the triple's slot (null when it has none).
  PutOutcome put_at(Shard& s, Slot* slot, uint64_t h, const EdgeTriple& t,
                    std::optional<EdgeId> holder, EngineSeq seq, const EdgeSlots& edges) {
    if (slot == nullptr) {
      if (!holder) return PutOutcome::NewKey;  // no holder to key the entry by
      s.insert(h, *holder, seq);
      return PutOutcome::NewKey;
    }
    auto [key_edge, key_seq] = slot->key();
    const PutOutcome outcome = slot->put(holder, seq);
    if (holder) {
      // Keyed by the holder's newest version when it carries the triple
      // (a holder handed the triple), else by the version this write
      // stores at `seq`.
      const EdgeVersions* versions = edges.find(*holder);
      const EdgeVersionRef r = versions == nullptr ? EdgeVersionRef() : versions->newest();
      key_edge = *holder;
      key_seq = r.live() && carries(r.packed(), t) ? versions->seq : seq;
    } else if (key_seq == seq) {
      // The key edge's version at this sequence is being overwritten.
      slot->set_state(kDead);
    }
    slot->set_key(key_edge, key_seq);
    return outcome;
  }

 public:
  // A put of a fresh edge into shard `shard` by one stream of a long write:
  // true when it charges an entry now; false when it was kept back for
  // finish_fresh.
  bool put_fresh(size_t shard, const EdgeTriple& t, EdgeId edge, EngineSeq seq) {
    Shard& s = shards_[shard];
    const uint64_t h = s.hash(t);
    if (s.has_hash(h)) {
      s.kept_back.push_back(KeptBack{t, edge, seq});
      return false;
    }
    s.insert(h, edge, seq);
    return true;
  }

  // The puts kept back by put_fresh, in their order within each shard;
  // returns how many charge an entry.
  size_t finish_fresh(const EdgeSlots& edges) {
    size_t charged = 0;
    for (Shard& s : shards_) {
      for (const KeptBack& k : s.kept_back) {
        if (put(k.triple, k.edge, k.seq, edges) != PutOutcome::SameSequence) ++charged;
      }
      s.kept_back.clear();
    }
    return charged;
  }

  // The probe's first two lines: at the loads the table grows at, a probe
  // that finds no slot of its hash (every fresh triple) reads past the
  // first line about as often as not.
  void prefetch(const EdgeTriple& t) const {
    const Shard& s = shards_[shard_of(t)];
    if (s.slots.empty()) return;
    const size_t home = home_of(s.hash(t)) & s.mask();
    const size_t next_line = (home + (64 + sizeof(Slot) - 1) / sizeof(Slot)) & s.mask();
    __builtin_prefetch(&s.slots[home], 1);
    __builtin_prefetch(&s.slots[next_line], 1);
  }

  // The bytes of every shard's table (a rewritten slot's history aside).
  uint64_t owned_bytes() const {
    uint64_t bytes = 0;
    for (const Shard& s : shards_) {
      bytes += s.slots.capacity() * sizeof(Slot) + s.kept_back.capacity() * sizeof(KeptBack);
    }
    return bytes;
  }

 private:
  enum : uint8_t { kEmpty = 0, kLive = 1, kDead = 2 };

  // What a slot needs once it is put a second time, or keyed apart from its
  // newest holder: then the slot keeps its newest put's sequence here.
  struct SlotExtra {
    EngineSeq seq = 0;  // of the newest put
    EdgeId key_edge = 0;
    EngineSeq key_seq = 0;
    // Superseded (holder, seq) pairs, oldest first.
    std::vector<std::pair<std::optional<EdgeId>, EngineSeq>> history;
  };

  // A table of a few hundred thousand triples spends most of its bytes on
  // slots it grew into and has yet to fill, so a slot holds no more than a
  // triple put once needs: the newest put's sequence shares its word with
  // the extra a second put makes.
  struct Slot {
    // The triple's hash above kFlagBits; below, the state, whether the
    // newest put had a holder and whether `seq_or_extra` is the extra.
    uint64_t word = 0;
    EdgeId holder = 0;
    uint64_t seq_or_extra = 0;

    Slot() = default;
    Slot(Slot&& o) noexcept
        : word(std::exchange(o.word, 0)), holder(o.holder), seq_or_extra(o.seq_or_extra) {}
    Slot& operator=(Slot&& o) noexcept {
      if (this != &o) {
        drop_extra();
        word = std::exchange(o.word, 0);
        holder = o.holder;
        seq_or_extra = o.seq_or_extra;
      }
      return *this;
    }
    Slot(const Slot& o) : word(o.word), holder(o.holder), seq_or_extra(o.seq_or_extra) {
      if (o.extra() != nullptr) seq_or_extra = reinterpret_cast<uint64_t>(new SlotExtra(*o.extra()));
    }
    Slot& operator=(const Slot& o) {
      if (this != &o) *this = Slot(o);
      return *this;
    }
    ~Slot() { drop_extra(); }

    uint8_t state() const { return static_cast<uint8_t>(word & kStateMask); }
    void set_state(uint8_t state) { word = (word & ~kStateMask) | state; }
    bool has_holder() const { return (word & kHolderBit) != 0; }
    bool hash_is(uint64_t h) const { return (word >> kFlagBits) == (h >> kFlagBits); }
    void set(uint64_t h, uint8_t state, bool with_holder) {
      drop_extra();
      word = (h & ~((uint64_t{1} << kFlagBits) - 1)) | state | (with_holder ? kHolderBit : 0);
    }

    SlotExtra* extra() const {
      return (word & kExtraBit) != 0 ? reinterpret_cast<SlotExtra*>(seq_or_extra) : nullptr;
    }
    EngineSeq seq() const { return extra() != nullptr ? extra()->seq : seq_or_extra; }
    void set_seq(EngineSeq s) {
      if (SlotExtra* x = extra()) {
        x->seq = s;
      } else {
        seq_or_extra = s;
      }
    }
    // The extra, made from the slot's newest put when there is none.
    SlotExtra& make_extra() {
      if (SlotExtra* x = extra()) return *x;
      auto* x = new SlotExtra{seq_or_extra, holder, seq_or_extra, {}};
      seq_or_extra = reinterpret_cast<uint64_t>(x);
      word |= kExtraBit;
      return *x;
    }
    void drop_extra() {
      delete extra();
      word &= ~kExtraBit;
    }

    std::pair<EdgeId, EngineSeq> key() const {
      if (const SlotExtra* x = extra()) return {x->key_edge, x->key_seq};
      return {holder, seq_or_extra};
    }
    void set_key(EdgeId edge, EngineSeq at) {
      if (extra() == nullptr && has_holder() && holder == edge && seq_or_extra == at) return;
      SlotExtra& x = make_extra();
      x.key_edge = edge;
      x.key_seq = at;
    }
    PutOutcome put(std::optional<EdgeId> h, EngineSeq s) {
      const EngineSeq newest = seq();
      PutOutcome outcome = PutOutcome::SameSequence;
      SlotExtra& x = make_extra();
      if (s != newest) {
        x.history.emplace_back(has_holder() ? std::optional<EdgeId>(holder) : std::nullopt, newest);
        outcome = PutOutcome::NewSequence;
      }
      word = h ? word | kHolderBit : word & ~kHolderBit;
      holder = h.value_or(0);
      x.seq = s;
      return outcome;
    }
    // The holder visible at the snapshot (nothing when the slot did not
    // exist yet or was empty then).
    std::optional<EdgeId> visible(EngineSeq snapshot) const {
      if (seq() <= snapshot) return has_holder() ? std::optional<EdgeId>(holder) : std::nullopt;
      if (const SlotExtra* x = extra()) {
        for (auto it = x->history.rbegin(); it != x->history.rend(); ++it) {
          if (it->second <= snapshot) return it->first;
        }
      }
      return std::nullopt;
    }
  };
  static_assert(sizeof(Slot) == 24);

  struct KeptBack {
    EdgeTriple triple;
    EdgeId edge = 0;
    EngineSeq seq = 0;
  };

  static constexpr unsigned kFlagBits = 4;
  static constexpr uint64_t kStateMask = 3;
  static constexpr uint64_t kHolderBit = 4;
  static constexpr uint64_t kExtraBit = 8;
  static size_t home_of(uint64_t hash) { return static_cast<size_t>(hash >> kFlagBits); }

  // `r` is a StoredEdge or a PackedEdge.
  template <typename Edge>
  static bool carries(const Edge& r, const EdgeTriple& t) {
    return r.from_id == t.from_id && r.to_id == t.to_id && r.label_id == t.label_id;
  }

  // The live version of `edge` written at exactly `seq`, or none.
  static EdgeVersionRef version_written_at(const EdgeSlots& edges, EdgeId edge, EngineSeq seq) {
    const EdgeVersions* versions = edges.find(edge);
    if (versions == nullptr) return {};
    EdgeVersionRef v = versions->written_at(seq);
    return v.live() ? v : EdgeVersionRef();
  }

  struct alignas(128) Shard {
    uint64_t hash_key = random_map_hash_key();
    // A power of two, or empty; on huge pages once large.
    std::vector<Slot, HugePageAllocator<Slot>> slots;
    size_t used = 0;
    std::vector<KeptBack> kept_back;

    uint64_t hash(const EdgeTriple& t) const {
      return absl::HashOf(hash_key, t.from_id, t.to_id, t.label_id);
    }
    size_t mask() const { return slots.size() - 1; }

    bool has_hash(uint64_t h) const {
      if (slots.empty()) return false;
      for (size_t i = home_of(h) & mask();; i = (i + 1) & mask()) {
        if (slots[i].state() == kEmpty) return false;
        if (slots[i].hash_is(h)) return true;
      }
    }

    const Slot* find_keyed(const EdgeTriple& t, uint64_t h, const EdgeSlots& edges) const {
      if (slots.empty()) return nullptr;
      for (size_t i = home_of(h) & mask();; i = (i + 1) & mask()) {
        const Slot& slot = slots[i];
        if (slot.state() == kEmpty) return nullptr;
        if (slot.state() != kLive || !slot.hash_is(h)) continue;
        auto [key_edge, key_seq] = slot.key();
        const EdgeVersionRef r = version_written_at(edges, key_edge, key_seq);
        if (r && carries(r.packed(), t)) return &slot;
      }
    }
    Slot* find_keyed(const EdgeTriple& t, uint64_t h, const EdgeSlots& edges) {
      return const_cast<Slot*>(std::as_const(*this).find_keyed(t, h, edges));
    }

    void insert(uint64_t h, EdgeId holder, EngineSeq seq) {
      // At most 3/4 full, so that probes stay short.
      if ((used + 1) * 4 > slots.size() * 3) grow();
      size_t i = home_of(h) & mask();
      while (slots[i].state() != kEmpty) i = (i + 1) & mask();
      Slot& slot = slots[i];
      slot.set(h, kLive, true);
      slot.holder = holder;
      slot.seq_or_extra = seq;
      ++used;
    }

    void grow() {
      std::vector<Slot, HugePageAllocator<Slot>> old = std::move(slots);
      slots = std::vector<Slot, HugePageAllocator<Slot>>(old.empty() ? 16 : old.size() * 2);
      // The moves land all over the new table, which is too large for the
      // caches once it matters: each slot's new home is fetched this many
      // slots before its move.
      constexpr size_t kAhead = 16;
      for (size_t j = 0; j < old.size(); ++j) {
        if (j + kAhead < old.size() && old[j + kAhead].state() != kEmpty) {
          __builtin_prefetch(&slots[home_of(old[j + kAhead].word) & mask()], 1);
        }
        Slot& slot = old[j];
        if (slot.state() == kEmpty) continue;
        size_t i = home_of(slot.word) & mask();
        while (slots[i].state() != kEmpty) i = (i + 1) & mask();
        slots[i] = std::move(slot);
      }
    }
  };

  std::array<Shard, AdjacencyMap::kShards> shards_;
};

}  // namespace velstrand
