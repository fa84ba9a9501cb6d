// Reading degree_delta.dat: per-node degree deltas of the segment's writes.
#include "segment/read/degree_delta_read.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "segment/format/segment_layout.h"
#include "util/cpu_pool.h"
#include "util/hash.h"

namespace velstrand {

// Answers per-node degree lookups from a mapped sidecar file, either by searching its entries
// directly or through a compact in-memory copy of the edge counts. The shape produced by the
// length check is what the pointer arithmetic of every later read relies on, so validation has to
// come before a handle is made. A search narrows to one block through the block index, guesses a
// position from the spread of ids, then corrects the guess. The in-memory copy is built at most
// once per group of handles sharing a slot, and that build also verifies the checksum and entry
// order, which the direct searches do not.
Result<DegreeSidecarShape> validate_degree_sidecar(PayloadBytes p) {
  const uint64_t len = p.size();
  if (len < 36) {
    return Err(segment_corrupt(fmt::format("degree sidecar length {} is smaller than header", len)));
  }
  if (std::memcmp(p.data(), kDegreeDeltaMagic.data(), kDegreeDeltaMagic.size()) != 0) {
    return Err(segment_corrupt("degree sidecar magic mismatch"));
  }
  const uint32_t version = detail::load_le<uint32_t>(p.data() + 8);
  if (version != kDegreeDeltaVersion) return Err(segment_corrupt(fmt::format("unsupported degree sidecar version {}", version)));
  const uint32_t block = detail::load_le<uint32_t>(p.data() + 12);
  if (block != kDegreeDeltaBlockSize) {
    return Err(segment_corrupt(fmt::format("unsupported degree sidecar block size {}", block)));
  }
  DegreeSidecarShape s{detail::load_le<uint64_t>(p.data() + 16), detail::load_le<uint64_t>(p.data() + 24)};
  // Rounds up without adding first, so it cannot wrap: 256 entries need 1 block, 257 need 2.
  const uint64_t want_blocks = s.entries / kDegreeDeltaBlockSize + (s.entries % kDegreeDeltaBlockSize != 0);
  if (s.blocks != want_blocks) {
    return Err(segment_corrupt(fmt::format("degree sidecar block count {} does not match entry count {}",
                                           s.blocks, s.entries)));
  }
  // Entries take 64 bytes, so 2^58 of them would already wrap a 64-bit length. The bound must
  // precede the multiplications below, whose products are not checked themselves.
  if (s.entries >= (uint64_t{1} << 58)) return Err(segment_corrupt("degree sidecar entries length overflow"));
  // blocks <= 2^50 here, so 16 * blocks fits.
  uint64_t expected = 0;
  if (__builtin_add_overflow(kDegreeDeltaHeaderLen + kDegreeDeltaBlockRowLen * s.blocks,
                             kDegreeDeltaEntryLen * s.entries, &expected) ||
      __builtin_add_overflow(expected, kDegreeDeltaChecksumLen, &expected)) {
    return Err(segment_corrupt("degree sidecar length overflow"));
  }
  // An exact match is required. For example, 300 entries in 2 blocks need 36 + 32 + 19200 = 19268
  // bytes.
  if (len != expected) {
    return Err(segment_corrupt(
        fmt::format("degree sidecar length {} does not match expected {}", len, expected)));
  }
  return s;
}

// The node id fills bytes 0 to 7 and is skipped here. The initializers follow the field order of
// NodeDegreeDelta, so reordering either side alone would swap counters silently.
NodeDegreeDelta decode_degree_delta_entry(const uint8_t* e) {
  auto i64 = [&](size_t at) { return detail::load_le<int64_t>(e + at); };
  auto f64 = [&](size_t at) { return std::bit_cast<double>(detail::load_le<uint64_t>(e + at)); };
  return NodeDegreeDelta{i64(8), i64(16), f64(24), f64(32), i64(40), f64(48), i64(56)};
}

// The pointers lead into the mapping, so a Layout must not outlive the handle or payload that
// holds it.
DegreeSidecarHandle::Layout DegreeSidecarHandle::layout() const {
  const uint8_t* base = payload.bytes().data();
  return Layout{base + kDegreeDeltaHeaderLen,
                base + kDegreeDeltaHeaderLen + kDegreeDeltaBlockRowLen * shape.blocks, shape.blocks,
                shape.entries};
}

NodeId DegreeSidecarHandle::Layout::block_first(uint64_t b) const {
  return detail::load_le<uint64_t>(index + kDegreeDeltaBlockRowLen * b);
}

NodeId DegreeSidecarHandle::Layout::node_at(uint64_t i) const {
  return detail::load_le<uint64_t>(entries + kDegreeDeltaEntryLen * i);
}

NodeDegreeDelta DegreeSidecarHandle::counters_at(const Layout& l, uint64_t i) {
  return decode_degree_delta_entry(l.entries + kDegreeDeltaEntryLen * i);
}

std::pair<NodeId, NodeDegreeDelta> DegreeSidecarHandle::entry(uint64_t i) const {
  const Layout l = layout();
  return {l.node_at(i), counters_at(l, i)};
}

NodeId DegreeSidecarHandle::node_at(uint64_t i) const { return layout().node_at(i); }

// Returns a block whose first id is <= node while the next block's first id, if there is one, is
// greater. guess_in_block divides by the distance between those two ids and relies on it being
// nonzero.
uint64_t DegreeSidecarHandle::block_of(const Layout& l, NodeId node, uint64_t from) {
  if (from >= l.blocks || l.block_first(from) > node) {
    if (from == 0 || l.blocks == 0) return l.blocks;
    from = 0;  // not a forward search after all: search the whole index
    if (l.block_first(0) > node) return l.blocks;
  }
  // Gallop forward from `from`, then halve: lo always qualifies, hi never.
  uint64_t lo = from;
  uint64_t step = 1;
  uint64_t hi = from + 1;
  // From block 0 this probes blocks 1, 3, 7, 15 and so on. A node close to the previous one
  // therefore costs a probe or two rather than a search of the whole index.
  while (hi < l.blocks && l.block_first(hi) <= node) {
    lo = hi;
    step *= 2;
    hi = lo + step;
  }
  // The last jump may land past the index; `blocks` serves as an upper bound that is never read.
  if (hi > l.blocks) hi = l.blocks;
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (l.block_first(mid) <= node) lo = mid; else hi = mid;
  }
  return lo;
}

uint64_t DegreeSidecarHandle::guess_in_block(const Layout& l, NodeId node, uint64_t block) {
  const uint64_t first = block * kDegreeDeltaBlockSize;
  const uint64_t last = std::min(first + kDegreeDeltaBlockSize, l.entries_count);
  // Node ids are counters and usually dense within a block: the position
  // their spread predicts is most often the entry itself.
  if (block + 1 >= l.blocks || last - first <= 1) return first;
  const uint64_t lo_id = l.block_first(block);
  const uint64_t span = l.block_first(block + 1) - lo_id;
  const uint64_t count = last - first;  // at most the block size
  const uint64_t offset = node - lo_id;
  uint64_t guess = first;
  if (span == count) {
    guess += offset;  // a block of consecutive ids
  } else if (offset < (uint64_t{1} << 54)) {
    guess += offset * count / span;
  } else {
    guess += static_cast<uint64_t>((static_cast<unsigned __int128>(offset) * count) / span);
  }
  // Uneven ids can push the prediction past the block, and locate reads the guessed entry without
  // a bounds check.
  return std::min(guess, last - 1);
}

// Keeps the node's possible positions in [first, last) throughout: each probe cuts off the side
// that cannot hold it, so the binary search resumes from what the steps left. A gap in the ids
// ends with an empty range and no result.
std::optional<uint64_t> DegreeSidecarHandle::locate(const Layout& l, NodeId node, uint64_t block,
                                                    uint64_t guess) {
  uint64_t first = block * kDegreeDeltaBlockSize;
  uint64_t last = std::min(first + kDegreeDeltaBlockSize, l.entries_count);
  if (block + 1 < l.blocks && last - first > 1) {
    // A few steps from the guess, then a binary search of what is left.
    uint64_t at = guess;
    for (int step = 0; step < 4; ++step) {
      const NodeId id = l.node_at(at);
      if (id == node) return at;
      if (id < node) {
        first = at + 1;
        if (at + 1 >= last) break;
        ++at;
      } else {
        last = at;
        if (at == first) break;
        --at;
      }
    }
  }
  while (first < last) {
    const uint64_t mid = first + (last - first) / 2;
    const NodeId id = l.node_at(mid);
    if (id < node) first = mid + 1;
    else if (id > node) last = mid;
    else return mid;
  }
  return std::nullopt;
}

std::optional<NodeDegreeDelta> DegreeSidecarHandle::find(NodeId node) const {
  if (shape.entries == 0) return std::nullopt;
  const Layout l = layout();
  const uint64_t block = block_of(l, node, 0);
  if (block == l.blocks) return std::nullopt;
  const std::optional<uint64_t> at = locate(l, node, block, guess_in_block(l, node, block));
  if (!at) return std::nullopt;
  return counters_at(l, *at);
}

void DegreeSidecarHandle::find_sorted(std::span<const NodeId> ids,
                                      absl::FunctionRef<void(size_t, const NodeDegreeDelta&)> fn) const {
  if (shape.entries == 0 || ids.empty()) return;
  const Layout l = layout();
  constexpr size_t kAhead = 16;
  struct Slot {
    uint64_t block;
    uint64_t guess;
  };
  // Holds the planned lookups for the next 16 ids, each in the slot given by its position modulo
  // 16.
  std::array<Slot, kAhead> ring{};
  uint64_t from = 0;
  auto plan = [&](size_t j) {
    // Each search starts at the block the previous id landed in, which is why ascending input
    // makes a single forward pass. An id before the first block leaves `from` unchanged.
    Slot s{block_of(l, ids[j], from), 0};
    if (s.block != l.blocks) {
      from = s.block;
      s.guess = guess_in_block(l, ids[j], s.block);
      // An entry may straddle two cache lines.
      const uint8_t* e = l.entries + kDegreeDeltaEntryLen * s.guess;
      __builtin_prefetch(e);
      __builtin_prefetch(e + kDegreeDeltaEntryLen - 1);
    }
    ring[j % kAhead] = s;
  };
  const size_t n = ids.size();
  for (size_t j = 0; j < n && j < kAhead; ++j) plan(j);
  for (size_t i = 0; i < n; ++i) {
    // The slot is copied out first because planning id i + 16 on the next line overwrites the same
    // ring position.
    const Slot s = ring[i % kAhead];
    if (i + kAhead < n) plan(i + kAhead);
    if (s.block == l.blocks) continue;
    if (std::optional<uint64_t> at = locate(l, ids[i], s.block, s.guess)) fn(i, counters_at(l, *at));
  }
}

namespace {

std::atomic<uint64_t> g_count_index_bytes{0};

// Takes `bytes` from the budget, or nothing when that would overspend it.
bool reserve_index_bytes(uint64_t bytes) {
  uint64_t held = g_count_index_bytes.load(std::memory_order_relaxed);
  do {
    // Clamping `held` keeps the subtraction from wrapping. A failed exchange reloads `held`, so
    // the budget is tested again against the current figure.
    if (bytes > kDegreeCountIndexBudget - std::min(held, kDegreeCountIndexBudget)) return false;
  } while (!g_count_index_bytes.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

bool fits_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

constexpr size_t kSparseStride = 64;

}  // namespace

uint64_t degree_count_index_bytes() { return g_count_index_bytes.load(std::memory_order_relaxed); }

// Returns exactly what was reserved; bytes_ stays 0 when the reservation failed, so nothing is
// subtracted then.
DegreeCountIndex::~DegreeCountIndex() { g_count_index_bytes.fetch_sub(bytes_, std::memory_order_relaxed); }

std::pair<DegreeCountIndex::Outcome, std::unique_ptr<DegreeCountIndex>> DegreeCountIndex::build(
    const DegreeSidecarHandle& sidecar) {
  const PayloadBytes p = sidecar.payload.bytes();
  const uint64_t n = sidecar.shape.entries;
  const uint64_t head = kDegreeDeltaHeaderLen + kDegreeDeltaBlockRowLen * sidecar.shape.blocks;
  const uint64_t body_end = p.size() - kDegreeDeltaChecksumLen;
  const uint32_t stored_crc = detail::load_le<uint32_t>(p.data() + body_end);
  const uint8_t* entries = p.data() + head;
  auto id_at = [&](uint64_t i) { return detail::load_le<uint64_t>(entries + kDegreeDeltaEntryLen * i); };
  // The file is read once: each stretch of entries is checksummed and then
  // decoded while it is still in the cache. Nothing it says is trusted
  // until the whole checksum matched: the shape of the index comes from the
  // first and last ids, and every slot written is bounds-checked.
  uint32_t crc = crc32_ieee(p.first(head));
  std::unique_ptr<DegreeCountIndex> index(new DegreeCountIndex());
  bool dense = true;
  bool building = n > 0;
  if (building) {
    const NodeId first = id_at(0);
    // If the last id is below the first this wraps to a huge value, which selects the sparse form;
    // the order check below then reports the damage.
    const uint64_t range = id_at(n - 1) - first;  // one less than the slots a dense index needs
    // With 100 entries starting at id 500, a last id of 698 gives range 198 and a dense index of
    // 199 slots, while 700 gives range 200 and a sparse one.
    dense = range < 2 * n;
    const uint64_t bytes = dense ? sizeof(DegreeCounts) * (range + 1)
                                 : (sizeof(NodeId) + sizeof(DegreeCounts)) * n +
                                       sizeof(NodeId) * (n / kSparseStride + 1);
    building = reserve_index_bytes(bytes);
    if (building) {
      // Set right after the reservation, so every later exit, including damaged and unfit results,
      // gives the bytes back when `index` is destroyed.
      index->bytes_ = bytes;  // released by the destructor from here on
      index->base_ = first;
      index->counts_.resize(dense ? range + 1 : n);
      if (!dense) {
        index->ids_.resize(n);
        index->every_64th_.reserve(n / kSparseStride + 1);
      }
    }
  }
  bool ordered = true;
  bool fits = true;
  constexpr uint64_t kStretch = 2048;  // entries: 128 KiB
  for (uint64_t from = 0; from < n; from += kStretch) {
    const uint64_t to = std::min(n, from + kStretch);
    crc = crc32_ieee(p.subspan(head + kDegreeDeltaEntryLen * from, kDegreeDeltaEntryLen * (to - from)), crc);
    // Starting at `from` compares the first entry of a stretch with the last of the one before, so
    // order is checked across the seams. Equal ids count as disorder too.
    for (uint64_t i = std::max<uint64_t>(from, 1); i < to && ordered; ++i) {
      if (id_at(i) <= id_at(i - 1)) ordered = false;
    }
    // Skips only the decoding. The loop goes on checksumming, so a file over the budget or with
    // oversized counts is still reported as damaged when its checksum is wrong.
    if (!ordered || !fits || !building) continue;
    for (uint64_t i = from; i < to; ++i) {
      const NodeId id = id_at(i);
      const NodeDegreeDelta c = decode_degree_delta_entry(entries + kDegreeDeltaEntryLen * i);
      if (!fits_i32(c.out_edges) || !fits_i32(c.in_edges) || !fits_i32(c.self_loops) ||
          !fits_i32(c.walk_only_edges)) {
        fits = false;
        break;
      }
      const DegreeCounts counts{static_cast<int32_t>(c.out_edges), static_cast<int32_t>(c.in_edges),
                                static_cast<int32_t>(c.self_loops),
                                static_cast<int32_t>(c.walk_only_edges)};
      if (dense) {
        const uint64_t at = id - index->base_;
        if (at >= index->counts_.size()) {  // the last id was out of order
          ordered = false;
          break;
        }
        index->counts_[at] = counts;
      } else {
        index->counts_[i] = counts;
        index->ids_[i] = id;
        if (i % kSparseStride == 0) index->every_64th_.push_back(id);
      }
    }
  }
  const uint64_t tail = head + kDegreeDeltaEntryLen * n;
  // For a validated shape the entries end exactly where the checksum begins, so this stretch is
  // empty.
  crc = crc32_ieee(p.subspan(tail, body_end - tail), crc);
  // Damage is decided before NotBuilt, since NotBuilt lets readers go on using the file. A sidecar
  // without entries and with a matching checksum yields Built and an empty index that answers
  // zeros.
  if (crc != stored_crc || !ordered) return {Outcome::Damaged, nullptr};
  if (!fits || (!building && n > 0)) return {Outcome::NotBuilt, nullptr};
  return {Outcome::Built, std::move(index)};
}

DegreeCounts DegreeCountIndex::find_sparse(NodeId node) const {
  // The last sampled id <= node, then its stretch of at most 64 ids.
  const auto sample = std::upper_bound(every_64th_.begin(), every_64th_.end(), node);
  if (sample == every_64th_.begin()) return {};
  // The sample found is one past the wanted one: an iterator at index 3 selects sample 2, hence
  // ids 128 to 191.
  const size_t from = static_cast<size_t>(sample - every_64th_.begin() - 1) * kSparseStride;
  const auto begin = ids_.begin() + static_cast<std::ptrdiff_t>(from);
  const auto end = ids_.begin() + static_cast<std::ptrdiff_t>(std::min(from + kSparseStride, ids_.size()));
  const auto at = std::lower_bound(begin, end, node);
  if (at == end || *at != node) return {};
  return counts_[static_cast<size_t>(at - ids_.begin())];
}

void DegreeSidecarHandle::build_counts() const {
  // Concurrent callers block here until the one build is done, so the outcome and index can be
  // read without a lock afterwards.
  std::call_once(counts_->once, [&] {
    auto [outcome, index] = DegreeCountIndex::build(*this);
    counts_->outcome = outcome;
    counts_->index = std::move(index);
    // Stored last with release order, so a thread that sees `ready` also sees the finished outcome
    // and index.
    counts_->ready.store(true, std::memory_order_release);
  });
}

void build_count_indexes(std::span<const DegreeSidecarHandle* const> sidecars) {
  std::vector<const DegreeSidecarHandle*> pending;
  for (const DegreeSidecarHandle* s : sidecars) {
    // This only filters out finished work. A sidecar listed twice, or one being built elsewhere,
    // is still built once because build_counts goes through call_once.
    if (!s->counts_->ready.load(std::memory_order_acquire)) pending.push_back(s);
  }
  if (pending.size() < 2) {
    for (const DegreeSidecarHandle* s : pending) s->build_counts();
    return;
  }
  shared_cpu_pool().parallel_for(0, pending.size(), [&](size_t i) { pending[i]->build_counts(); });
}

// Null covers both a damaged file and an index that was not built, so callers must ask damaged()
// before falling back to the file.
const DegreeCountIndex* DegreeSidecarHandle::count_index() const {
  build_counts();
  return counts_->index.get();
}

bool DegreeSidecarHandle::damaged() const {
  build_counts();
  return counts_->outcome == DegreeCountIndex::Outcome::Damaged;
}

}  // namespace velstrand
