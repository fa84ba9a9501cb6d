// Exact numeric equality across Int, UInt and Float, the canonical equality
// key of a value and the order-preserving NumericRangeSortKey.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/prop_value.h"
#include "util/bytes.h"

namespace velstrand {

// Exact form of a finite number: class 0 negative, 1 zero, 2 positive;
// value = (-1 if class 0) * mantissa * 2^exponent, mantissa odd (0 for zero).
struct CanonicalNumber {
  uint8_t cls = 1;
  int32_t exponent = 0;
  uint64_t mantissa = 0;
  bool operator==(const CanonicalNumber&) const = default;
};

std::optional<CanonicalNumber> canonical_number(const PropValue& v);
// -1, 0, 1
int compare_canonical_numbers(const CanonicalNumber& a, const CanonicalNumber& b);

// 24 bytes; unsigned byte-wise order is numeric order.
using NumericRangeSortKey = std::array<uint8_t, 24>;

Bytes canonical_value_key(const PropValue& value);
// 64-bit FNV-1a over canonical_value_key: the value hash of equality postings,
// equality sidecars and planner value frequencies.
uint64_t prop_value_hash(const PropValue& value);

bool prop_values_equal(const PropValue& a, const PropValue& b);
bool prop_values_structurally_equal(const PropValue& a, const PropValue& b);

std::optional<NumericRangeSortKey> numeric_range_sort_key(const PropValue& value);
// Empty string when valid, else what is wrong.
std::optional<std::string> validate_numeric_range_key(std::span<const uint8_t> key);

struct ValueBound {
  PropValue value;
  bool exclusive = false;
};

enum class RangeCheck : uint8_t { Inside, Outside, NotComparable };

RangeCheck numeric_value_between(const PropValue& value, const std::optional<ValueBound>& lower,
                                 const std::optional<ValueBound>& upper);

struct CanonicalNumericRange {
  struct End {
    uint8_t cls = 1;
    int32_t exponent = 0;
    unsigned __int128 mantissa = 0;
    bool inclusive = true;
  };
  std::optional<End> lower;
  std::optional<End> upper;
  bool empty = false;
};

bool numeric_value_in_range(const PropValue& value, const CanonicalNumericRange& range);

void append_range_bound_key(Bytes& out, const std::optional<ValueBound>& bound);

}  // namespace velstrand
