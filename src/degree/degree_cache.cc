// The degree cache: per-node degree and edge-weight deltas kept beside each
// memtable generation, so that degree questions need not walk adjacency.
#include "degree/degree_cache.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/parallel.h"


namespace velstrand {

namespace {

// The edge was valid at the moment it was written.
bool is_counted(const EdgeDegreeState& s) {
  return s.valid_from <= s.updated_at && s.updated_at < s.valid_to;
}

// Open-ended validity that began no later than the edge's creation is the
// only shape whose degree is the same at every epoch.
bool is_time_bounded(const EdgeDegreeState& s) {
  return !(s.valid_to == std::numeric_limits<int64_t>::max() && s.valid_from <= s.created_at);
}

// Adds (sign +1) or takes back (sign -1) what one edge version contributes,
// through add(node, delta).
template <typename Add>
void add_edge_contribution(Add&& add, const EdgeDegreeState& s, int64_t sign) {
  const double w = static_cast<double>(s.weight) * static_cast<double>(sign);
  if (is_counted(s)) {
    if (s.from_id == s.to_id) {
      add(s.from_id, NodeDegreeDelta{sign, sign, w, w, sign, w, 0});
    } else {
      add(s.from_id, NodeDegreeDelta{.out_edges = sign, .out_weight = w});
      add(s.to_id, NodeDegreeDelta{.in_edges = sign, .in_weight = w});
    }
  }
  if (is_time_bounded(s)) {
    add(s.from_id, NodeDegreeDelta{.walk_only_edges = sign});
    if (s.to_id != s.from_id) add(s.to_id, NodeDegreeDelta{.walk_only_edges = sign});
  }
}

// The effect of one op through add(node, delta); see apply_edge_degree_delta.
template <typename Add>
void add_op_effect(Add&& add, const WalOp& op, const std::optional<EdgeDegreeState>& previous) {
  if (std::holds_alternative<WalDeleteEdge>(op)) {
    if (previous) add_edge_contribution(add, *previous, -1);
    return;
  }
  if (const auto* edge = std::get_if<EdgeRecord>(&op)) {
    if (previous) add_edge_contribution(add, *previous, -1);
    add_edge_contribution(add, edge_degree_state(*edge), 1);
  }
}

// Calls add(node, delta) for every entry of `batch`, having started to fetch
// each node's slot (prefetch(node)) this many entries before: the batch's
// nodes are spread over the whole table.
template <typename Batch, typename Prefetch, typename Add>
void add_prefetching(const Batch& batch, Prefetch&& prefetch, Add&& add) {
  constexpr int kAhead = 16;
  auto ahead = batch.begin();
  for (int i = 0; i < kAhead && ahead != batch.end(); ++i, ++ahead) prefetch(ahead->first);
  for (const auto& [node, d] : batch) {
    if (ahead != batch.end()) {
      prefetch(ahead->first);
      ++ahead;
    }
    add(node, d);
  }
}

}  // namespace

// Superseded sums stay for readers of older snapshots, as in every memtable
// map; the table lives as long as its memtable generation. The nodes are
// split into shards (DegreeCache::shard_of), so that a large write adds to
// each shard in a task of its own. Within a shard a node's newest sum sits in
// its counter, the ones it superseded in one list shared by the shard's
// nodes, each linked to the one before it: a write that touches a node again
// appends to that list instead of growing a list of the node's own.
//
// The engine hands out node ids in order, so the counters of the ids of a
// fixed span around the first one added sit in blocks found by arithmetic
// (each block allocated when its first node arrives): a write fetches a
// counter's place without hashing, and the fetch it starts ahead is the
// counter itself. Shards take runs of eight ids in turn, so that a shard's
// blocks hold its own nodes only. Other ids go to a hash map of the shard.
struct DegreeCache::Table {
  static constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  struct Version {
    NodeDegreeDelta value;
    // kNone while the counter holds no sum yet.
    EngineSeq seq = kNone;
    // The place in `superseded` of the sum this one replaced, or kNone.
    uint64_t older = kNone;
  };

  // Append-only storage in chunks that never move, for a shard's counter
  // blocks and its superseded sums. A write adds a superseded sum for about
  // every node it touches, so that list reaches tens of megabytes: a
  // growing array would copy all of it at each doubling and take page
  // faults on twice its size. The chunks double from a few items up to
  // 2 MiB. They do not come from util/huge_pages.h: a generation's chunks,
  // hundreds of megabytes at ten million edges, would compete with the
  // memtables' arrays for its budget of kept arrays, and with them there
  // degree reads from the memtables after a ten-million-edge ingest
  // measured less than half as fast. A place is the chunk's number in the
  // high half and the item's position in it in the low.
  template <typename T>
  class Chunks {
   public:
    Chunks() = default;
    Chunks(const Chunks&) = delete;
    Chunks& operator=(const Chunks&) = delete;
    ~Chunks() {
      for (const Chunk& c : chunks_) ::operator delete(c.items);
    }

    T& at(uint64_t place) { return chunks_[place >> 32].items[place & 0xffffffffu]; }
    const T& at(uint64_t place) const { return chunks_[place >> 32].items[place & 0xffffffffu]; }

    // Appends a copy of `item`, or a value-initialised item, and returns
    // its place.
    uint64_t push(const T& item) { return place_new(item); }
    uint64_t push() { return place_new(); }

    uint64_t owned_bytes() const { return owned_ + chunks_.capacity() * sizeof(Chunk); }

   private:
    static constexpr size_t kHugeBytes = size_t{2} << 20;
    static constexpr size_t kFirst = sizeof(T) >= 4096 ? 1 : 4096 / sizeof(T);
    static constexpr size_t kHuge = std::max<size_t>(1, kHugeBytes / sizeof(T));
    // A chunk of kHuge items takes 2 MiB, which its items may not fill.
    static size_t bytes_of(size_t capacity) {
      return capacity == kHuge ? std::max(kHugeBytes, sizeof(T)) : capacity * sizeof(T);
    }
    struct Chunk {
      T* items = nullptr;
      size_t capacity = 0;
      size_t used = 0;
    };
    template <typename... Args>
    uint64_t place_new(const Args&... args) {
      static_assert(std::is_trivially_destructible_v<T>);
      if (chunks_.empty() || chunks_.back().used == chunks_.back().capacity) {
        const size_t capacity = chunks_.empty() ? kFirst : std::min(kHuge, 2 * chunks_.back().capacity);
        chunks_.push_back(
            Chunk{static_cast<T*>(::operator new(bytes_of(capacity))), capacity, 0});
        owned_ += bytes_of(capacity);
      }
      Chunk& c = chunks_.back();
      new (&c.items[c.used]) T(args...);
      return (uint64_t{chunks_.size() - 1} << 32) | c.used++;
    }
    std::vector<Chunk> chunks_;
    uint64_t owned_ = 0;
  };

  static constexpr uint64_t kNoBase = std::numeric_limits<uint64_t>::max();
  // Ids of the dense span, and how many a shard's block holds.
  static constexpr uint64_t kDenseSpan = uint64_t{1} << 24;
  static constexpr size_t kBlockCounters = 512;

  // A dense counter in its short form: the edge counts alone, for the
  // common sums whose weights equal their counts (unweighted edges) with no
  // self-loop and no walk-only edge. 24 bytes a node instead of a
  // Version's 72: over a million nodes an edge-only generation's counters
  // would otherwise take most of its flush threshold after its first few
  // writes. Any other sum moves the counter to its long form, a Version in
  // the shard's `wide` list, marked by kWide in `out` and found at `older`.
  static constexpr int32_t kWide = std::numeric_limits<int32_t>::min();
  struct Counter {
    // kNone while the counter holds no sum yet; in the long form the
    // Version's sequence.
    EngineSeq seq = kNone;
    int32_t out = 0;
    int32_t in = 0;
    // The place in `superseded` of the sum this one replaced, or kNone; in
    // the long form the place of its Version in `wide`.
    uint64_t older = kNone;
  };
  static_assert(sizeof(Counter) == 24);

  static bool bits_equal(double a, double b) {
    return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b);
  }
  // Whether `d` has the short form's shape, its counts within `int32_t`
  // (kWide left out).
  static bool is_short(const NodeDegreeDelta& d) {
    auto fits = [](int64_t v) { return v > kWide && v <= std::numeric_limits<int32_t>::max(); };
    return fits(d.out_edges) && fits(d.in_edges) && d.self_loops == 0 && d.walk_only_edges == 0 &&
           bits_equal(d.self_loop_weight, 0.0) &&
           bits_equal(d.out_weight, static_cast<double>(d.out_edges)) &&
           bits_equal(d.in_weight, static_cast<double>(d.in_edges));
  }
  static NodeDegreeDelta widen(int32_t out, int32_t in) {
    return NodeDegreeDelta{.out_edges = out,
                           .in_edges = in,
                           .out_weight = static_cast<double>(out),
                           .in_weight = static_cast<double>(in)};
  }

  // The sum as of `snapshot`: the newest version whose sequence is at most
  // it, or null when the node had none yet. Sequences shrink along the
  // links, so the first version that qualifies is the one.
  struct Shard {
    struct Block {
      Counter counters[kBlockCounters];
    };
    // By block number, null for a block not allocated yet.
    std::vector<Block*> blocks;
    Chunks<Block> block_store;
    absl::flat_hash_map<NodeId, Version, IdHash> others;
    Chunks<Version> superseded;
    // The long-form counters' newest sums.
    Chunks<Version> wide;
    size_t count = 0;

    uint64_t owned_bytes() const {
      return blocks.capacity() * sizeof(Block*) + block_store.owned_bytes() +
             flat_hash_map_bytes(others) + superseded.owned_bytes() + wide.owned_bytes();
    }

    std::optional<NodeDegreeDelta> visible(const Version& newest, EngineSeq snapshot) const {
      if (newest.seq <= snapshot) return newest.value;
      return visible_older(newest.older, snapshot);
    }
    std::optional<NodeDegreeDelta> visible_older(uint64_t at, EngineSeq snapshot) const {
      while (at != kNone) {
        const Version& v = superseded.at(at);
        if (v.seq <= snapshot) return v.value;
        at = v.older;
      }
      return std::nullopt;
    }
    std::optional<NodeDegreeDelta> visible(const Counter& c, EngineSeq snapshot) const {
      if (c.out == kWide) return visible(wide.at(c.older), snapshot);
      if (c.seq <= snapshot) return widen(c.out, c.in);
      return visible_older(c.older, snapshot);
    }
    // The counter's newest sum; it holds one.
    NodeDegreeDelta newest(const Counter& c) const {
      return c.out == kWide ? wide.at(c.older).value : widen(c.out, c.in);
    }

    // The node's dense counter at `local` (its place in the shard's span,
    // see Table::local_of), or null when it has none.
    const Counter* counter(uint64_t local) const {
      const size_t b = local / kBlockCounters;
      if (b >= blocks.size() || !blocks[b]) return nullptr;
      const Counter& c = blocks[b]->counters[local % kBlockCounters];
      return c.seq == kNone ? nullptr : &c;
    }

    // The node's sum as of `snapshot`, or nothing when none or all zero.
    std::optional<NodeDegreeDelta> find(uint64_t local, NodeId node, EngineSeq snapshot) const {
      std::optional<NodeDegreeDelta> d;
      if (local == kNone) {
        auto it = others.find(node);
        if (it != others.end()) d = visible(it->second, snapshot);
      } else if (const Counter* c = counter(local)) {
        d = visible(*c, snapshot);
      }
      if (d && d->is_zero()) d.reset();
      return d;
    }

    // Inlined by force: out of line, a function whose only effects are
    // prefetches counts as pure to the compiler, which then drops every
    // call of it.
    [[gnu::always_inline]] void prefetch(uint64_t local, NodeId node) const {
      if (local == kNone) {
        others.prefetch(node);
        return;
      }
      const size_t b = local / kBlockCounters;
      if (b < blocks.size() && blocks[b]) {
        // A counter may straddle two cache lines.
        const Counter* c = &blocks[b]->counters[local % kBlockCounters];
        __builtin_prefetch(c, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(c + 1) - 1, 1);
      }
    }

    // Adds `d` to a long-form sum under `seq`.
    void add_to(Version& v, const NodeDegreeDelta& d, EngineSeq seq) {
      if (v.seq != seq) {
        v.older = superseded.push(v);
        v.seq = seq;
      }
      v.value.add(d);
    }

    // Adds `d` to the node's newest sum under `seq`, at least the sequence
    // of every earlier add.
    void add(uint64_t local, NodeId node, const NodeDegreeDelta& d, EngineSeq seq) {
      if (local == kNone) {
        Version& v = others[node];
        if (v.seq == kNone) {
          v.value = d;
          v.seq = seq;
          ++count;
          return;
        }
        add_to(v, d, seq);
        return;
      }
      const size_t b = local / kBlockCounters;
      if (b >= blocks.size()) blocks.resize(b + 1);
      if (!blocks[b]) blocks[b] = &block_store.at(block_store.push());
      Counter& c = blocks[b]->counters[local % kBlockCounters];
      if (c.seq == kNone) {
        ++count;
        if (is_short(d)) {
          c = Counter{seq, static_cast<int32_t>(d.out_edges), static_cast<int32_t>(d.in_edges), kNone};
        } else {
          c = Counter{seq, kWide, 0, wide.push(Version{d, seq, kNone})};
        }
        return;
      }
      if (c.out == kWide) {
        Version& v = wide.at(c.older);
        add_to(v, d, seq);
        c.seq = v.seq;
        return;
      }
      if (c.seq != seq) {
        c.older = superseded.push(Version{widen(c.out, c.in), c.seq, c.older});
        c.seq = seq;
      }
      NodeDegreeDelta sum = widen(c.out, c.in);
      sum.add(d);
      if (is_short(sum)) {
        c.out = static_cast<int32_t>(sum.out_edges);
        c.in = static_cast<int32_t>(sum.in_edges);
      } else {
        c = Counter{seq, kWide, 0, wide.push(Version{sum, seq, c.older})};
      }
    }
  };

  // Guards every shard and the base. A leaf lock (ARCHITECTURE.md, lock
  // order): nothing is taken while it is held.
  mutable std::shared_mutex mu;
  // The first id of the dense span, a multiple of 64 (eight runs of eight:
  // one run per shard), or kNoBase before the first add.
  uint64_t base = kNoBase;
  std::array<Shard, kShards> shards;

  // Fixes the dense span at the first add, under the write hold: centred
  // on the add's first node, so that it holds the sequential ids on both
  // sides of it (the first edge of a generation may join any two nodes).
  void place_base(NodeId first) {
    if (base != kNoBase) return;
    const uint64_t run_start = first - first % (8 * kShards);
    base = run_start > kDenseSpan / 2 ? run_start - kDenseSpan / 2 : 0;
  }
  // The node's place in its shard's dense span (the shard's runs one after
  // the other), or kNone outside the span.
  uint64_t local_of(NodeId node) const {
    if (base == kNoBase || node < base || node - base >= kDenseSpan) return kNone;
    const uint64_t offset = node - base;
    return (offset >> (3 + kShardBits)) << 3 | (offset & 7);
  }
  NodeId node_at(size_t shard, uint64_t local) const {
    return base + ((local >> 3) << (3 + kShardBits)) + (uint64_t{shard} << 3) + (local & 7);
  }

  std::optional<NodeDegreeDelta> find(NodeId node, EngineSeq snapshot) const {
    return shards[shard_of(node)].find(local_of(node), node, snapshot);
  }
  void add(NodeId node, const NodeDegreeDelta& d, EngineSeq seq) {
    shards[shard_of(node)].add(local_of(node), node, d, seq);
  }
  [[gnu::always_inline]] void prefetch(NodeId node) const {
    shards[shard_of(node)].prefetch(local_of(node), node);
  }

  // Adds every (node, delta) of `batch` (all of shard `s`) under `seq`.
  template <typename Batch>
  void add_batch(size_t s, const Batch& batch, EngineSeq seq) {
    Shard& shard = shards[s];
    add_prefetching(
        batch, [&](NodeId node) { shard.prefetch(local_of(node), node); },
        [&](NodeId node, const NodeDegreeDelta& d) { shard.add(local_of(node), node, d, seq); });
  }
};

DegreeCache::DegreeCache() : table_(std::make_shared<Table>()) {}

uint64_t DegreeCache::owned_bytes() const {
  std::shared_lock lock(table_->mu);
  // The shards' first blocks and chunks, which the first few adds take,
  // are left out, as a memtable leaves out its first megabyte.
  constexpr uint64_t kAllowance = uint64_t{1} << 20;
  uint64_t bytes = sizeof(Table);
  for (const Table::Shard& s : table_->shards) bytes += s.owned_bytes();
  return bytes > kAllowance ? bytes - kAllowance : 0;
}

std::optional<NodeDegreeDelta> DegreeCache::find(NodeId node, EngineSeq snapshot) const {
  std::shared_lock lock(table_->mu);
  return table_->find(node, snapshot);
}

void DegreeCache::find_each(std::span<const NodeId> nodes, EngineSeq snapshot,
                            absl::FunctionRef<void(size_t, const NodeDegreeDelta&)> fn) const {
  std::shared_lock lock(table_->mu);
  if (std::ranges::all_of(table_->shards, [](const auto& s) { return s.count == 0; })) return;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::optional<NodeDegreeDelta> d = table_->find(nodes[i], snapshot);
    if (d) fn(i, *d);
  }
}

void DegreeCache::add(const DegreeDeltaMap& batch, EngineSeq seq) {
  if (batch.empty()) return;
  std::unique_lock lock(table_->mu);
  table_->place_base(batch.begin()->first);
  add_prefetching(
      batch, [&](NodeId node) { table_->prefetch(node); },
      [&](NodeId node, const NodeDegreeDelta& d) { table_->add(node, d, seq); });
}

void DegreeCache::add_in_shards(EngineSeq seq, size_t count,
                                absl::FunctionRef<void(size_t, DeltaSink)> effect) {
  // Ops a piece reads; each piece keeps its deltas apart by shard.
  constexpr size_t kPieceOps = 1024;
  using Deltas = std::vector<std::pair<NodeId, NodeDegreeDelta>>;
  const size_t pieces = (count + kPieceOps - 1) / kPieceOps;
  std::vector<std::array<Deltas, kShards>> sorted(pieces);
  par::for_each_index(0, pieces, [&](size_t p) {
    const size_t first = p * kPieceOps;
    const size_t last = std::min(count, first + kPieceOps);
    // An edge op changes at most two nodes, each at most twice.
    for (Deltas& d : sorted[p]) d.reserve(4 * (last - first) / kShards + 16);
    for (size_t i = first; i < last; ++i) {
      effect(i, [&](NodeId node, const NodeDegreeDelta& d) {
        if (!d.is_zero()) sorted[p][shard_of(node)].emplace_back(node, d);
      });
    }
  });
  std::unique_lock lock(table_->mu);
  for (const auto& piece : sorted) {
    for (const Deltas& d : piece) {
      if (!d.empty()) {
        table_->place_base(d.front().first);
        break;
      }
    }
  }
  // The tasks take no lock; isolated, this thread runs no other work while
  // it holds the table's.
  par::isolate([&] {
    par::for_each_index(0, kShards, [&](size_t s) {
      for (const auto& piece : sorted) table_->add_batch(s, piece[s], seq);
    });
  });
}

void DegreeCache::add_fresh_in_shards(EngineSeq seq, size_t count,
                                      absl::FunctionRef<EdgeDegreeState(size_t)> state_of) {
  // A shard's counters are fetched this many adds ahead: the upserts'
  // nodes are spread over the whole table.
  constexpr size_t kAhead = 16;
  std::unique_lock lock(table_->mu);
  Table& t = *table_;
  // The dense span is placed on the first node the write changes.
  for (size_t i = 0; i < count && t.base == Table::kNoBase; ++i) {
    add_edge_contribution(
        [&](NodeId node, const NodeDegreeDelta& d) {
          if (!d.is_zero()) t.place_base(node);
        },
        state_of(i), 1);
  }
  // The tasks take no lock; isolated, this thread runs no other work while
  // it holds the table's.
  par::isolate([&] {
    par::for_each_index(0, kShards, [&](size_t s) {
      Table::Shard& shard = t.shards[s];
      // The shard's next adds, in order, their counters being fetched.
      std::array<DegreeDeltaEntry, kAhead> ring;
      size_t first = 0;
      size_t queued = 0;
      auto add_first = [&] {
        const DegreeDeltaEntry& p = ring[first];
        shard.add(t.local_of(p.node_id), p.node_id, p.delta, seq);
        first = (first + 1) % kAhead;
        --queued;
      };
      auto take = [&](NodeId node, const NodeDegreeDelta& d) {
        if (shard_of(node) != s || d.is_zero()) return;
        if (queued == kAhead) add_first();
        shard.prefetch(t.local_of(node), node);
        ring[(first + queued) % kAhead] = DegreeDeltaEntry{node, d};
        ++queued;
      };
      for (size_t i = 0; i < count; ++i) add_edge_contribution(take, state_of(i), 1);
      while (queued > 0) add_first();
    });
  });
}

std::vector<DegreeDeltaEntry> DegreeCache::newest_ascending() const {
  std::shared_lock lock(table_->mu);
  const Table& t = *table_;
  using Entries = std::vector<DegreeDeltaEntry>;
  // The ids outside the dense span, sorted: those below it come first.
  Entries others;
  for (const Table::Shard& shard : t.shards) {
    for (const auto& [node, v] : shard.others) {
      if (!v.value.is_zero()) others.push_back({node, v.value});
    }
  }
  std::sort(others.begin(), others.end(),
            [](const DegreeDeltaEntry& a, const DegreeDeltaEntry& b) { return a.node_id < b.node_id; });
  const auto below_end = std::partition_point(others.begin(), others.end(), [&](const DegreeDeltaEntry& e) {
    return t.base == Table::kNoBase || e.node_id < t.base;
  });
  // The dense span in id order: block b of every shard covers the same
  // 8 * kBlockCounters ids, run by run of eight ids, one shard after the
  // other. Parts of a few blocks each run in parallel.
  size_t blocks = 0;
  for (const Table::Shard& shard : t.shards) blocks = std::max(blocks, shard.blocks.size());
  constexpr size_t kBlocksPerPart = 4;
  const size_t dense_parts = t.base == Table::kNoBase ? 0 : (blocks + kBlocksPerPart - 1) / kBlocksPerPart;
  std::vector<Entries> parts(dense_parts);
  auto fill = [&](size_t p) {
    Entries& part = parts[p];
    const size_t last = std::min(blocks, (p + 1) * kBlocksPerPart);
    for (size_t b = p * kBlocksPerPart; b < last; ++b) {
      std::array<const Table::Counter*, kShards> counters{};
      bool any = false;
      for (size_t s = 0; s < kShards; ++s) {
        const Table::Shard& shard = t.shards[s];
        if (b < shard.blocks.size() && shard.blocks[b]) {
          counters[s] = shard.blocks[b]->counters;
          any = true;
        }
      }
      if (!any) continue;
      for (size_t run = 0; run < Table::kBlockCounters; run += 8) {
        for (size_t s = 0; s < kShards; ++s) {
          if (counters[s] == nullptr) continue;
          for (size_t i = run; i < run + 8; ++i) {
            const Table::Counter& c = counters[s][i];
            if (c.seq == Table::kNone) continue;
            const NodeDegreeDelta d = t.shards[s].newest(c);
            if (!d.is_zero()) part.push_back({t.node_at(s, b * Table::kBlockCounters + i), d});
          }
        }
      }
    }
  };
  // Isolated, this thread runs no other work while it holds the table's
  // lock.
  par::isolate([&] { par::for_each_index(size_t{0}, dense_parts, fill); });
  const size_t below = static_cast<size_t>(below_end - others.begin());
  std::vector<size_t> at(dense_parts + 1, below);
  for (size_t p = 0; p < dense_parts; ++p) at[p + 1] = at[p] + parts[p].size();
  Entries out(at.back() + (others.size() - below));
  std::copy(others.begin(), below_end, out.begin());
  par::isolate([&] {
    par::for_each_index(size_t{0}, dense_parts, [&](size_t p) {
      std::copy(parts[p].begin(), parts[p].end(), out.begin() + static_cast<ptrdiff_t>(at[p]));
    });
  });
  std::copy(below_end, others.end(), out.begin() + static_cast<ptrdiff_t>(at.back()));
  return out;
}

DegreeCache new_degree_cache() { return DegreeCache(); }

void add_node_degree_delta(DegreeDeltaMap& batch, NodeId node, const NodeDegreeDelta& d) {
  if (d.is_zero()) return;
  auto [it, inserted] = batch.try_emplace(node);
  it->second.add(d);
  if (it->second.is_zero()) batch.erase(it);
}

void remove_edge_degree_contribution(DegreeDeltaMap& batch, const EdgeDegreeState& state) {
  add_edge_contribution(
      [&](NodeId node, const NodeDegreeDelta& d) { add_node_degree_delta(batch, node, d); }, state,
      -1);
}

void apply_edge_degree_delta(const WalOp& op, const std::optional<EdgeDegreeState>& previous,
                             DegreeDeltaMap& batch) {
  add_op_effect([&](NodeId node, const NodeDegreeDelta& d) { add_node_degree_delta(batch, node, d); },
                op, previous);
}

void edge_op_degree_effect(const WalOp& op, const std::optional<EdgeDegreeState>& previous,
                           DegreeCache::DeltaSink sink) {
  add_op_effect(sink, op, previous);
}

void edge_upsert_degree_effect(const EdgeDegreeState& state, const EdgeDegreeState* previous,
                               DegreeCache::DeltaSink sink) {
  if (previous != nullptr) add_edge_contribution(sink, *previous, -1);
  add_edge_contribution(sink, state, 1);
}

void apply_edge_upsert_degree_delta(const EdgeDegreeState& state,
                                    const std::optional<EdgeDegreeState>& previous,
                                    DegreeDeltaMap& batch) {
  auto add = [&](NodeId node, const NodeDegreeDelta& d) { add_node_degree_delta(batch, node, d); };
  if (previous) add_edge_contribution(add, *previous, -1);
  add_edge_contribution(add, state, 1);
}

DegreeCache degree_cache_from_deltas(const DegreeDeltaMap& deltas, EngineSeq seq) {
  DegreeCache cache;
  cache.add(deltas, seq);
  return cache;
}

}  // namespace velstrand
