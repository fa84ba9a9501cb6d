// KeyIndex: (node label, node key) -> node id.
#include "segment/read/segment_key_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "absl/hash/hash.h"
#include "core/msgpack.h"
#include "segment/read/segment_records.h"
#include "util/cpu_pool.h"
#include "util/parallel.h"

namespace velstrand {

namespace {

struct Entry {
  uint64_t offset = 0;
  LabelId label = 0;
  std::string_view key;
};

// The entry at byte `offset`; with `check_text` its key must be valid UTF-8
// (CorruptRecord otherwise).
template <bool check_text = true>
[[gnu::always_inline]] inline Result<Entry> entry_from(PayloadBytes p, uint64_t offset) {
  Entry e;
  e.offset = offset;
  e.label = VS_TRY(read_u32_at(p, e.offset));
  if (e.offset > UINT64_MAX - 12) return Err(read_overflow_error("u16"));
  const uint16_t len = VS_TRY(read_u16_at(p, e.offset + 12));
  const PayloadBytes key = VS_TRY(read_byte_slice_at(p, e.offset + 14, len));
  e.key = std::string_view(reinterpret_cast<const char*>(key.data()), key.size());
  if (check_text && !is_valid_utf8(e.key)) {
    return Err(segment_corrupt(fmt::format("invalid UTF-8 in key index at offset {}", e.offset + 14)));
  }
  return e;
}

// Entry i, checked as entry_from. Only the bounds test reads entries
// unchecked, and checks them once it would answer from them.
template <bool check_text = true>
Result<Entry> entry_at(PayloadBytes p, uint64_t i) {
  uint64_t slot = 0;
  if (__builtin_mul_overflow(i, uint64_t{8}, &slot) || __builtin_add_overflow(slot, 8, &slot)) {
    return Err(read_overflow_error("u64"));
  }
  return entry_from<check_text>(p, VS_TRY(read_u64_at(p, slot)));
}

// <0, 0, >0 as entry compares to the query; string_view compares bytes as
// unsigned chars, a proper prefix first.
int compare(const Entry& e, const KeyIndexQuery& q) {
  if (e.label != q.label) return e.label < q.label ? -1 : 1;
  const int c = e.key.compare(q.key);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool same_query(const KeyIndexQuery& a, const KeyIndexQuery& b) {
  return a.label == b.label && a.key == b.key;
}

Result<NodeId> node_id_of(PayloadBytes p, const Entry& e) { return read_u64_at(p, e.offset + 4); }

uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The 128-bit product of `a` and `b`, its halves folded.
uint64_t fold_multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 m = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(m) ^ static_cast<uint64_t>(m >> 64);
}

// The hash of the in-memory key tables (never stored): a few multiplies for
// a key of a few words, where a general hash of the pair costs more than
// the rest of the probe. Seeded per process from absl's hash, so stored
// keys cannot be chosen to pile up in one run of slots.
[[gnu::always_inline]] inline uint64_t entry_hash(LabelId label, std::string_view key) {
  static const uint64_t seed = absl::HashOf(uint64_t{0x9E3779B97F4A7C15ULL});
  constexpr uint64_t k0 = 0xA0761D6478BD642FULL, k1 = 0xE7037ED1A0B428DBULL, k2 = 0x8EBC6AF09C88C6E3ULL;
  uint64_t h = fold_multiply(seed ^ k0 ^ label, k1 ^ key.size());
  const char* p = key.data();
  const size_t n = key.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = fold_multiply(h ^ load_word(p + i), k1);
  if (i < n) {
    // The last bytes: the word that ends with them (overlapping the one
    // before), or a short key's bytes gathered without a loop.
    uint64_t word = 0;
    if (n >= 8) {
      word = load_word(p + n - 8);
    } else if (n >= 4) {
      uint32_t a = 0, b = 0;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      word = a | uint64_t{b} << 32;
    } else {
      word = uint64_t{static_cast<uint8_t>(p[0])} | uint64_t{static_cast<uint8_t>(p[n / 2])} << 8 |
             uint64_t{static_cast<uint8_t>(p[n - 1])} << 16;
    }
    h = fold_multiply(h ^ word, k2);
  }
  return fold_multiply(h ^ k0, k2);
}

// Whether a matched entry's key holds exactly the query's bytes, and if so
// whether they are all ASCII (so valid text without another pass): one walk
// over both keys, a word at a time.
enum class KeyMatch : uint8_t { Differs, SameAscii, Same };
KeyMatch match_key(std::string_view entry, std::string_view query) {
  const size_t n = entry.size();
  if (n != query.size()) return KeyMatch::Differs;
  const char* a = entry.data();
  const char* b = query.data();
  uint64_t diff = 0, high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t w = load_word(a + i);
    diff |= w ^ load_word(b + i);
    high |= w;
  }
  if (i < n && n >= 8) {
    const uint64_t w = load_word(a + n - 8);
    diff |= w ^ load_word(b + n - 8);
    high |= w;
  } else {
    for (; i < n; ++i) {
      diff |= static_cast<uint8_t>(a[i] ^ b[i]);
      high |= static_cast<uint8_t>(a[i]);
    }
  }
  if (diff != 0) return KeyMatch::Differs;
  return (high & 0x8080808080808080ULL) == 0 ? KeyMatch::SameAscii : KeyMatch::Same;
}

// A slot's entry word holds the upper 24 bits of the entry's hash and the
// entry's offset + 1 in the lower 40; larger payloads keep the fences only.
constexpr uint64_t kSlotTagMask = 0xFFFFFF0000000000ULL;
constexpr uint64_t kSlotOffsetMask = ~kSlotTagMask;
constexpr uint64_t kMaxHashedPayload = kSlotOffsetMask - 1;

// Whether the node record at byte `offset` of a NodeRecords payload carries
// the query's label and exactly its key: the record a slot names, read in
// place of the entry, since the read goes on to that record anyway. False,
// not an error, for a record that cannot be read here: the entry decides
// then, and the read meets the damage in the record.
bool record_holds(PayloadBytes records, uint64_t offset, const KeyIndexQuery& q) {
  if (offset >= records.size()) return false;
  const uint8_t* r = records.data() + offset;
  const uint64_t room = records.size() - offset;
  const uint64_t count = r[0];
  if (count == 0 || count > kMaxNodeLabels || room < 3 + 4 * count) return false;
  bool labelled = false;
  for (uint64_t i = 0; i < count; ++i) labelled |= detail::load_le<uint32_t>(r + 1 + 4 * i) == q.label;
  const uint64_t len = detail::load_le<uint16_t>(r + 1 + 4 * count);
  if (!labelled || len != q.key.size() || room - 3 - 4 * count < len) return false;
  return match_key(std::string_view(reinterpret_cast<const char*>(r + 3 + 4 * count), len), q.key) !=
         KeyMatch::Differs;
}

// <0, 0, >0 as the query compares to a kept entry.
int compare_kept(const KeyIndexQuery& q, LabelId label, std::string_view key) {
  if (q.label != label) return q.label < label ? -1 : 1;
  const int c = q.key.compare(key);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

KeyIndexFences KeyIndexFences::build(PayloadBytes index, PayloadBytes records,
                                     std::span<const uint64_t> plain_rows) {
  KeyIndexFences out;
  if (!builds_tables(index)) return out;
  const uint64_t n = leading_count(index);
  // The count comes from stored bytes: an offset table that cannot fit in
  // the payload has an entry that cannot be read, and below, nothing is
  // sized by n before that is known. Then every row's temporaries fit in
  // about the payload's own size.
  if (n > (index.size() - 8) / 8) return out;
  const bool hashed = index.size() <= kMaxHashedPayload;
  // The rows read on the pool, each piece on whole fence strides: per row
  // its hash and slot (no tag yet), per stride its fence. A row that cannot
  // be read leaves the fences empty.
  std::vector<Fence> fences(static_cast<size_t>((n + kStride - 1) / kStride));
  std::vector<uint64_t> hashes(hashed ? static_cast<size_t>(n) : 0);
  std::vector<Slot> rows(hashed ? static_cast<size_t>(n) : 0);
  // The records' first id (their rows ascend), from which the slots count
  // their nodes' ids.
  const uint64_t id_base = records.size() >= 16 && leading_count(records) > 0
                               ? detail::load_le<uint64_t>(records.data() + 8)
                               : 0;
  std::atomic<bool> readable{true};
  auto read_rows = [&](size_t first, size_t last) {
    for (uint64_t row = first * kGrain; row < std::min<uint64_t>(n, last * kGrain); ++row) {
      auto e = entry_at(index, row);
      if (!e) {
        readable.store(false, std::memory_order_relaxed);
        return;
      }
      if (row % kStride == 0) fences[row / kStride] = Fence{e->label, std::string(e->key)};
      if (!hashed) continue;
      hashes[row] = entry_hash(e->label, e->key);
      rows[row].entry = e->offset + 1;
      // The node id sits between the label and the key, inside the bytes
      // the entry was read from.
      const NodeId id = detail::load_le<uint64_t>(index.data() + e->offset + 4);
      auto at = find_record_index_row(records, id);
      // An offset no payload holds is left unknown: the read searches
      // for it as before. The node id is kept beside it when it lies close
      // enough above the records' first one.
      if (at && *at && (*at)->record_offset < kRecordMask) {
        const uint64_t id_word = id >= id_base && id - id_base < kIdMask >> kIdShift ? (id - id_base + 1) << kIdShift : 0;
        rows[row].record = ((*at)->record_offset + 1) | id_word |
                           (row_props_plain(plain_rows, (*at)->row) ? kPlainRecord : 0);
      }
    }
  };
  // The shared pool only for an index worth handing over: a small one is
  // read on the caller's thread and starts no threads.
  const size_t pieces = static_cast<size_t>((n + kGrain - 1) / kGrain);
  if (n >= kPoolRows) {
    shared_cpu_pool().execute([&] { par::for_each_range(0, pieces, 1, read_rows); });
  } else {
    read_rows(0, pieces);
  }
  if (!readable.load(std::memory_order_relaxed)) return out;
  out.fences_ = std::move(fences);
  if (!hashed) return out;
  auto last = entry_at(index, n - 1);
  if (!last) return KeyIndexFences{};
  const uint64_t capacity = std::bit_ceil(2 * n);
  std::vector<Slot, HugePageAllocator<Slot>> slots(static_cast<size_t>(capacity));
  const uint64_t mask = capacity - 1;
  // Each row's home slot is a cache miss of its own: load a few rows ahead.
  constexpr uint64_t kAhead = 16;
  for (uint64_t row = 0; row < n; ++row) {
    if (row + kAhead < n) __builtin_prefetch(&slots[hashes[row + kAhead] & mask], 1);
    const uint64_t h = hashes[row];
    uint64_t i = h & mask;
    while (slots[i].entry != 0) i = (i + 1) & mask;
    slots[i] = Slot{(h & kSlotTagMask) | rows[row].entry, rows[row].record};
  }
  out.last_ = Fence{last->label, std::string(last->key)};
  out.id_base_ = id_base;
  out.slots_ = std::move(slots);
  return out;
}

KeyIndexFences::Probe KeyIndexFences::find(PayloadBytes index, PayloadBytes records, const KeyIndexQuery& q,
                                           KeyIndexHit& hit) const {
  if (slots_.empty()) return Probe::Unavailable;
  const uint64_t h = entry_hash(q.label, q.key);
  const uint64_t tag = h & kSlotTagMask;
  const uint64_t mask = slots_.size() - 1;
  for (uint64_t i = h & mask;; i = (i + 1) & mask) {
    const Slot slot = slots_[i];
    if (slot.entry == 0) return Probe::Miss;
    if ((slot.entry & kSlotTagMask) != tag) continue;
    const bool known = (slot.record & kRecordMask) != 0;
    const uint64_t record = (slot.record & kRecordMask) - 1;
    const uint64_t id_word = (slot.record & kIdMask) >> kIdShift;
    hit.plain_props = (slot.record & kPlainRecord) != 0;
    // With the node's id and record kept here, the record alone tells a
    // match: one load after the slot's, where the entry would be another.
    if (known && id_word != 0 && record_holds(records, record, q)) {
      hit.id = id_base_ + id_word - 1;
      hit.record_offset = record;
      return Probe::Hit;
    }
    // The record loads while the entry is compared: a matching entry's
    // node is read next.
    if (known && record < records.size()) __builtin_prefetch(records.data() + record);
    auto e = entry_from<false>(index, (slot.entry & kSlotOffsetMask) - 1);
    if (!e) return Probe::Unavailable;
    if (e->label != q.label) continue;
    if (const KeyMatch m = match_key(e->key, q.key); m != KeyMatch::Differs) {
      // The entry's key must be valid text, as every search checks.
      if (m != KeyMatch::SameAscii && !is_valid_utf8(e->key)) return Probe::Unavailable;
      auto node = node_id_of(index, *e);
      if (!node) return Probe::Unavailable;
      hit.id = *node;
      hit.record_offset.reset();
      if (known) hit.record_offset = record;
      return Probe::Hit;
    }
  }
}

bool KeyIndexFences::outside(const KeyIndexQuery& q) const {
  if (slots_.empty()) return false;
  return compare_kept(q, fences_.front().label, fences_.front().key) < 0 ||
         compare_kept(q, last_.label, last_.key) > 0;
}

void KeyIndexFences::narrow(const KeyIndexQuery& q, uint64_t& lo, uint64_t& hi) const {
  if (fences_.empty()) return;
  // The first fence after q; the rows from the one before it up to it.
  auto after = std::upper_bound(fences_.begin(), fences_.end(), q,
                                [](const KeyIndexQuery& query, const Fence& f) {
                                  if (query.label != f.label) return query.label < f.label;
                                  return query.key < std::string_view(f.key);
                                });
  const uint64_t j = static_cast<uint64_t>(after - fences_.begin());
  if (j == 0) {
    hi = lo;
    return;
  }
  lo = std::max(lo, (j - 1) * kStride);
  hi = std::min(hi, j * kStride);
}

namespace {

// The first and last entries of an index (n > 0), read unchecked, for
// telling queries outside them: segments of a growing database mostly
// hold disjoint key ranges, so most segments a query passes through answer
// from these two hot entries. Entries that cannot be read, or keys that
// are not valid text, never rule a query out: the search reports them.
class KeyIndexBounds {
 public:
  KeyIndexBounds(PayloadBytes p, uint64_t n)
      : first_(entry_at<false>(p, 0)), last_(entry_at<false>(p, n - 1)) {}

  // Whether every query from `lo` to `hi` (sorted) lies before the first
  // entry or after the last.
  bool outside(const KeyIndexQuery& lo, const KeyIndexQuery& hi) {
    if (!first_ || !last_ || (compare(*first_, hi) <= 0 && compare(*last_, lo) >= 0)) return false;
    if (!texts_valid_) texts_valid_ = is_valid_utf8(first_->key) && is_valid_utf8(last_->key);
    return *texts_valid_;
  }

 private:
  Result<Entry> first_;
  Result<Entry> last_;
  std::optional<bool> texts_valid_;
};

Result<std::vector<std::pair<uint64_t, NodeId>>> search_key_index(
    PayloadBytes p, std::span<const KeyIndexQuery> queries,
    const absl::FunctionRef<const KeyIndexFences&()>* fences_of) {
  std::vector<std::pair<uint64_t, NodeId>> out;
  const uint64_t n = leading_count(p);
  if (n == 0 || queries.empty()) return out;
  KeyIndexBounds bounds(p, n);
  // A sorted batch wholly before or after them is answered at once.
  if (bounds.outside(queries.front(), queries.back())) return out;
  uint64_t distinct = 1;
  for (size_t i = 1; i < queries.size(); ++i) distinct += !same_query(queries[i - 1], queries[i]);

  bool walk = false;
  if (n > 1 && distinct >= 3) {
    auto bound = [&](const KeyIndexQuery& q, bool upper) -> Result<uint64_t> {
      uint64_t lo = 0, hi = n;
      while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        const int c = compare(VS_TRY(entry_at(p, mid)), q);
        if (c < 0 || (upper && c == 0)) lo = mid + 1; else hi = mid;
      }
      return lo;
    };
    const uint64_t lower = VS_TRY(bound(queries.front(), false));
    const uint64_t upper = VS_TRY(bound(queries.back(), true));
    walk = range_scan_cheaper(upper > lower ? upper - lower : 0, n, distinct);
  }

  if (walk) {
    uint64_t k = 0;
    Entry current = VS_TRY(entry_at(p, 0));
    for (const KeyIndexQuery& q : queries) {
      int c = compare(current, q);
      while (c < 0) {
        if (++k == n) return out;
        current = VS_TRY(entry_at(p, k));
        c = compare(current, q);
      }
      if (c == 0) out.emplace_back(q.tag, VS_TRY(node_id_of(p, current)));
    }
    return out;
  }

  std::optional<NodeId> previous;
  for (size_t i = 0; i < queries.size(); ++i) {
    const KeyIndexQuery& q = queries[i];
    if (i > 0 && same_query(queries[i - 1], q)) {
      if (previous) out.emplace_back(q.tag, *previous);
      continue;
    }
    previous.reset();
    if (bounds.outside(q, q)) continue;
    uint64_t lo = 0, hi = n;
    if (fences_of != nullptr) {
      const KeyIndexFences& fences = (*fences_of)();
      KeyIndexHit hit;
      const KeyIndexFences::Probe probe = fences.find(p, {}, q, hit);
      if (probe == KeyIndexFences::Probe::Miss) continue;
      if (probe == KeyIndexFences::Probe::Hit) {
        previous = hit.id;
        out.emplace_back(q.tag, hit.id);
        continue;
      }
      fences.narrow(q, lo, hi);
    }
    while (lo < hi) {
      const uint64_t mid = lo + (hi - lo) / 2;
      const Entry e = VS_TRY(entry_at(p, mid));
      const int c = compare(e, q);
      if (c < 0) {
        lo = mid + 1;
      } else if (c > 0) {
        hi = mid;
      } else {
        previous = VS_TRY(node_id_of(p, e));
        break;
      }
    }
    if (previous) out.emplace_back(q.tag, *previous);
  }
  return out;
}

}  // namespace

Result<std::vector<std::pair<uint64_t, NodeId>>> lookup_key_index(
    PayloadBytes index, std::span<const KeyIndexQuery> queries) {
  return search_key_index(index, queries, nullptr);
}

bool key_index_excludes(PayloadBytes index, const KeyIndexQuery& lo, const KeyIndexQuery& hi) {
  // The search's own first test, without its lists.
  const uint64_t n = leading_count(index);
  return n == 0 || KeyIndexBounds(index, n).outside(lo, hi);
}

Result<std::vector<std::pair<uint64_t, NodeId>>> lookup_key_index(
    PayloadBytes index, std::span<const KeyIndexQuery> queries,
    absl::FunctionRef<const KeyIndexFences&()> fences) {
  return search_key_index(index, queries, &fences);
}

Result<std::optional<KeyIndexHit>> lookup_key_point(PayloadBytes index, PayloadBytes records,
                                                    const KeyIndexQuery& q, const KeyIndexFences& fences) {
  if (fences.outside(q)) return std::nullopt;
  KeyIndexHit hit;
  switch (fences.find(index, records, q, hit)) {
    case KeyIndexFences::Probe::Hit:
      return hit;
    case KeyIndexFences::Probe::Miss:
      return std::nullopt;
    case KeyIndexFences::Probe::Unavailable:
      break;
  }
  auto kept = [&fences]() -> const KeyIndexFences& { return fences; };
  const absl::FunctionRef<const KeyIndexFences&()> fences_of(kept);
  auto found = VS_TRY(search_key_index(index, std::span(&q, 1), &fences_of));
  if (found.empty()) return std::nullopt;
  return KeyIndexHit{found.front().second, std::nullopt};
}

}  // namespace velstrand
