// Reading a compound sidecar payload (layout: compound_sidecar.h) and deciding
// how far to trust it.
#include "index/compound_sidecar_read.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "util/byte_order.h"
#include "util/bytes.h"
#include "util/hash.h"

namespace velstrand {

namespace {

// Reads sidecar payloads at two levels of trust. open_compound_sidecar checks the header, the
// region layout and the repeated key count, which is enough to find keys by bisection.
// validate_compound_sidecar_image adds the CRC and a full pass over every key and id. The two
// range queries take a header the caller already has, walk the keys between two bounds and recheck
// the entries they touch as they go. Offsets taken from the payload go through overflow-checked
// sums and bounds-checked reads, and a failure comes back as a corrupt-sidecar error.
constexpr uint8_t kMagic[8] = {'V', 'L', 'C', 'I', 'X', '0', '1', 0};
constexpr uint64_t kCrcStart = 104;

EngineError corrupt(std::string_view detail) { return corrupt_compound_sidecar_error(detail); }

// The name says which quantity overflowed and ends up in the error text. Without the check, a huge
// stored offset could wrap to a small one and pass the bounds tests that follow.
Result<uint64_t> add(uint64_t a, uint64_t b, std::string_view name) {
  uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return Err(compound_sidecar_overflow_error(name));
  return out;
}

Result<uint64_t> mul(uint64_t a, uint64_t b, std::string_view name) {
  uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return Err(compound_sidecar_overflow_error(name));
  return out;
}

// Must compute the same mask as field_kind_mask in the writer, or sound payloads would be refused.
uint16_t expected_flags(std::span<const SecondaryIndexFieldManifest> fields) {
  uint16_t flags = 0;
  for (const SecondaryIndexFieldManifest& f : fields) flags |= f.is_property() ? 2 : 1;
  return flags;
}

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  // An empty prefix matches every key; it is handled apart because an empty span may have a null
  // pointer, which memcmp must not be given.
  return key.size() >= prefix.size() &&
         (prefix.empty() || std::memcmp(key.data(), prefix.data(), prefix.size()) == 0);
}

// The first key position not below `lower`, by bisection.
Result<uint64_t> lower_position(CompoundSidecarBytes image, const CompoundSidecarHeader& h,
                                std::span<const uint8_t> lower) {
  // Relies on the keys being in ascending order, which is not checked here. Keys in [0, lo) are
  // below the bound and keys in [hi, key_count) are not, so when all keys are below it the result
  // is key_count.
  uint64_t lo = 0, hi = h.key_count;
  while (lo < hi) {
    // Written this way so that the midpoint cannot overflow, as lo + hi could.
    const uint64_t mid = lo + (hi - lo) / 2;
    const auto key = VS_TRY(read_compound_key_bytes(image, h, mid));
    if (compare_bytes(key, lower) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Calls `handle(position, key)` for every key of the range in order until
// it answers false.
template <typename Handle>
Result<void> walk_keys(CompoundSidecarBytes image, const CompoundSidecarHeader& h,
                       std::span<const SecondaryIndexFieldManifest> fields, const CompoundKeyRange& range,
                       Handle&& handle) {
  // With no lower bound the walk starts at the first key.
  uint64_t p = range.lower ? VS_TRY(lower_position(image, h, *range.lower)) : 0;
  for (; p < h.key_count; ++p) {
    const auto key = VS_TRY(read_compound_key_bytes(image, h, p));
    // The upper bound is exclusive, and since keys ascend, no later key can be in range either.
    if (compare_bytes(key, range.upper) >= 0) break;
    // An exclusive bound rules out every key that begins with it, not just the equal one. With a
    // bound of bytes 10 20, the key 10 20 05 sorts after it but is skipped, and 10 21 is the first
    // that can be kept.
    if (range.lower && range.lower_exclusive && starts_with(key, *range.lower)) continue;
    // Keys are decoded only once they are in range, so the handler never gets a malformed one,
    // while keys passed over by the bisection or the skip above are not decoded.
    VS_TRY(decode_compound_sidecar_key(key, fields));
    if (!VS_TRY(handle(p, key))) break;
  }
  return {};
}

// A run of ids located in the payload: start is an offset from the first payload byte and count is
// in ids, not bytes. posting_span makes one only after the whole run is known to fit the postings
// region.
struct PostingSpan {
  uint64_t start = 0;
  uint64_t count = 0;
};

Result<PostingSpan> posting_span(const CompoundSidecarHeader& h, const CompoundKeyTableEntry& e, uint64_t i) {
  // Turns the entry's region-relative offset into a payload offset. With the region at 208, an
  // entry offset of 8 and 2 ids, the run is [216, 232), which must end by the region's end. i is
  // used only in the message.
  const uint64_t start = VS_TRY(add(h.postings_region_offset, e.postings_offset, "posting start"));
  const uint64_t size = VS_TRY(mul(e.posting_count, 8, "posting bytes"));
  const uint64_t end = VS_TRY(add(start, size, "posting end"));
  const uint64_t region_end = VS_TRY(add(h.postings_region_offset, h.postings_region_length, "postings end"));
  if (end > region_end) {
    return Err(corrupt(fmt::format("compound sidecar postings for key {} exceed postings region", i)));
  }
  return PostingSpan{start, e.posting_count};
}

}  // namespace

EngineError compound_sidecar_overflow_error(std::string_view name) {
  return corrupt(fmt::format("compound sidecar {} overflow", name));
}

Result<uint64_t> read_compound_sidecar_u64(CompoundSidecarBytes image, uint64_t offset) {
  // The first test keeps the subtraction from wrapping. Comparing offset + 8 with the size instead
  // could wrap for an offset near the top of the range and let it through.
  if (offset > image.size() || image.size() - offset < 8) {
    return Err(corrupt("compound sidecar u64 read out of bounds"));
  }
  return get_le<uint64_t>(image.data() + offset);
}

Result<uint32_t> read_compound_sidecar_u32(CompoundSidecarBytes image, uint64_t offset) {
  if (offset > image.size() || image.size() - offset < 4) {
    return Err(corrupt("compound sidecar u32 read out of bounds"));
  }
  return get_le<uint32_t>(image.data() + offset);
}

Result<CompoundSidecarHeader> read_compound_sidecar_header(CompoundSidecarBytes image) {
  // Must come first: the fixed-offset reads below go through a raw pointer and rely on all 120
  // bytes being present.
  if (image.size() < kCompoundSidecarHeaderLen) {
    return Err(corrupt(fmt::format("compound sidecar length {} is shorter than header length {}", image.size(),
                                   kCompoundSidecarHeaderLen)));
  }
  const uint8_t* b = image.data();
  if (std::memcmp(b, kMagic, 8) != 0) return Err(corrupt("compound sidecar magic does not match VLCIX01"));
  if (const uint16_t v = get_le<uint16_t>(b + 8); v != 1) {
    return Err(corrupt(fmt::format("compound sidecar version {} is unsupported", v)));
  }
  if (const uint16_t len = get_le<uint16_t>(b + 10); len != kCompoundSidecarHeaderLen) {
    return Err(corrupt(fmt::format("compound sidecar header length {} != {}", len, kCompoundSidecarHeaderLen)));
  }
  if (get_le<uint16_t>(b + 14) != 0) return Err(corrupt("compound sidecar reserved0 must be zero"));
  if (std::any_of(b + 104, b + 120, [](uint8_t x) { return x != 0; })) {
    return Err(corrupt("compound sidecar reserved1 must be zero"));
  }
  CompoundSidecarHeader h;
  // From here on values are only copied out. Whether they suit the declaration and each other is
  // decided in check_compound_sidecar_layout.
  h.target_kind = b[12];
  h.index_kind = b[13];
  h.index_id = get_le<uint64_t>(b + 16);
  h.declaration_fingerprint = get_le<uint64_t>(b + 24);
  h.field_count = get_le<uint16_t>(b + 32);
  h.field_flags = get_le<uint16_t>(b + 34);
  h.key_count = get_le<uint64_t>(b + 36);
  h.posting_count = get_le<uint64_t>(b + 44);
  h.key_table_offset = VS_TRY(read_compound_sidecar_u64(image, 52));
  h.key_table_length = VS_TRY(read_compound_sidecar_u64(image, 60));
  h.key_bytes_offset = VS_TRY(read_compound_sidecar_u64(image, 68));
  h.key_bytes_length = VS_TRY(read_compound_sidecar_u64(image, 76));
  h.postings_region_offset = VS_TRY(read_compound_sidecar_u64(image, 84));
  h.postings_region_length = VS_TRY(read_compound_sidecar_u64(image, 92));
  h.crc32 = get_le<uint32_t>(b + 100);
  return h;
}

Result<void> check_compound_sidecar_layout(const CompoundSidecarHeader& h, uint64_t len,
                                           const CompoundSidecarContext& x) {
  const uint8_t target = x.is_edge ? 2 : 1;
  const uint8_t kind = x.kind == SecondaryIndexKind::Range ? 2 : 1;
  // The first group of tests ties the payload to the declaration, so a well-formed sidecar of
  // another index is refused before its offsets are looked at.
  if (h.target_kind != target) {
    return Err(corrupt(fmt::format("compound sidecar target kind {} does not match declaration {}", h.target_kind,
                                   target)));
  }
  if (h.index_kind != kind) {
    return Err(corrupt(
        fmt::format("compound sidecar index kind {} does not match declaration {}", h.index_kind, kind)));
  }
  if (h.index_id != x.index_id) {
    return Err(corrupt(
        fmt::format("compound sidecar index id {} does not match declaration {}", h.index_id, x.index_id)));
  }
  if (h.declaration_fingerprint != x.declaration_fingerprint) {
    return Err(corrupt(fmt::format("compound sidecar declaration fingerprint {} does not match {}",
                                   h.declaration_fingerprint, x.declaration_fingerprint)));
  }
  if (h.field_count != x.fields.size()) {
    return Err(corrupt(fmt::format("compound sidecar field count {} does not match declaration {}", h.field_count,
                                   x.fields.size())));
  }
  if (const uint16_t flags = expected_flags(x.fields); h.field_flags != flags) {
    return Err(
        corrupt(fmt::format("compound sidecar flags {} do not match declaration {}", h.field_flags, flags)));
  }
  const std::pair<std::string_view, uint64_t> aligned[] = {{"key table offset", h.key_table_offset},
                                                           {"key bytes offset", h.key_bytes_offset},
                                                           {"postings offset", h.postings_region_offset}};
  // The writer meets this by construction: 120 and 128 + 24 * n are multiples of 8, and the
  // postings offset is rounded up to one.
  for (const auto& [name, value] : aligned) {
    if (value % 8 != 0) return Err(corrupt(fmt::format("compound sidecar {} {} is not 8-byte aligned", name, value)));
  }
  // The extra 8 bytes are the repeated key count at the head of the table, so 2 keys need 2 * 24 +
  // 8 = 56.
  const uint64_t table = VS_TRY(add(VS_TRY(mul(h.key_count, kCompoundSidecarEntryLen, "key table bytes")), 8,
                                    "key table length"));
  if (h.key_table_length != table) {
    return Err(corrupt(fmt::format("compound sidecar key table length {} does not match expected {}",
                                   h.key_table_length, table)));
  }
  const uint64_t postings = VS_TRY(mul(h.posting_count, 8, "postings bytes"));
  if (h.postings_region_length != postings) {
    return Err(corrupt(fmt::format("compound sidecar postings length {} does not match expected {}",
                                   h.postings_region_length, postings)));
  }
  // All three ends are computed with overflow checks before any comparison, so the order tests
  // below never work on a wrapped sum.
  const uint64_t table_end = VS_TRY(add(h.key_table_offset, h.key_table_length, "key table end"));
  const uint64_t keys_end = VS_TRY(add(h.key_bytes_offset, h.key_bytes_length, "key bytes end"));
  const uint64_t postings_end = VS_TRY(add(h.postings_region_offset, h.postings_region_length, "postings end"));
  if (h.key_table_offset < kCompoundSidecarHeaderLen) return Err(corrupt("compound sidecar key table overlaps header"));
  // Together these tests put the regions in the order table, key bytes, postings, with no overlap.
  // A table at [120, 176) allows key bytes from 176 on; if those end at 206, postings may start at
  // 208.
  if (h.key_bytes_offset < table_end) return Err(corrupt("compound sidecar key table overlaps key bytes region"));
  if (h.postings_region_offset < keys_end) return Err(corrupt("compound sidecar key bytes overlap postings region"));
  // The postings are the last region, so a payload cut short or with bytes added at its end fails
  // here.
  if (postings_end != len) {
    return Err(corrupt(
        fmt::format("compound sidecar postings end {} does not match file length {}", postings_end, len)));
  }
  return {};
}

Result<CompoundSidecarHeader> open_compound_sidecar(CompoundSidecarBytes image,
                                                    const CompoundSidecarContext& expectation) {
  CompoundSidecarHeader h = VS_TRY(read_compound_sidecar_header(image));
  VS_TRY(check_compound_sidecar_layout(h, image.size(), expectation));
  // Can be read only after the layout check, which confirms where the table lies. Neither the CRC
  // nor any table entry is looked at here; that is left to validate_compound_sidecar_image.
  const uint64_t count = VS_TRY(read_compound_sidecar_u64(image, h.key_table_offset));
  if (count != h.key_count) {
    return Err(corrupt(
        fmt::format("compound sidecar key table count {} does not match header {}", count, h.key_count)));
  }
  return h;
}

Result<CompoundKeyTableEntry> read_compound_key_table_entry(CompoundSidecarBytes image, uint64_t table_offset,
                                                            uint64_t i) {
  // Entry i starts after the 8-byte count: with the table at 120, entry 2 is at 120 + 8 + 48 =
  // 176. Only the image's end is checked, so callers must keep i below the key count or they read
  // bytes of a later region as an entry.
  const uint64_t rel = VS_TRY(mul(i, kCompoundSidecarEntryLen, "key table entry"));
  const uint64_t at = VS_TRY(add(VS_TRY(add(table_offset, 8, "key table entry offset")), rel,
                                 "key table entry offset"));
  CompoundKeyTableEntry e;
  e.key_offset = VS_TRY(read_compound_sidecar_u64(image, at));
  // The fields are packed at 0, 8, 12 and 20 within the entry, so the postings offset is not
  // 8-byte aligned there.
  e.key_len = VS_TRY(read_compound_sidecar_u32(image, VS_TRY(add(at, 8, "key table entry offset"))));
  e.postings_offset = VS_TRY(read_compound_sidecar_u64(image, VS_TRY(add(at, 12, "key table entry offset"))));
  e.posting_count = VS_TRY(read_compound_sidecar_u32(image, VS_TRY(add(at, 20, "key table entry offset"))));
  return e;
}

Result<std::span<const uint8_t>> read_compound_key_bytes(CompoundSidecarBytes image, const CompoundSidecarHeader& h,
                                                         uint64_t i) {
  const CompoundKeyTableEntry e = VS_TRY(read_compound_key_table_entry(image, h.key_table_offset, i));
  const uint64_t start = VS_TRY(add(h.key_bytes_offset, e.key_offset, "key start"));
  const uint64_t end = VS_TRY(add(start, e.key_len, "key end"));
  // Even the shortest valid key has one 3-byte component, so a length of 0 can only be damage.
  if (e.key_len == 0) return Err(corrupt(fmt::format("compound sidecar key {} is empty", i)));
  const uint64_t region_end = VS_TRY(add(h.key_bytes_offset, h.key_bytes_length, "key bytes end"));
  if (end > region_end) return Err(corrupt(fmt::format("compound sidecar key {} exceeds key bytes region", i)));
  // The region test above trusts the header's numbers; this one uses the image itself, so the
  // subspan stays inside it whatever header was passed in.
  if (end > image.size() || end < start) return Err(corrupt("compound sidecar key range out of bounds"));
  return image.subspan(static_cast<size_t>(start), static_cast<size_t>(e.key_len));
}

Result<CompoundSidecarHeader> validate_compound_sidecar_image(CompoundSidecarBytes image,
                                                              const CompoundSidecarContext& x,
                                                              std::optional<CompoundPostingVisitor> on_posting) {
  const CompoundSidecarHeader h = VS_TRY(open_compound_sidecar(image, x));
  if (image.size() < kCrcStart) return Err(corrupt("compound sidecar is too short for CRC"));
  // Checked before the table is walked, so damage from byte 104 on is reported as a mismatch and
  // not as whichever entry it happens to break.
  if (const uint32_t crc = crc32_ieee(image.subspan(kCrcStart)); crc != h.crc32) {
    return Err(corrupt(fmt::format("compound sidecar CRC mismatch: expected {}, got {}", h.crc32, crc)));
  }
  // key_at and postings_at hold where the next key and the next run of ids must begin, relative to
  // their regions. Requiring each entry to start exactly there rules out gaps, overlaps and two
  // entries sharing bytes.
  uint64_t key_at = 0, postings_at = 0, sum = 0;
  std::span<const uint8_t> previous;
  for (uint64_t i = 0; i < h.key_count; ++i) {
    const CompoundKeyTableEntry e = VS_TRY(read_compound_key_table_entry(image, h.key_table_offset, i));
    if (e.key_offset != key_at) {
      return Err(corrupt(
          fmt::format("compound sidecar key {} offset {} is not contiguous after {}", i, e.key_offset, key_at)));
    }
    const uint64_t start = VS_TRY(add(h.key_bytes_offset, e.key_offset, "key start"));
    const uint64_t end = VS_TRY(add(start, e.key_len, "key end"));
    const uint64_t region_end = VS_TRY(add(h.key_bytes_offset, h.key_bytes_length, "key bytes end"));
    // Being inside the key region also means being inside the image, because the layout check put
    // the region's end at or before the postings, which end at the image's length.
    if (end > region_end) {
      return Err(corrupt(fmt::format("compound sidecar key {} range [{}, {}) exceeds key bytes region", i, start, end)));
    }
    if (e.key_len == 0) return Err(corrupt(fmt::format("compound sidecar key {} is empty", i)));
    const auto key = image.subspan(static_cast<size_t>(start), e.key_len);
    VS_TRY(decode_compound_sidecar_key(key, x.fields));
    // Equal keys are refused as well as descending ones; the bisection in lower_position depends
    // on this order. previous is a view into the image, so nothing is copied.
    if (i > 0 && compare_bytes(key, previous) <= 0) {
      return Err(corrupt(fmt::format("compound sidecar keys are not strictly increasing at key {}", i)));
    }
    if (e.posting_count == 0) return Err(corrupt(fmt::format("compound sidecar key {} has no postings", i)));
    if (e.postings_offset != postings_at) {
      return Err(corrupt(fmt::format("compound sidecar postings for key {} offset {} is not contiguous after {}", i,
                                     e.postings_offset, postings_at)));
    }
    const PostingSpan span = VS_TRY(posting_span(h, e, i));
    uint64_t last = 0;
    for (uint64_t j = 0; j < span.count; ++j) {
      const uint64_t id = VS_TRY(read_compound_sidecar_u64(image, span.start + 8 * j));
      // The first id has nothing to be compared with; the j > 0 test is what lets a run start with
      // id 0.
      if (j > 0 && id <= last) {
        return Err(corrupt(fmt::format("compound sidecar postings for key {} are not strictly increasing", i)));
      }
      last = id;
      // The visitor runs while checking is still under way, so it may have been given ids when a
      // later key fails. What it gathered should count only once this call returns a header. An
      // error from the visitor ends the pass and is returned.
      if (on_posting) VS_TRY((*on_posting)(key, id));
    }
    key_at = e.key_offset + e.key_len;
    postings_at = e.postings_offset + 8 * uint64_t{e.posting_count};
    if (__builtin_add_overflow(sum, uint64_t{e.posting_count}, &sum)) {
      return Err(corrupt("compound sidecar posting count overflow"));
    }
    previous = key;
  }
  // Both cursors must end exactly at their region's length, so no unused bytes can hide after the
  // last key or id. With no keys the loop does not run, and both lengths and the posting count
  // must then be 0.
  if (key_at != h.key_bytes_length) {
    return Err(corrupt(
        fmt::format("compound sidecar key bytes used {} does not match header {}", key_at, h.key_bytes_length)));
  }
  if (postings_at != h.postings_region_length) {
    return Err(corrupt(fmt::format("compound sidecar postings used {} does not match header {}", postings_at,
                                   h.postings_region_length)));
  }
  if (sum != h.posting_count) {
    return Err(corrupt(
        fmt::format("compound sidecar posting count sum {} does not match header {}", sum, h.posting_count)));
  }
  return h;
}

Result<std::vector<uint64_t>> collect_compound_postings(CompoundSidecarBytes image, const CompoundSidecarHeader& h,
                                                        std::span<const SecondaryIndexFieldManifest> fields,
                                                        const CompoundKeyRange& range, uint64_t limit) {
  std::vector<uint64_t> out;
  // Ids come out in key order and ascend only within one key, so the result as a whole need not be
  // sorted, and an id stored under two keys of the range appears twice.
  VS_TRY(walk_keys(image, h, fields, range, [&](uint64_t p, std::span<const uint8_t>) -> Result<bool> {
    // Matters for a limit of 0, where the first key in range would otherwise be read for nothing;
    // later calls are prevented by the return value below.
    if (out.size() >= limit) return false;
    const CompoundKeyTableEntry e = VS_TRY(read_compound_key_table_entry(image, h.key_table_offset, p));
    if (e.posting_count == 0) return Err(corrupt(fmt::format("compound sidecar key {} has no postings", p)));
    const PostingSpan span = VS_TRY(posting_span(h, e, p));
    // The last key may be taken in part: with a limit of 5, 3 ids collected and 4 in this key, 2
    // are read. The order check then covers just those 2.
    const uint64_t take = std::min<uint64_t>(limit - out.size(), span.count);
    uint64_t last = 0;
    for (uint64_t j = 0; j < take; ++j) {
      const uint64_t id = VS_TRY(read_compound_sidecar_u64(image, span.start + 8 * j));
      if (j > 0 && id <= last) {
        return Err(corrupt(fmt::format("compound sidecar postings for key {} are not strictly increasing", p)));
      }
      last = id;
      out.push_back(id);
    }
    return out.size() < limit;
  }));
  return out;
}

Result<uint64_t> count_compound_postings(CompoundSidecarBytes image, const CompoundSidecarHeader& h,
                                         std::span<const SecondaryIndexFieldManifest> fields,
                                         const CompoundKeyRange& range, uint64_t limit) {
  uint64_t sum = 0;
  // Adds up the counts from the table without reading any ids. Whole keys are counted, so the
  // result can pass the limit: counts of 3 and 4 with a limit of 5 give 7. An id under two keys
  // counts twice.
  VS_TRY(walk_keys(image, h, fields, range, [&](uint64_t p, std::span<const uint8_t>) -> Result<bool> {
    const CompoundKeyTableEntry e = VS_TRY(read_compound_key_table_entry(image, h.key_table_offset, p));
    // On overflow the sum sticks at the largest value, which is below no limit, so the walk stops
    // there and the result cannot wrap to a small number.
    if (__builtin_add_overflow(sum, uint64_t{e.posting_count}, &sum)) sum = std::numeric_limits<uint64_t>::max();
    return sum < limit;
  }));
  return sum;
}

}  // namespace velstrand
