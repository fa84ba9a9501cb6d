// Bounded reads over one component payload. Segment bytes are untrusted:
// every decoder reads through these, so a damaged or truncated component
// yields CorruptRecord with a fixed message naming the offset and the
// payload length, never a read outside the payload.
//
// Integers are little-endian, floats IEEE-754 binary32, nothing is aligned.
// Offsets count from the payload's first byte. All functions are pure.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/labels.h"
#include "util/bytes.h"
#include "util/result.h"

namespace velstrand {

using PayloadBytes = std::span<const uint8_t>;

EngineError segment_corrupt(std::string message);
// "{type} offset overflow" / "{type} read at offset {} exceeds data length {}".
EngineError read_overflow_error(std::string_view type);
EngineError read_out_of_range_error(std::string_view type, uint64_t offset, uint64_t len);

namespace detail {
template <typename T>
inline T load_le(const uint8_t* p) {
  return get_le<T>(p);
}

template <typename T>
inline Result<T> read_at(PayloadBytes p, uint64_t offset, std::string_view type) {
  constexpr uint64_t w = sizeof(T);
  if (offset > UINT64_MAX - w) return Err(read_overflow_error(type));
  if (offset + w > p.size()) return Err(read_out_of_range_error(type, offset, p.size()));
  return load_le<T>(p.data() + offset);
}
}  // namespace detail

inline Result<uint8_t> read_u8_at(PayloadBytes p, uint64_t offset) {
  if (offset >= p.size()) return Err(read_out_of_range_error("u8", offset, p.size()));
  return p[offset];
}
inline Result<uint16_t> read_u16_at(PayloadBytes p, uint64_t offset) {
  return detail::read_at<uint16_t>(p, offset, "u16");
}
inline Result<uint32_t> read_u32_at(PayloadBytes p, uint64_t offset) {
  return detail::read_at<uint32_t>(p, offset, "u32");
}
inline Result<uint64_t> read_u64_at(PayloadBytes p, uint64_t offset) {
  return detail::read_at<uint64_t>(p, offset, "u64");
}
inline Result<int64_t> read_i64_at(PayloadBytes p, uint64_t offset) {
  return detail::read_at<int64_t>(p, offset, "i64");
}
inline Result<float> read_f32_at(PayloadBytes p, uint64_t offset) {
  auto bits = detail::read_at<uint32_t>(p, offset, "f32");
  if (!bits) return Err(std::move(bits).error());
  return std::bit_cast<float>(*bits);
}

// [start, start + length) without copying.
Result<PayloadBytes> read_byte_slice_at(PayloadBytes p, uint64_t start, uint64_t length);

// The leading u64 of a payload, 0 when it is shorter than 8 bytes.
inline uint64_t leading_count(PayloadBytes p) {
  return p.size() < 8 ? 0 : detail::load_le<uint64_t>(p.data());
}

// a + b and a * b, CorruptRecord `message` on overflow.
Result<uint64_t> checked_add(uint64_t a, uint64_t b, std::string_view message);
Result<uint64_t> checked_mul(uint64_t a, uint64_t b, std::string_view message);

// The first of N rows of `stride` bytes at `table_offset`, keyed by the u64
// at the start of each row and sorted by it, whose key is >= `key` (N when
// there is none). The first probe is placed by interpolation between the
// first and last keys (ids are counters, so rows spread evenly over them);
// the search then gallops from there and ends in a binary search of the
// bracket, so skewed keys cost at most about twice a binary search. Reads
// are bounds-checked: CorruptRecord when a row lies past the payload.
Result<uint64_t> lower_bound_u64_key(PayloadBytes p, uint64_t table_offset, uint64_t rows, uint64_t stride,
                                     uint64_t key);

// Merge walk or per-key binary searches for a batch of P distinct sorted
// probes over N rows of `stride` bytes at `table_offset`, keyed by the u64 at
// the start of each row: true (walk) when the span of rows the probes cover,
// at least P, is below 4 * P * ceil(log2 N).
Result<bool> prefer_range_scan(PayloadBytes p, uint64_t table_offset, uint64_t rows,
                               uint64_t stride, uint64_t probes, uint64_t low_key,
                               uint64_t high_key);

// The rule of prefer_range_scan once the covered span R is known.
bool range_scan_cheaper(uint64_t span, uint64_t rows, uint64_t probes);

// Number of bits of n - 1 (ceil(log2 n) for n >= 1).
uint64_t search_depth_bits(uint64_t rows);

}  // namespace velstrand
