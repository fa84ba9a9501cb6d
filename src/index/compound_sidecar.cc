// The payload of a compound sidecar.
#include "index/compound_sidecar.h"

#include <algorithm>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "index/compound_key_decode.h"
#include "util/byte_order.h"
#include "util/hash.h"

namespace velstrand {

namespace {

// Builds a whole sidecar payload in memory from unordered key and id pairs. Entries are first
// checked and grouped in a sorted map, then each region's offset and length is computed with
// overflow checks, and only then are bytes written, front to back. The table, the key bytes and
// the ids are each written by a pass over the same map, so the offsets in the table match what
// follows. The CRC goes in last, over bytes that are already final.
constexpr uint8_t kMagic[8] = {'V', 'L', 'C', 'I', 'X', '0', '1', 0};

// True when the sum does not fit in 64 bits; out then holds the wrapped value and must not be
// used.
bool add_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_add_overflow(a, b, &out); }
bool mul_overflows(uint64_t a, uint64_t b, uint64_t& out) { return __builtin_mul_overflow(a, b, &out); }

uint16_t field_kind_mask(std::span<const SecondaryIndexFieldManifest> fields) {
  uint16_t mask = 0;
  // The bits are combined with OR, so repeats do not add up: two properties and one metadata field
  // give 3.
  for (const SecondaryIndexFieldManifest& f : fields) mask |= f.is_property() ? 2 : 1;
  return mask;
}

}  // namespace

CompoundSidecarContext CompoundSidecarContext::of(const SecondaryIndexManifestEntry& d) {
  CompoundSidecarContext e;
  if (d.target.is_field_list()) e.fields = d.target.fields;
  e.declaration_fingerprint = index_declaration_fingerprint(d);
  e.index_id = d.index_id;
  e.is_edge = d.target.is_edge();
  e.kind = d.kind;
  return e;
}

Result<Bytes> encode_compound_sidecar(const CompoundSidecarContext& c,
                                      std::span<const CompoundSidecarEntry> entries) {
  // Ordered by key bytes (unsigned), so the table comes out sorted.
  std::map<Bytes, std::vector<uint64_t>, BytesLess> keys;
  for (const CompoundSidecarEntry& e : entries) {
    // Checked before the key enters the map, so every key laid out below has passed the decoder.
    VS_TRY(decode_compound_sidecar_key(e.key, c.fields));
    keys[e.key].push_back(e.id);
  }
  uint64_t key_bytes = 0, postings = 0;
  for (auto& [key, ids] : keys) {
    std::sort(ids.begin(), ids.end());
    // unique drops only neighbouring repeats, hence the sort before it. The counts below are taken
    // after this, so a repeated pair is neither stored nor counted twice.
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    // A table entry stores both numbers as u32; this test is what lets the casts further down keep
    // their values.
    if (ids.size() > std::numeric_limits<uint32_t>::max() || key.size() > std::numeric_limits<uint32_t>::max()) {
      return Err(EngineError::invalid_operation(fmt::format(
          "compound secondary index unavailable: a key of {} bytes with {} ids does not fit a table entry",
          key.size(), ids.size())));
    }
    key_bytes += key.size();
    postings += ids.size();
  }
  const uint64_t n = keys.size();
  uint64_t table_len = 0, key_bytes_offset = 0, key_end = 0, postings_offset = 0, postings_len = 0, total = 0;
  // Two keys of 30 bytes in total give a table of 2 * 24 + 8 = 56 bytes, key bytes at 176 and
  // their end at 206. Adding 7 gives 213, and clearing the low three bits below puts the postings
  // at 208.
  if (mul_overflows(n, kCompoundSidecarEntryLen, table_len) || add_overflows(table_len, 8, table_len) ||
      add_overflows(kCompoundSidecarHeaderLen, table_len, key_bytes_offset) ||
      add_overflows(key_bytes_offset, key_bytes, key_end) || add_overflows(key_end, 7, postings_offset)) {
    return Err(corrupt_compound_sidecar_error("compound sidecar alignment overflow"));
  }
  postings_offset &= ~uint64_t{7};
  if (mul_overflows(postings, 8, postings_len) || add_overflows(postings_offset, postings_len, total)) {
    return Err(corrupt_compound_sidecar_error("compound sidecar file length overflow"));
  }
  // The decoder counts the fields only when there is an entry to decode, so with no entries this
  // is the test that refuses an empty field list.
  if (c.fields.empty() || c.fields.size() > kCompoundSidecarMaxFields) {
    return Err(EngineError::invalid_operation(fmt::format(
        "compound secondary index unavailable: field count {} is outside 1..={}", c.fields.size(),
        kCompoundSidecarMaxFields)));
  }

  Bytes out;
  out.reserve(total);
  out.insert(out.end(), std::begin(kMagic), std::end(kMagic));
  put_le<uint16_t>(out, 1);
  put_le<uint16_t>(out, static_cast<uint16_t>(kCompoundSidecarHeaderLen));
  out.push_back(c.is_edge ? 2 : 1);
  // The stored byte follows the enumerator's number, while the reader expects 2 for Range and 1
  // for any other kind; renumbering the enum would make the two disagree.
  out.push_back(static_cast<uint8_t>(static_cast<uint8_t>(c.kind) + 1));
  put_le<uint16_t>(out, 0);
  put_le<uint64_t>(out, c.index_id);
  put_le<uint64_t>(out, c.declaration_fingerprint);
  put_le<uint16_t>(out, static_cast<uint16_t>(c.fields.size()));
  put_le<uint16_t>(out, field_kind_mask(c.fields));
  put_le<uint64_t>(out, n);
  put_le<uint64_t>(out, postings);
  put_le<uint64_t>(out, kCompoundSidecarHeaderLen);
  put_le<uint64_t>(out, table_len);
  put_le<uint64_t>(out, key_bytes_offset);
  put_le<uint64_t>(out, key_bytes);
  put_le<uint64_t>(out, postings_offset);
  put_le<uint64_t>(out, postings_len);
  put_le<uint32_t>(out, 0);  // the CRC, filled in below
  out.insert(out.end(), 16, 0);
  put_le<uint64_t>(out, n);
  // Offsets in the table are relative to the start of their own region, not to the payload, so
  // both begin at 0.
  uint64_t key_at = 0, ids_at = 0;
  for (const auto& [key, ids] : keys) {
    put_le<uint64_t>(out, key_at);
    put_le<uint32_t>(out, static_cast<uint32_t>(key.size()));
    put_le<uint64_t>(out, ids_at);
    put_le<uint32_t>(out, static_cast<uint32_t>(ids.size()));
    key_at += key.size();
    ids_at += 8 * ids.size();
  }
  for (const auto& [key, ids] : keys) out.insert(out.end(), key.begin(), key.end());
  // Fills the gap of at most seven bytes up to the aligned postings offset, as from 206 to 208 in
  // the case above.
  out.resize(postings_offset, 0);
  for (const auto& [key, ids] : keys) {
    for (uint64_t id : ids) put_le<uint64_t>(out, id);
  }
  if (out.size() < 104) return Err(corrupt_compound_sidecar_error("compound sidecar is too short for CRC"));
  if (out.size() != total) {
    return Err(corrupt_compound_sidecar_error("compound sidecar writer produced inconsistent file length"));
  }
  const uint32_t crc = crc32_ieee(std::span<const uint8_t>(out).subspan(104));
  // Stored low byte first, as put_le does elsewhere. Bytes 100 to 103 lie before the summed range,
  // so writing them leaves the CRC valid.
  for (int i = 0; i < 4; ++i) out[100 + i] = static_cast<uint8_t>(crc >> (8 * i));
  return out;
}

}  // namespace velstrand
