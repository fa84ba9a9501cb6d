#include "segment/segment_key_index.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

#include "absl/hash/hash.h"
#include "core/msgpack.h"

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
Result<Entry> entry_from(PayloadBytes p, uint64_t offset) {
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

uint64_t entry_hash(LabelId label, std::string_view key) { return absl::HashOf(label, key); }

// A slot holds the upper 24 bits of the entry's hash and its offset + 1 in
// the lower 40; larger payloads keep the fences only.
constexpr uint64_t kSlotTagMask = 0xFFFFFF0000000000ULL;
constexpr uint64_t kSlotOffsetMask = ~kSlotTagMask;
constexpr uint64_t kMaxHashedPayload = kSlotOffsetMask - 1;

// <0, 0, >0 as the query compares to a kept entry.
int compare_kept(const KeyIndexQuery& q, LabelId label, std::string_view key) {
  if (q.label != label) return q.label < label ? -1 : 1;
  const int c = q.key.compare(key);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

KeyIndexFences KeyIndexFences::build(PayloadBytes index) {
  KeyIndexFences out;
  const uint64_t n = leading_count(index);
  if (n < 4 * kStride) return out;
  // The count comes from stored bytes: grow with the entries read, and stop
  // at the first that cannot be read, before anything is sized by n.
  const bool hashed = index.size() <= kMaxHashedPayload;
  std::vector<Fence> fences;
  std::vector<uint64_t> hashes;
  std::vector<uint64_t> offsets;
  Fence last;
  for (uint64_t row = 0; row < n; ++row) {
    auto e = entry_at(index, row);
    if (!e) return out;
    if (row % kStride == 0) fences.push_back(Fence{e->label, std::string(e->key)});
    if (row + 1 == n) last = Fence{e->label, std::string(e->key)};
    if (hashed) {
      hashes.push_back(entry_hash(e->label, e->key));
      offsets.push_back(e->offset);
    }
  }
  out.fences_ = std::move(fences);
  if (!hashed) return out;
  const uint64_t capacity = std::bit_ceil(2 * n);
  std::vector<uint64_t> slots(static_cast<size_t>(capacity), 0);
  const uint64_t mask = capacity - 1;
  for (uint64_t row = 0; row < n; ++row) {
    const uint64_t h = hashes[row];
    uint64_t i = h & mask;
    while (slots[i] != 0) i = (i + 1) & mask;
    slots[i] = (h & kSlotTagMask) | (offsets[row] + 1);
  }
  out.last_ = std::move(last);
  out.slots_ = std::move(slots);
  return out;
}

KeyIndexFences::Probe KeyIndexFences::find(PayloadBytes index, const KeyIndexQuery& q,
                                           NodeId& id) const {
  if (slots_.empty()) return Probe::Unavailable;
  const uint64_t h = entry_hash(q.label, q.key);
  const uint64_t tag = h & kSlotTagMask;
  const uint64_t mask = slots_.size() - 1;
  for (uint64_t i = h & mask;; i = (i + 1) & mask) {
    const uint64_t slot = slots_[i];
    if (slot == 0) return Probe::Miss;
    if ((slot & kSlotTagMask) != tag) continue;
    auto e = entry_from<false>(index, (slot & kSlotOffsetMask) - 1);
    if (!e) return Probe::Unavailable;
    if (compare(*e, q) == 0) {
      // Equal bytes: valid text whenever the query's is.
      if (!is_valid_utf8(e->key)) return Probe::Unavailable;
      auto node = node_id_of(index, *e);
      if (!node) return Probe::Unavailable;
      id = *node;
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

Result<std::vector<std::pair<uint64_t, NodeId>>> search_key_index(
    PayloadBytes p, std::span<const KeyIndexQuery> queries,
    const absl::FunctionRef<const KeyIndexFences&()>* fences_of) {
  std::vector<std::pair<uint64_t, NodeId>> out;
  const uint64_t n = leading_count(p);
  if (n == 0 || queries.empty()) return out;
  // Queries outside the first and last entries are not here: segments of a
  // growing database mostly hold disjoint key ranges, so most segments a
  // query passes through answer from two hot entries. Entries that cannot
  // be read leave the search to report them as before.
  auto first = entry_at<false>(p, 0);
  auto last = entry_at<false>(p, n - 1);
  const bool readable = first.has_value() && last.has_value();
  std::optional<bool> texts_valid;
  // Whether the query lies outside two readable, valid bounds.
  auto outside = [&](const KeyIndexQuery& lo_q, const KeyIndexQuery& hi_q) {
    if (!readable || (compare(*first, hi_q) <= 0 && compare(*last, lo_q) >= 0)) return false;
    if (!texts_valid) texts_valid = is_valid_utf8(first->key) && is_valid_utf8(last->key);
    return *texts_valid;
  };
  // A sorted batch wholly before or after them is answered at once.
  if (outside(queries.front(), queries.back())) return out;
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
    if (outside(q, q)) continue;
    uint64_t lo = 0, hi = n;
    if (fences_of != nullptr) {
      const KeyIndexFences& fences = (*fences_of)();
      NodeId id = 0;
      const KeyIndexFences::Probe probe = fences.find(p, q, id);
      if (probe == KeyIndexFences::Probe::Miss) continue;
      if (probe == KeyIndexFences::Probe::Hit) {
        previous = id;
        out.emplace_back(q.tag, id);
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

Result<std::vector<std::pair<uint64_t, NodeId>>> lookup_key_index(
    PayloadBytes index, std::span<const KeyIndexQuery> queries,
    absl::FunctionRef<const KeyIndexFences&()> fences) {
  return search_key_index(index, queries, &fences);
}

Result<std::optional<NodeId>> lookup_key_point(PayloadBytes index, const KeyIndexQuery& q,
                                               const KeyIndexFences& fences) {
  if (fences.outside(q)) return std::nullopt;
  NodeId id = 0;
  switch (fences.find(index, q, id)) {
    case KeyIndexFences::Probe::Hit:
      return id;
    case KeyIndexFences::Probe::Miss:
      return std::nullopt;
    case KeyIndexFences::Probe::Unavailable:
      break;
  }
  auto kept = [&fences]() -> const KeyIndexFences& { return fences; };
  const absl::FunctionRef<const KeyIndexFences&()> fences_of(kept);
  auto found = VS_TRY(search_key_index(index, std::span(&q, 1), &fences_of));
  if (found.empty()) return std::nullopt;
  return found.front().second;
}

}  // namespace velstrand
