// Exact numeric equality and order across Int, UInt and Float, the canonical
// equality key of a value and the order-preserving NumericRangeSortKey.
//
// Numbers are compared by mathematical value without converting between
// integers and floats: Int 1, UInt 1 and Float 1.0 are one value, 0 and -0.0
// are one value, Int 2^53 + 1 is not the float 2^53. NaN equals nothing.
// Everything here is pure integer computation and keeps no state.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/prop_value.h"
#include "util/bytes.h"

namespace velstrand {

// Exact form of a finite number: class 0 negative, 1 zero, 2 positive;
// value = (-1 if class 0) * mantissa * 2^exponent, mantissa odd (0 for zero).
// Every Int, UInt and finite Float has exactly one.
struct CanonicalNumber {
  uint8_t cls = 1;
  int32_t exponent = 0;
  uint64_t mantissa = 0;
  bool operator==(const CanonicalNumber&) const = default;
};

// None for NaN, the infinities and every non-numeric variant.
std::optional<CanonicalNumber> canonical_number(const PropValue& v);
// Exact order: -1, 0 or 1.
int compare_canonical_numbers(const CanonicalNumber& a, const CanonicalNumber& b);
// Exact order of two values that both have a CanonicalNumber; none otherwise.
std::optional<int> compare_numeric_values(const PropValue& a, const PropValue& b);

// 24 bytes; unsigned byte-wise order is numeric order.
//   [0]      class (0 negative, 1 zero, 2 positive)
//   [1..4]   top-bit exponent E (floor(log2 |v|)) + 2^31, big-endian
//   [5..20]  |v| / 2^E as a 128-bit fraction with its top bit set, big-endian
//   [21..23] zero
// Bytes 1 to 20 are inverted for negative numbers; zero is 01 and 23 zeros.
using NumericRangeSortKey = std::array<uint8_t, 24>;

// The equality bytes of a value: for a finite number 01, class, exponent
// (i32 BE) and mantissa (u128 BE), 22 bytes shared by equal numbers of every
// variant; for anything else 02 followed by its MessagePack form. Equal keys
// are necessary for prop_values_equal, not sufficient (a NaN has a key but
// equals nothing), so index hits are confirmed with prop_values_equal.
Bytes canonical_value_key(const PropValue& value);
// Appends the same bytes to `out`.
void append_canonical_value_key(Bytes& out, const PropValue& value);
// 64-bit FNV-1a over canonical_value_key: the value hash of equality postings,
// equality sidecars and planner value frequencies.
uint64_t prop_value_hash(const PropValue& value);

// Numeric equality for two numbers, prop_values_structurally_equal otherwise.
bool prop_values_equal(const PropValue& a, const PropValue& b);
// Same variant and same payload; floats equal only when neither is NaN and
// the bit patterns match (so -0.0 != 0.0 here); nested values compare
// structurally too, so an Array holding 1 differs from one holding 1.0.
bool prop_values_structurally_equal(const PropValue& a, const PropValue& b);

// None for non-numeric values, NaN and the infinities.
std::optional<NumericRangeSortKey> numeric_range_sort_key(const PropValue& value);
// Checks a key read from a file or a caller: nullopt when it is the key of
// some Int, UInt or finite Float, else the text of what is wrong (callers
// report it as corruption of what they read).
std::optional<std::string> validate_numeric_range_key(std::span<const uint8_t> key);

// One end of a range as filters and finds hold it.
struct ValueBound {
  PropValue value;
  bool exclusive = false;
};

enum class RangeCheck : uint8_t { Inside, Outside, NotComparable };

// NotComparable when the value or a given bound is not a finite number;
// callers treat it as no match. No bound at all: every number is inside.
RangeCheck numeric_value_between(const PropValue& value, const std::optional<ValueBound>& lower,
                                 const std::optional<ValueBound>& upper);

// A range prepared for repeated tests.
struct CanonicalNumericRange {
  struct End {
    uint8_t cls = 1;
    int32_t exponent = 0;
    unsigned __int128 mantissa = 0;
    bool inclusive = true;
  };
  std::optional<End> lower;
  std::optional<End> upper;
  bool empty = false;  // every test fails
};

CanonicalNumericRange::End canonical_range_end(const CanonicalNumber& n, bool inclusive);

// False for an empty range and for values without a CanonicalNumber.
bool numeric_value_in_range(const PropValue& value, const CanonicalNumericRange& range);

// Appends one bound of a planner predicate key: 00 for no bound; else 01,
// the length 22 as a u64 BE, the inclusive flag, class, exponent (i32 BE) and
// mantissa (u128 BE). The bound must be a finite number (range validation
// guarantees it); anything else stops the process.
void append_range_bound_key(Bytes& out, const std::optional<ValueBound>& bound);

}  // namespace velstrand
