// Reading a compound sidecar payload (layout: compound_sidecar.h) and
// deciding how far to trust it. Three levels:
//   - open_compound_sidecar: the header field by field, the layout against
//     the declaration and the key table's own count. Constant time; what
//     every walk runs first.
//   - validate_compound_sidecar_image: everything, key by key, and the
//     CRC-32 of bytes [104, end); feeds every (key, id) to a visitor.
//   - the walks (collect_compound_postings, count_compound_postings): only
//     the keys and postings they touch are checked.
//
// Stored bytes are untrusted: every read is bounds-checked and every sum is
// checked for overflow. Every failure is CorruptRecord
// "compound secondary index unavailable: corrupt sidecar {detail}". All
// functions are pure over the image and may run on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/functional/function_ref.h>

#include "index/compound_key_decode.h"
#include "index/compound_sidecar.h"
#include "index/secondary_index.h"
#include "util/result.h"

namespace velstrand {

using CompoundSidecarBytes = std::span<const uint8_t>;

struct CompoundSidecarHeader {
  uint8_t target_kind = 0;  // 1 node, 2 edge
  uint8_t index_kind = 0;   // 1 equality, 2 range
  uint64_t index_id = 0;
  uint64_t declaration_fingerprint = 0;
  uint16_t field_count = 0;
  uint16_t field_flags = 0;
  uint64_t key_count = 0;
  uint64_t posting_count = 0;
  uint64_t key_table_offset = 0;
  uint64_t key_table_length = 0;
  uint64_t key_bytes_offset = 0;
  uint64_t key_bytes_length = 0;
  uint64_t postings_region_offset = 0;
  uint64_t postings_region_length = 0;
  uint32_t crc32 = 0;
};

struct CompoundKeyTableEntry {
  uint64_t key_offset = 0;     // from the start of the key bytes region
  uint32_t key_len = 0;
  uint64_t postings_offset = 0;  // bytes from the start of the postings region
  uint32_t posting_count = 0;
};

// "compound sidecar {name} overflow".
EngineError compound_sidecar_overflow_error(std::string_view name);

Result<uint64_t> read_compound_sidecar_u64(CompoundSidecarBytes image, uint64_t offset);
Result<uint32_t> read_compound_sidecar_u32(CompoundSidecarBytes image, uint64_t offset);

Result<CompoundSidecarHeader> read_compound_sidecar_header(CompoundSidecarBytes image);
Result<void> check_compound_sidecar_layout(const CompoundSidecarHeader& header, uint64_t image_len,
                                           const CompoundSidecarContext& expectation);
// Header, layout and the key table's own count.
Result<CompoundSidecarHeader> open_compound_sidecar(CompoundSidecarBytes image,
                                                    const CompoundSidecarContext& expectation);

Result<CompoundKeyTableEntry> read_compound_key_table_entry(CompoundSidecarBytes image,
                                                            uint64_t key_table_offset, uint64_t index);
// The bytes of key `index`, inside the key bytes region and not empty.
Result<std::span<const uint8_t>> read_compound_key_bytes(CompoundSidecarBytes image,
                                                         const CompoundSidecarHeader& header,
                                                         uint64_t index);

// The whole check: open_compound_sidecar, the CRC, then every key in order
// (contiguous, inside its region, not empty, decoding against the fields,
// strictly ascending), its postings (contiguous, inside the region, at
// least one, strictly ascending) and the totals. `on_posting` (may be null)
// gets every (key, id) in stored order; its error ends the walk.
using CompoundPostingVisitor = absl::FunctionRef<Result<void>(std::span<const uint8_t>, uint64_t)>;
Result<CompoundSidecarHeader> validate_compound_sidecar_image(
    CompoundSidecarBytes image, const CompoundSidecarContext& expectation,
    std::optional<CompoundPostingVisitor> on_posting = std::nullopt);

// A walk over the keys in [lower, upper): `lower` nothing for the first
// key; an exclusive lower also skips every key that begins with its bytes.
// Keys compare as unsigned byte strings, a proper prefix first.
struct CompoundKeyRange {
  std::optional<Bytes> lower;
  bool lower_exclusive = false;
  Bytes upper;
};

// The ids of the walked keys, key by key, each key's ascending, at most
// `limit` of them (the list grows with what is found). The keys walked are
// decoded against `fields`.
Result<std::vector<uint64_t>> collect_compound_postings(CompoundSidecarBytes image,
                                                        const CompoundSidecarHeader& header,
                                                        std::span<const SecondaryIndexFieldManifest> fields,
                                                        const CompoundKeyRange& range, uint64_t limit);
// The posting count of the walked keys, stopping once it reaches `limit`
// (so it may pass the limit by one key's count); saturates.
Result<uint64_t> count_compound_postings(CompoundSidecarBytes image, const CompoundSidecarHeader& header,
                                         std::span<const SecondaryIndexFieldManifest> fields,
                                         const CompoundKeyRange& range, uint64_t limit);

}  // namespace velstrand
