// Byte-layout constants and encodings of the packed segment components and
// of degree_delta.dat that the segment writer and the segment reader must
// agree on. All integers are little-endian; offsets inside a component count
// from the first byte of its payload.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace velstrand {

// NodeRecords / EdgeRecords: u64 count, then (u64 id, u64 offset) per row.
inline constexpr uint64_t kRecordIndexRowLen = 16;

// NodeMetadata: 48-byte header, 48-byte rows, n + 1 u64 label offsets, then
// the u32 label ids.
inline constexpr uint64_t kNodeMetadataHeaderLen = 48;
inline constexpr uint16_t kNodeMetadataRowLen = 48;
inline constexpr uint16_t kNodeMetadataLabelOffsetLen = 8;
// EdgeMetadata: u64 count, then 80-byte rows.
inline constexpr uint64_t kEdgeMetadataRowLen = 80;
// Tombstones: u64 count, then 25-byte entries (kind byte, id, deleted_at,
// delete_seq).
inline constexpr uint64_t kTombstoneEntryLen = 25;
inline constexpr uint8_t kTombstoneKindNode = 0;
inline constexpr uint8_t kTombstoneKindEdge = 1;
// NodeVectorMetadata: u64 count, then 28-byte entries.
inline constexpr uint64_t kNodeVectorEntryLen = 28;
inline constexpr uint8_t kNodeVectorFlagDense = 1;
inline constexpr uint8_t kNodeVectorFlagSparse = 2;

// KeyIndex entry: u32 label, u64 node id, u16 key length, key bytes.
inline constexpr uint64_t kKeyIndexEntryFixedLen = 14;
// Label posting index group row: u32 label, u64 offset, u32 count.
inline constexpr uint64_t kLabelGroupRowLen = 16;
// TimestampIndex row: u32 label, i64 updated_at, u64 node id.
inline constexpr uint64_t kTimestampRowLen = 20;
// EdgeTripleIndex row: u64 from, u64 to, u32 label, u64 edge id.
inline constexpr uint64_t kTripleRowLen = 28;
// Adjacency index row: u64 node, u32 label, u64 posting offset, u32 count.
inline constexpr uint64_t kAdjacencyRowLen = 24;
// EdgeWeightIndex row: u32 label, u32 weight key, u64 edge id.
inline constexpr uint64_t kWeightRowLen = 16;
// Edge time index row: u32 label, i64 time, u64 edge id.
inline constexpr uint64_t kEdgeTimeRowLen = 20;

// degree_delta.dat payload: 32-byte header, 16-byte block rows, 64-byte
// entries, u32 CRC-32 of everything before it.
inline constexpr std::string_view kDegreeDeltaFileName = "degree_delta.dat";
inline constexpr std::string_view kDegreeDeltaMagic = "VLDDLT01";
inline constexpr uint32_t kDegreeDeltaVersion = 1;
inline constexpr uint32_t kDegreeDeltaBlockSize = 256;
inline constexpr uint64_t kDegreeDeltaHeaderLen = 32;
inline constexpr uint64_t kDegreeDeltaBlockRowLen = 16;
inline constexpr uint64_t kDegreeDeltaEntryLen = 64;
inline constexpr uint64_t kDegreeDeltaChecksumLen = 4;

// Length of the unsigned LEB128 form of `v`: 1 to 10 bytes.
constexpr uint32_t varint_len(uint64_t v) {
  return v == 0 ? 1 : static_cast<uint32_t>((64 - std::countl_zero(v) + 6) / 7);
}

// Appends the unsigned LEB128 form of `v` at `out`; returns the byte count.
inline uint32_t put_varint(uint8_t* out, uint64_t v) {
  uint32_t n = 0;
  while (v >= 0x80) {
    out[n++] = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  out[n++] = static_cast<uint8_t>(v);
  return n;
}
inline constexpr uint32_t kMaxVarintLen = 10;

// The valid_to code of an adjacency posting: 0 for the open-ended value,
// 2^63 for -1 (whose plain code v + 1 would collide with the open-ended 0;
// no other value produces 2^63), otherwise v + 1 as a wrapping sum.
inline constexpr uint64_t kValidToMinusOneCode = uint64_t{1} << 63;
constexpr uint64_t valid_to_code(int64_t valid_to) {
  if (valid_to == std::numeric_limits<int64_t>::max()) return 0;
  if (valid_to == -1) return kValidToMinusOneCode;
  return static_cast<uint64_t>(valid_to) + 1;
}
// Inverse of valid_to_code.
constexpr int64_t valid_to_from_code(uint64_t code) {
  if (code == 0) return std::numeric_limits<int64_t>::max();
  if (code == kValidToMinusOneCode) return -1;
  return static_cast<int64_t>(code - 1);
}

// Encoded size of one adjacency posting: the edge id delta, the neighbour
// and valid_from as varints, 4 weight bytes, the valid_to code as a varint.
constexpr uint64_t adjacency_posting_len(uint64_t edge_delta, uint64_t neighbour,
                                         int64_t valid_from, int64_t valid_to) {
  return varint_len(edge_delta) + varint_len(neighbour) +
         varint_len(static_cast<uint64_t>(valid_from)) + 4 + varint_len(valid_to_code(valid_to));
}

// Order-preserving key of a weight: -0.0 as +0.0; sign bit clear: set it,
// else invert every bit. Unsigned key order is the numeric order; NaN has no
// key (the caller leaves such weights out).
inline uint32_t weight_order_key(float weight) {
  uint32_t bits = weight == 0.0f ? 0u : std::bit_cast<uint32_t>(weight);
  return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

}  // namespace velstrand
