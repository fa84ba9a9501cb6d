// The payloads of single-property secondary-index sidecars, one per segment and
// declaration, and the bounded reads over them.
#include "index/sidecar/property_sidecar.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace velstrand {

namespace {

// Encodes, checks and reads two byte layouts: an equality sidecar, which is a group count, a table
// of rows sorted by value hash and then the id lists, and a range sidecar, which is an entry count
// and fixed-width (key, id) entries in ascending order. Writing takes two steps: the finish
// functions sort and remove duplicates, and the encoders then lay the bytes out as given. Lookups
// use binary search, so they depend on that order, which the validate functions check over a whole
// payload. The other readers check bounds as they go and report bad data as a corrupt-record
// error. Nothing is kept between calls; positions and resume entries are passed in by the caller.
EngineError corrupt(std::string message) { return EngineError::corrupt_record(std::move(message)); }

// Does no bounds check: the caller must already have shown that eight bytes are readable at p.
uint64_t load_u64(const uint8_t* p) { return get_le<uint64_t>(p); }

Result<uint64_t> read_u64(SidecarBytes p, uint64_t offset) {
  // Tested before the addition, because offset + 8 could wrap to a small number and pass the
  // length check below.
  if (offset > std::numeric_limits<uint64_t>::max() - 8) return Err(corrupt("u64 offset overflow"));
  if (offset + 8 > p.size()) {
    return Err(corrupt(fmt::format("u64 read at offset {} exceeds data length {}", offset, p.size())));
  }
  return load_u64(p.data() + offset);
}

Result<uint32_t> read_u32(SidecarBytes p, uint64_t offset) {
  if (offset > std::numeric_limits<uint64_t>::max() - 4) return Err(corrupt("u32 offset overflow"));
  if (offset + 4 > p.size()) {
    return Err(corrupt(fmt::format("u32 read at offset {} exceeds data length {}", offset, p.size())));
  }
  return get_le<uint32_t>(p.data() + offset);
}

int compare_keys(const NumericRangeSortKey& a, const NumericRangeSortKey& b) {
  // memcmp orders by unsigned bytes, so the key encoding itself has to sort the way its values do.
  return std::memcmp(a.data(), b.data(), a.size());
}

// <0, 0, >0 by (key bytes, id).
int compare_tuples(const NumericRangeSortKey& ka, uint64_t ia, const NumericRangeSortKey& kb, uint64_t ib) {
  int c = compare_keys(ka, kb);
  if (c != 0) return c;
  if (ia == ib) return 0;
  return ia < ib ? -1 : 1;
}

// Skips the eight-byte count. An entry is a 24-byte key followed by an eight-byte id, so entry 2
// starts at 8 + 2 * 32 = 72 and its id at 96.
uint64_t entry_offset(uint64_t i) { return 8 + kRangeEntryBytes * i; }

}  // namespace

void finish_equality_entries(EqualityEntries& entries) {
  for (auto& [hash, ids] : entries) {
    std::sort(ids.begin(), ids.end());
    // unique drops only neighbouring repeats, which is why the sort comes first.
    // validate_equality_sidecar rejects a group that still repeats an id.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  }
}

void finish_range_entries(std::vector<RangeSidecarEntry>& entries) {
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
}

// Writes rows in the iteration order of `entries`, which has to be ascending by hash for
// find_equality_group to work. The ids must already have gone through finish_equality_entries,
// since their order is not checked here.
Result<Bytes> encode_equality_sidecar(const EqualityEntries& entries) {
  const uint64_t g = entries.size();
  uint64_t total_ids = 0;
  for (const auto& [hash, ids] : entries) {
    // The row stores the id count in 32 bits, so a larger group is refused rather than truncated
    // by the cast below.
    if (ids.size() > std::numeric_limits<uint32_t>::max()) {
      return Err(EngineError::invalid_operation(fmt::format(
          "secondary equality sidecar group of value hash {} holds {} ids, more than a group can hold",
          hash, ids.size())));
    }
    total_ids += ids.size();
  }
  Bytes out;
  out.reserve(8 + kEqualityGroupRowBytes * g + 8 * total_ids);
  put_le<uint64_t>(out, g);
  // Offsets count from the start of the payload, not of the id area. With two groups of 3 and 1
  // ids, the 20-byte rows end at 8 + 40 = 48, so the groups start at 48 and 72 and the payload
  // ends at 80.
  uint64_t offset = 8 + kEqualityGroupRowBytes * g;
  for (const auto& [hash, ids] : entries) {
    put_le<uint64_t>(out, hash);
    put_le<uint64_t>(out, offset);
    put_le<uint32_t>(out, static_cast<uint32_t>(ids.size()));
    offset += 8 * ids.size();
  }
  // Must visit the groups in the same order as the row loop, because the offsets written there
  // assume it.
  for (const auto& [hash, ids] : entries) {
    for (uint64_t id : ids) put_le<uint64_t>(out, id);
  }
  return out;
}

// Neither sorts nor checks: entries must come from finish_range_entries, or the result fails
// validate_range_sidecar and misleads the binary search.
Bytes encode_range_sidecar(std::span<const RangeSidecarEntry> entries) {
  Bytes out;
  out.reserve(8 + kRangeEntryBytes * entries.size());
  put_le<uint64_t>(out, entries.size());
  for (const RangeSidecarEntry& e : entries) {
    out.insert(out.end(), e.key.begin(), e.key.end());
    put_le<uint64_t>(out, e.id);
  }
  return out;
}

Result<EqualitySidecarHeader> check_equality_sidecar_header(SidecarBytes p) {
  if (p.size() < 8) return Err(corrupt("secondary equality sidecar missing header"));
  const uint64_t g = load_u64(p.data());
  // Bounds g before the multiplication, so that the table length cannot wrap and make a huge count
  // look small.
  if (g > (std::numeric_limits<uint64_t>::max() - 8) / kEqualityGroupRowBytes) {
    return Err(corrupt("secondary equality sidecar index overflow"));
  }
  const uint64_t t = 8 + kEqualityGroupRowBytes * g;
  // Only the row table is proved to fit. Each group's id range is checked later, when its row is
  // read.
  if (t > p.size()) {
    return Err(corrupt(
        fmt::format("secondary equality sidecar index length {} exceeds file length {}", t, p.size())));
  }
  return EqualitySidecarHeader{g, t};
}

Result<void> check_range_sidecar_header(SidecarBytes p) {
  if (p.size() < 8) return Err(corrupt("secondary range sidecar missing header"));
  const uint64_t n = load_u64(p.data());
  // 2^59 entries of 32 bytes come to 2^64, which no longer fits in 64 bits; the largest count let
  // through gives a length of 2^64 - 24.
  if (n >= (uint64_t{1} << 59)) return Err(corrupt("secondary range sidecar index overflow"));
  const uint64_t want = 8 + kRangeEntryBytes * n;
  // Entries have a fixed width, so the length must match exactly: both a truncated payload and
  // trailing bytes fail.
  if (p.size() != want) {
    return Err(corrupt(fmt::format(
        "secondary range sidecar length {} does not match expected fixed-width length {}", p.size(), want)));
  }
  return {};
}

Result<EqualityGroup> read_equality_sidecar_group(SidecarBytes p, uint64_t postings_start,
                                                  uint64_t row_offset) {
  // Covers both row_offset + 8 and row_offset + 16 below.
  if (row_offset > std::numeric_limits<uint64_t>::max() - 16) return Err(corrupt("u64 offset overflow"));
  const uint64_t offset = VS_TRY(read_u64(p, row_offset + 8));
  const uint64_t count = VS_TRY(read_u32(p, row_offset + 16));
  // The count was read as 32 bits, so 8 * count cannot overflow; only adding it to the offset can.
  if (offset > std::numeric_limits<uint64_t>::max() - 8 * count) {
    return Err(corrupt("secondary equality sidecar group end overflow"));
  }
  const uint64_t end = offset + 8 * count;
  // The lower limit stops a group from pointing back into the row table and having rows read as
  // ids.
  if (offset < postings_start || end > p.size()) {
    return Err(corrupt(fmt::format("secondary equality sidecar group range [{}, {}) exceeds file length {}",
                                   offset, end, p.size())));
  }
  return EqualityGroup{offset, count};
}

Result<NumericRangeSortKey> read_range_sidecar_entry(SidecarBytes p, uint64_t offset) {
  if (offset > std::numeric_limits<uint64_t>::max() - 24) return Err(corrupt("byte slice offset overflow"));
  if (offset + 24 > p.size()) {
    return Err(corrupt(fmt::format("byte slice [{}, {}) exceeds data length {}", offset, offset + 24, p.size())));
  }
  NumericRangeSortKey key;
  std::memcpy(key.data(), p.data() + offset, key.size());
  // The bytes are also checked as a key, so a range that is in bounds can still fail here.
  if (auto problem = validate_numeric_range_key(key)) return Err(corrupt(*problem));
  return key;
}

Result<void> validate_equality_sidecar(SidecarBytes p) {
  const EqualitySidecarHeader h = VS_TRY(check_equality_sidecar_header(p));
  uint64_t previous_end = h.postings_start;
  std::optional<uint64_t> previous_hash;
  for (uint64_t i = 0; i < h.group_count; ++i) {
    const uint64_t row = 8 + kEqualityGroupRowBytes * i;
    const uint64_t hash = VS_TRY(read_u64(p, row));
    const EqualityGroup g = VS_TRY(read_equality_sidecar_group(p, h.postings_start, row));
    const uint64_t end = g.postings_offset + 8 * g.posting_count;
    if (previous_hash && hash <= *previous_hash) {
      return Err(corrupt(fmt::format(
          "secondary equality sidecar value hashes are not strictly increasing at group {}", i)));
    }
    // A gap between groups is accepted, an overlap is not. Groups must therefore lie in the same
    // order as their rows.
    if (g.postings_offset < previous_end) {
      return Err(corrupt(fmt::format("secondary equality sidecar group {} range [{}, {}) overlaps a previous group",
                                     i, g.postings_offset, end)));
    }
    // The unchecked loads rely on read_equality_sidecar_group having proved the whole range in
    // bounds. Starting at 1 lets groups of zero or one id pass without a comparison.
    for (uint64_t k = 1; k < g.posting_count; ++k) {
      const uint64_t before = load_u64(p.data() + g.postings_offset + 8 * (k - 1));
      const uint64_t id = load_u64(p.data() + g.postings_offset + 8 * k);
      if (id <= before) {
        return Err(corrupt(
            fmt::format("secondary equality sidecar group {} node IDs are not strictly increasing", i)));
      }
    }
    previous_hash = hash;
    previous_end = end;
  }
  return {};
}

Result<void> validate_range_sidecar(SidecarBytes p) {
  VS_TRY(check_range_sidecar_header(p));
  const uint64_t n = load_u64(p.data());
  if (n == 0) return {};
  NumericRangeSortKey previous = VS_TRY(read_range_sidecar_entry(p, entry_offset(0)));
  uint64_t previous_id = VS_TRY(read_u64(p, entry_offset(0) + 24));
  for (uint64_t i = 1; i < n; ++i) {
    NumericRangeSortKey key = VS_TRY(read_range_sidecar_entry(p, entry_offset(i)));
    uint64_t id = VS_TRY(read_u64(p, entry_offset(i) + 24));
    // Strict order on the pair: (K, 4) then (K, 9) passes, while a repeated (K, 4) or a smaller id
    // under the same key fails.
    if (compare_tuples(key, id, previous, previous_id) <= 0) {
      return Err(corrupt(
          fmt::format("secondary range sidecar entries are not strictly increasing at entry {}", i)));
    }
    previous = key;
    previous_id = id;
  }
  return {};
}

// Does not run the header check or look at order; each read is checked alone. An error can
// therefore come after some callbacks have run, and the caller must be ready to discard what it
// gathered.
Result<void> visit_equality_sidecar(SidecarBytes p, absl::FunctionRef<void(uint64_t)> on_group,
                                    absl::FunctionRef<void(uint64_t, uint64_t)> on_posting) {
  const uint64_t g = VS_TRY(read_u64(p, 0));
  for (uint64_t i = 0; i < g; ++i) {
    if (i > (std::numeric_limits<uint64_t>::max() - 8) / kEqualityGroupRowBytes) {
      return Err(corrupt("u64 offset overflow"));
    }
    const uint64_t row = 8 + kEqualityGroupRowBytes * i;
    const uint64_t hash = VS_TRY(read_u64(p, row));
    const uint64_t offset = VS_TRY(read_u64(p, row + 8));
    const uint32_t count = VS_TRY(read_u32(p, row + 16));
    // Called before the group's ids are read, and also for a group that has none.
    on_group(hash);
    for (uint64_t k = 0; k < count; ++k) {
      if (offset > std::numeric_limits<uint64_t>::max() - 8 * k) return Err(corrupt("u64 offset overflow"));
      on_posting(hash, VS_TRY(read_u64(p, offset + 8 * k)));
    }
  }
  return {};
}

Result<void> visit_range_sidecar(SidecarBytes p, absl::FunctionRef<void(const RangeSidecarEntry&)> on_entry) {
  const uint64_t n = VS_TRY(read_u64(p, 0));
  for (uint64_t i = 0; i < n; ++i) {
    if (i > (std::numeric_limits<uint64_t>::max() - 32) / kRangeEntryBytes) {
      return Err(corrupt("u64 offset overflow"));
    }
    RangeSidecarEntry e;
    e.id = VS_TRY(read_u64(p, entry_offset(i) + 24));  // an entry past the end fails here
    e.key = VS_TRY(read_range_sidecar_entry(p, entry_offset(i)));
    on_entry(e);
  }
  return {};
}

// An absent hash is a success holding an empty optional; an error means corrupt data. Only the
// matching group's range is checked, and the table is assumed to be sorted.
Result<std::optional<EqualityGroup>> find_equality_group(SidecarBytes p, uint64_t value_hash) {
  const EqualitySidecarHeader h = VS_TRY(check_equality_sidecar_header(p));
  uint64_t lo = 0, hi = h.group_count;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const uint64_t row = 8 + kEqualityGroupRowBytes * mid;
    const uint64_t hash = load_u64(p.data() + row);  // inside the checked table
    if (hash < value_hash) {
      lo = mid + 1;
    } else if (hash > value_hash) {
      hi = mid;
    } else {
      return std::optional<EqualityGroup>(VS_TRY(read_equality_sidecar_group(p, h.postings_start, row)));
    }
  }
  return std::optional<EqualityGroup>();
}

Result<uint64_t> read_equality_posting(SidecarBytes p, const EqualityGroup& g, uint64_t position) {
  if (position >= g.posting_count) {
    return Err(corrupt(fmt::format("secondary equality posting position {} exceeds group count {}", position,
                                   g.posting_count)));
  }
  if (position > (std::numeric_limits<uint64_t>::max() - g.postings_offset) / 8) {
    return Err(corrupt("secondary equality posting byte offset overflow"));
  }
  return read_u64(p, g.postings_offset + 8 * position);
}

// Finds the first position at or after `start` whose id is at least min_id, and returns that
// position with its id. It gallops forward from `start` and then bisects, so a nearby target costs
// few reads.
Result<std::optional<std::pair<uint64_t, uint64_t>>> seek_equality_postings(SidecarBytes p,
                                                                            const EqualityGroup& g,
                                                                            uint64_t start, uint64_t min_id) {
  using Hit = std::optional<std::pair<uint64_t, uint64_t>>;
  const uint64_t count = g.posting_count;
  if (start >= count) return Hit();
  if (count > std::numeric_limits<uint64_t>::max() / 8 ||
      g.postings_offset > std::numeric_limits<uint64_t>::max() - 8 * count) {
    return Err(corrupt("secondary equality group range overflow"));
  }
  const uint64_t end = g.postings_offset + 8 * count;
  // One check of the whole group here is what allows `at` to load without checking.
  if (end > p.size()) {
    return Err(corrupt(fmt::format("secondary equality group range [{}, {}) exceeds file length {}",
                                   g.postings_offset, end, p.size())));
  }
  auto at = [&](uint64_t i) { return load_u64(p.data() + g.postings_offset + 8 * i); };
  if (at(start) >= min_id) return Hit(std::pair{start, at(start)});
  uint64_t lo = start + 1, hi = count, step = 1;
  uint64_t probe = start + 1;
  // Probes start + 1, + 2, + 4 and so on. For ids 10, 20, 30, 40, 50 with start 0 and min_id 45,
  // positions 1 and 2 are too small and 4 is a hit, so the bisection runs over [3, 5) and returns
  // position 4 with id 50.
  while (probe < count) {
    if (at(probe) >= min_id) {
      hi = probe + 1;
      break;
    }
    lo = probe + 1;
    if (step > std::numeric_limits<uint64_t>::max() / 2) break;
    step *= 2;
    if (start > std::numeric_limits<uint64_t>::max() - step) break;
    probe = start + step;
  }
  // If no probe hit, hi is still count and the rest of the group is searched; ending with lo ==
  // count means that no id is large enough.
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (at(mid) < min_id) lo = mid + 1; else hi = mid;
  }
  if (lo < count) return Hit(std::pair{lo, at(lo)});
  return Hit();
}

Result<std::vector<uint64_t>> read_equality_group_ids(SidecarBytes p, const EqualityGroup& g) {
  std::vector<uint64_t> ids;
  // The vector grows as reads succeed instead of being sized from the stored count, so a false
  // count fails at the first read past the end without a huge allocation.
  for (uint64_t i = 0; i < g.posting_count; ++i) ids.push_back(VS_TRY(read_equality_posting(p, g, i)));
  return ids;
}

Result<EqualityPostingsPage> read_equality_postings_page(SidecarBytes p,
                                                         absl::FunctionRef<bool(uint64_t)> tombstoned,
                                                         uint64_t value_hash, uint64_t start,
                                                         uint64_t page_size) {
  EqualityPostingsPage page;
  auto group = VS_TRY(find_equality_group(p, value_hash));
  if (!group) return page;
  const uint64_t count = group->posting_count;
  if (start >= count) {
    page.end = count;
    return page;
  }
  // A page size of 0 is treated as 1, so that a caller continuing from page.end always moves
  // forward.
  const uint64_t size = std::max<uint64_t>(page_size, 1);
  const uint64_t stop = start > std::numeric_limits<uint64_t>::max() - size ? std::numeric_limits<uint64_t>::max()
                                                                             : start + size;
  // `end` counts stored positions, not returned ids. With 10 postings, start 8 and size 4, stop is
  // 12, end is 10 and the page is exhausted. Tombstoned ids use up positions, so a page can be
  // short or empty while more pages follow.
  page.end = std::min(count, stop);
  for (uint64_t i = start; i < page.end; ++i) {
    const uint64_t id = VS_TRY(read_equality_posting(p, *group, i));
    if (!tombstoned(id)) page.ids.push_back(id);
  }
  page.exhausted = stop >= count;
  return page;
}

namespace {

// One entry's key, checked unless the whole payload already was.
Result<NumericRangeSortKey> range_entry_key(SidecarBytes p, uint64_t offset, bool validated) {
  // `validated` skips only the check of the key's content; the bounds are still checked below.
  if (!validated) return read_range_sidecar_entry(p, offset);
  if (offset > std::numeric_limits<uint64_t>::max() - 24 || offset + 24 > p.size()) {
    return Err(corrupt(fmt::format("byte slice at {} exceeds data length {}", offset, p.size())));
  }
  NumericRangeSortKey key;
  std::memcpy(key.data(), p.data() + offset, key.size());
  return key;
}

}  // namespace

// Returns the first position whose (key, id) is not below the given pair, or is above it when
// after_equal is set; n if there is none. For (A, 1), (A, 5), (B, 2) and the pair (A, 5), that is
// 1 without after_equal and 2 with it.
Result<uint64_t> range_sidecar_bound_position(SidecarBytes p, const NumericRangeSortKey& key, uint64_t id,
                                              bool after_equal, bool validated) {
  const uint64_t n = VS_TRY(read_u64(p, 0));
  uint64_t lo = 0, hi = n;
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const NumericRangeSortKey k = VS_TRY(range_entry_key(p, entry_offset(mid), validated));
    const uint64_t i = VS_TRY(read_u64(p, entry_offset(mid) + 24));
    const int c = compare_tuples(k, i, key, id);
    if (c < 0 || (c == 0 && after_equal)) lo = mid + 1; else hi = mid;
  }
  return lo;
}

Result<std::vector<RangeSidecarEntry>> range_sidecar_scan(SidecarBytes p,
                                                          absl::FunctionRef<bool(uint64_t)> tombstoned,
                                                          const RangeKeyBound& lower, const RangeKeyBound& upper,
                                                          const std::optional<RangeSidecarEntry>& resume,
                                                          uint64_t limit, bool validated) {
  std::vector<RangeSidecarEntry> out;
  const uint64_t n = VS_TRY(read_u64(p, 0));
  if (n == 0) return out;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t start = 0;
  if (lower.kind == RangeBoundKind::Unbounded) {
    if (resume) start = VS_TRY(range_sidecar_bound_position(p, resume->key, resume->id, true, validated));
  } else {
    const bool exclusive = lower.kind == RangeBoundKind::Exclusive;
    // Widens the key bound to a pair: id 0 sorts before or at any entry with that key, so an
    // inclusive bound keeps them all, and the largest id together with after_equal skips them all.
    const uint64_t lower_id = exclusive ? kMax : 0;
    // Starts from whichever lies further along. If the exclusive bound is K and the resume entry
    // is (K, 7), the bound wins and the remaining entries of K are skipped.
    if (resume && compare_tuples(lower.key, lower_id, resume->key, resume->id) <= 0) {
      start = VS_TRY(range_sidecar_bound_position(p, resume->key, resume->id, true, validated));
    } else {
      start = VS_TRY(range_sidecar_bound_position(p, lower.key, lower_id, exclusive, validated));
    }
  }
  for (uint64_t i = start; i < n; ++i) {
    RangeSidecarEntry e;
    e.id = VS_TRY(read_u64(p, entry_offset(i) + 24));  // an entry past the end fails here
    e.key = VS_TRY(range_entry_key(p, entry_offset(i), validated));
    // Only keys are compared, so an inclusive upper bound keeps every id of its key. The entries
    // are sorted, so the first one past the bound ends the scan.
    if (upper.kind != RangeBoundKind::Unbounded) {
      const int c = compare_keys(e.key, upper.key);
      if (c > 0 || (c == 0 && upper.kind == RangeBoundKind::Exclusive)) break;
    }
    // Skipped before the limit is tested, so tombstoned entries do not count towards it.
    if (tombstoned(e.id)) continue;
    out.push_back(e);
    if (out.size() >= limit) break;
  }
  return out;
}

}  // namespace velstrand
