// Bounded reads over one component payload.
#include "segment/read/segment_read_primitives.h"

#include <algorithm>
#include <bit>

#include <fmt/format.h>

namespace velstrand {

EngineError segment_corrupt(std::string message) {
  return EngineError::corrupt_record(std::move(message));
}

EngineError read_overflow_error(std::string_view type) {
  return segment_corrupt(fmt::format("{} offset overflow", type));
}

EngineError read_out_of_range_error(std::string_view type, uint64_t offset, uint64_t len) {
  return segment_corrupt(fmt::format("{} read at offset {} exceeds data length {}", type, offset, len));
}

Result<PayloadBytes> read_byte_slice_at(PayloadBytes p, uint64_t start, uint64_t length) {
  uint64_t end = 0;
  // Tested before the length: a wrapped end would be small and pass the next check.
  if (__builtin_add_overflow(start, length, &end)) {
    return Err(segment_corrupt("byte slice offset overflow"));
  }
  if (end > p.size()) {
    return Err(segment_corrupt(
        fmt::format("byte slice [{}, {}) exceeds data length {}", start, end, p.size())));
  }
  return p.subspan(static_cast<size_t>(start), static_cast<size_t>(length));
}

Result<uint64_t> checked_add(uint64_t a, uint64_t b, std::string_view message) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return Err(segment_corrupt(std::string(message)));
  return r;
}

Result<uint64_t> checked_mul(uint64_t a, uint64_t b, std::string_view message) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return Err(segment_corrupt(std::string(message)));
  return r;
}

uint64_t search_depth_bits(uint64_t rows) {
  // The binary search depth, log2 rounded up: 1000 and 1024 rows give 10, 1025 gives 11. The early
  // 0 also keeps `rows - 1` from wrapping.
  return rows <= 1 ? 0 : static_cast<uint64_t>(std::bit_width(rows - 1));
}

bool range_scan_cheaper(uint64_t span, uint64_t rows, uint64_t probes) {
  // A scan is charged at least one row per probe. With 1024 rows and 10 probes the lookups cost 10
  // * 10 * 4 = 400, so a span of up to 399 rows favours the scan.
  span = std::max(span, probes);
  uint64_t t = 0;
  if (__builtin_mul_overflow(probes, search_depth_bits(rows), &t) ||
      __builtin_mul_overflow(t, uint64_t{4}, &t)) {
    t = UINT64_MAX;
  }
  return span < t;
}

namespace {

// The search of lower_bound_u64_key over `key_at(row)`, a Result<uint64_t>.
template <typename KeyAt>
Result<uint64_t> lower_bound_by(uint64_t rows, uint64_t key, const KeyAt& key_at) {
  if (rows == 0) return uint64_t{0};
  // Invariant: rows before lo have keys < key; rows from hi on, >= key.
  uint64_t lo = 0, hi = rows;
  // The two end keys settle any key outside the table and anchor the interpolation below.
  const uint64_t first = VS_TRY(key_at(0));
  if (first >= key) return uint64_t{0};
  const uint64_t last = VS_TRY(key_at(rows - 1));
  if (last < key) return rows;
  // At least two rows remain here, since a single row has returned above. Row 0 is known to be
  // below the key and the last row not, so only the rows between are open.
  lo = 1;
  hi = rows - 1;
  if (lo < hi) {
    // first < key <= last, so the guess lies in [0, rows - 1].
    const auto span = static_cast<unsigned __int128>(key - first) * (rows - 1);
    // Keys from 100 to 1100 over 101 rows put key 350 at 250 * 100 / 1000 = row 25. The divisor is
    // not zero because first < key <= last.
    uint64_t guess = static_cast<uint64_t>(span / (last - first));
    guess = std::clamp(guess, lo, hi - 1);
    uint64_t step = 1;
    if (VS_TRY(key_at(guess)) < key) {
      lo = guess + 1;
      // Gallops upward with doubling steps, probing guess + 1, + 3, + 7, so a near miss costs few
      // reads. The cap keeps each probe below `hi`.
      while (lo < hi) {
        const uint64_t probe = lo + std::min(step - 1, hi - lo - 1);
        if (VS_TRY(key_at(probe)) >= key) {
          hi = probe;
          break;
        }
        lo = probe + 1;
        step *= 2;
      }
    } else {
      hi = guess;
      // The mirror of the upward gallop: probes guess - 1, - 3, - 7 until a key falls below the
      // target.
      while (lo < hi) {
        const uint64_t back = std::min(step, hi - lo);
        const uint64_t probe = hi - back;
        if (VS_TRY(key_at(probe)) < key) {
          lo = probe + 1;
          break;
        }
        hi = probe;
        step *= 2;
      }
    }
  }
  // Binary search over the bracket that is left; when `lo` equals `hi`, that row is the answer.
  return partition_rows(lo, hi, [&](uint64_t row) -> Result<bool> { return VS_TRY(key_at(row)) < key; });
}

}  // namespace

// Keys must ascend. Equal keys yield the first of their rows, and `rows` means that every key is
// smaller.
Result<uint64_t> lower_bound_u64_key(PayloadBytes p, uint64_t table_offset, uint64_t rows, uint64_t stride,
                                     uint64_t key) {
  // A table wholly inside the payload is searched without a bounds check
  // per probe; any other takes the checked road and its errors.
  if (stride >= 8 && table_offset <= p.size() && (p.size() - table_offset) / stride >= rows) {
    // The test above divides instead of multiplying, so a huge `rows` cannot wrap it; a stride of
    // at least 8 rules out division by zero and keeps each key within its row.
    const uint8_t* base = p.data() + table_offset;
    return lower_bound_by(rows, key, [base, stride](uint64_t i) -> Result<uint64_t> {
      return detail::load_le<uint64_t>(base + stride * i);
    });
  }
  // Only probed rows are checked, so a table that runs past the payload can still answer 0 from
  // its first row.
  return lower_bound_by(rows, key, [&](uint64_t i) -> Result<uint64_t> {
    uint64_t at = 0;
    if (__builtin_mul_overflow(stride, i, &at) || __builtin_add_overflow(at, table_offset, &at)) {
      return Err(read_overflow_error("u64"));
    }
    return read_u64_at(p, at);
  });
}

Result<bool> prefer_range_scan(PayloadBytes p, uint64_t table_offset, uint64_t rows,
                               uint64_t stride, uint64_t probes, uint64_t low_key,
                               uint64_t high_key) {
  if (probes < 3 || rows < 2) return false;
  // First row with key >= low, then first row with key > high.
  const uint64_t lower = VS_TRY(lower_bound_u64_key(p, table_offset, rows, stride, low_key));
  // `high_key + 1` would wrap to 0 at the maximum and make the span empty.
  const uint64_t upper = high_key == UINT64_MAX
                             ? rows
                             : VS_TRY(lower_bound_u64_key(p, table_offset, rows, stride, high_key + 1));
  // A low key above the high key can put `upper` before `lower`; that counts as an empty span, not
  // a wrapped one.
  return range_scan_cheaper(upper > lower ? upper - lower : 0, rows, probes);
}

}  // namespace velstrand
