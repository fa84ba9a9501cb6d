// Bounded reads over one component payload. Segment bytes are untrusted:
// every decoder reads through these, so a damaged or truncated component
// yields CorruptRecord with a fixed message naming the offset and the
// payload length, never a read outside the payload.
//
// Integers are little-endian, floats IEEE-754 binary32, nothing is aligned.
// Offsets count from the payload's first byte. All functions are pure.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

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

// The little-endian value of type T (u8, u16, u32, u64, i64 or f32) at
// `offset`, with that type's read errors.
template <typename T>
inline Result<T> read_le_at(PayloadBytes p, uint64_t offset) {
  if constexpr (std::is_same_v<T, uint8_t>) {
    return read_u8_at(p, offset);
  } else if constexpr (std::is_same_v<T, float>) {
    return read_f32_at(p, offset);
  } else {
    static_assert(std::is_same_v<T, uint16_t> || std::is_same_v<T, uint32_t> ||
                  std::is_same_v<T, uint64_t> || std::is_same_v<T, int64_t>);
    constexpr std::string_view kNames[] = {"u16", "u32", "u64"};
    if constexpr (std::is_same_v<T, int64_t>) return detail::read_at<T>(p, offset, "i64");
    else return detail::read_at<T>(p, offset, kNames[std::bit_width(sizeof(T)) - 2]);
  }
}

// One field of a fixed-size row: stored as `Stored` at `offset` from the
// row's start, read into `member`.
template <typename Stored, typename R, typename M>
struct FixedField {
  using StoredType = Stored;
  M R::*member;
  uint64_t offset;
};
template <typename Stored, typename R, typename M>
constexpr FixedField<Stored, R, M> fixed_field(M R::*member, uint64_t offset) {
  return {member, offset};
}

// The offset just past the last field when each field starts where the one
// before it ends (0 when they do not): a row layout both written and read
// field by field has no gaps.
template <typename... F>
constexpr uint64_t fixed_fields_end(const std::tuple<F...>& fields) {
  uint64_t end = 0;
  bool packed = true;
  std::apply(
      [&](const auto&... f) {
        ((packed = packed && f.offset == end,
          end += sizeof(typename std::remove_cvref_t<decltype(f)>::StoredType)),
         ...);
      },
      fields);
  return packed ? end : 0;
}

namespace detail {
template <typename T>
inline T load_fixed_field(const uint8_t* at) {
  if constexpr (std::is_same_v<T, uint8_t>) return *at;
  else if constexpr (std::is_same_v<T, float>) return std::bit_cast<float>(load_le<uint32_t>(at));
  else return load_le<T>(at);
}
}  // namespace detail

// Reads the fields of a fixed-size row starting at `base`, in list order,
// into `out`; the first failed read ends it with its error. The caller has
// checked that base plus the row size does not overflow.
template <typename R, typename... F>
Result<void> read_fixed_fields(PayloadBytes p, uint64_t base, R& out, const std::tuple<F...>& fields) {
  // A row that lies whole inside the payload cannot fail a field's read:
  // one bound check for all of them keeps a merge's passes over millions
  // of rows from paying for a Result per field.
  uint64_t row_end = 0;
  std::apply([&](const auto&... f) {
    ((row_end = std::max<uint64_t>(row_end, f.offset + sizeof(typename std::remove_cvref_t<decltype(f)>::StoredType))), ...);
  }, fields);
  if (base <= p.size() && p.size() - base >= row_end) {
    const uint8_t* row = p.data() + base;
    std::apply([&](const auto&... f) {
      ((out.*f.member = detail::load_fixed_field<typename std::remove_cvref_t<decltype(f)>::StoredType>(row + f.offset)), ...);
    }, fields);
    return {};
  }
  std::optional<EngineError> error;
  auto read_one = [&](const auto& f) {
    auto v = read_le_at<typename std::remove_cvref_t<decltype(f)>::StoredType>(p, base + f.offset);
    if (!v) {
      error = std::move(v).error();
      return false;
    }
    out.*f.member = *v;
    return true;
  };
  std::apply([&](const auto&... f) { (read_one(f) && ...); }, fields);
  if (error) return Err(std::move(*error));
  return {};
}

// read_fixed_fields into a new row.
template <typename R, typename... F>
Result<R> read_fixed_row(PayloadBytes p, uint64_t base, const std::tuple<F...>& fields) {
  R out;
  VS_TRY(read_fixed_fields(p, base, out, fields));
  return out;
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

// base + row * stride: where a fixed-size row starts. `type`'s overflow
// error when that, or the `room` bytes read from it, would pass 2^64.
inline Result<uint64_t> fixed_row_offset(uint64_t row, uint64_t stride, uint64_t base,
                                         std::string_view type, uint64_t room = 0) {
  uint64_t at = 0;
  if (__builtin_mul_overflow(row, stride, &at) || __builtin_add_overflow(at, base, &at) ||
      at > UINT64_MAX - room) {
    return Err(read_overflow_error(type));
  }
  return at;
}

// Bisection of rows [lo, hi) of which those `before(row)` holds for come
// first: the first row it fails for, or hi. `before` returns Result<bool>,
// so a damaged row ends the search with its error.
template <typename Before>
Result<uint64_t> partition_rows(uint64_t lo, uint64_t hi, Before&& before) {
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (VS_TRY(before(mid))) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Bisection of rows [lo, hi) sorted by `key_at(row)` (a Result) for the row
// whose key is `key`, stopping at the first probe that hits it.
template <typename K, typename KeyAt>
Result<std::optional<uint64_t>> find_sorted_row(uint64_t lo, uint64_t hi, const K& key, KeyAt&& key_at) {
  while (lo < hi) {
    const uint64_t mid = lo + (hi - lo) / 2;
    const K at = VS_TRY(key_at(mid));
    if (at < key) {
      lo = mid + 1;
    } else if (key < at) {
      hi = mid;
    } else {
      return mid;
    }
  }
  return std::nullopt;
}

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
