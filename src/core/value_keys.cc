// Exact numeric equality and order across Int, UInt and Float, the canonical
// equality key of a value and the order-preserving NumericRangeSortKey.
#include "core/value_keys.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/prop_codec.h"
#include "util/hash.h"

namespace velstrand {

namespace {

using u128 = unsigned __int128;

// For broken preconditions in functions that have no way to return an error; it ends the process.
[[noreturn]] void die(const char* message) {
  std::fputs(message, stderr);
  std::fputc('\n', stderr);
  std::abort();
}

// Returns 0 for zero and otherwise the position of the top set bit plus one: 2^64 has high word 1,
// with 63 leading zeros, so the result is 65.
int bit_length(u128 v) {
  const auto hi = static_cast<uint64_t>(v >> 64);
  if (hi != 0) return 128 - std::countl_zero(hi);
  return 64 - std::countl_zero(static_cast<uint64_t>(v));
}

// Zero would give 128, so a caller that shifts by the result must rule zero out first.
int trailing_zeros(u128 v) {
  const auto lo = static_cast<uint64_t>(v);
  if (lo != 0) return std::countr_zero(lo);
  return 64 + std::countr_zero(static_cast<uint64_t>(v >> 64));
}

// Moves all factors of two into the exponent, so 12 becomes class 2, exponent 2, mantissa 3. The
// odd mantissa makes the form unique, which lets prop_values_equal compare fields. Class 0 is
// negative and 2 positive; zero of either sign gives the default value.
CanonicalNumber from_magnitude(bool negative, uint64_t magnitude) {
  if (magnitude == 0) return {};
  const int tz = std::countr_zero(magnitude);
  return {static_cast<uint8_t>(negative ? 0 : 2), tz, magnitude >> tz};
}

// Exact comparison of m_a * 2^e_a against m_b * 2^e_b with signs by class.
// Mantissas need not be odd; a zero mantissa outside class 1 counts as zero.
int compare_parts(uint8_t cls_a, int64_t exp_a, u128 m_a, uint8_t cls_b, int64_t exp_b, u128 m_b) {
  if (m_a == 0) cls_a = 1;
  if (m_b == 0) cls_b = 1;
  // The class alone orders values of different sign: negative, zero, positive.
  if (cls_a != cls_b) return cls_a < cls_b ? -1 : 1;
  if (cls_a == 1) return 0;
  const int len_a = bit_length(m_a);
  const int len_b = bit_length(m_b);
  // The power of two of the highest set bit: 12 is 3 * 2^2, so 2 + 2 - 1 = 3. Magnitudes with
  // different top bits need no look at the mantissas.
  const int64_t top_a = exp_a + len_a - 1;
  const int64_t top_b = exp_b + len_b - 1;
  int r;
  if (top_a != top_b) {
    r = top_a < top_b ? -1 : 1;
  } else {
    // Same top bit: line both mantissas up at bit 127 and compare.
    const u128 fa = m_a << (128 - len_a);
    // Zero mantissas have returned above, so both lengths are 1 to 128 and neither shift reaches
    // the full width, which would be undefined.
    const u128 fb = m_b << (128 - len_b);
    r = fa == fb ? 0 : (fa < fb ? -1 : 1);
  }
  // Among negatives the larger magnitude is the smaller number.
  return cls_a == 0 ? -r : r;
}

int compare_to_end(const CanonicalNumber& n, const CanonicalNumericRange::End& e) {
  return compare_parts(n.cls, n.exponent, n.mantissa, e.cls, e.exponent, e.mantissa);
}

// Writes the lowest byte last, so that comparing the bytes from the front orders values as
// numbers.
void put_be128(uint8_t* p, u128 v) {
  for (int i = 15; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

u128 get_be128(const uint8_t* p) {
  u128 v = 0;
  for (int i = 0; i < 16; ++i) v = (v << 8) | p[i];
  return v;
}

// Class, exponent (i32 BE) and mantissa (u128 BE): the 21 bytes shared by
// the numeric canonical key and the range bound key.
void write_number_parts(uint8_t* p, const CanonicalNumber& n) {
  p[0] = n.cls;
  // The exponent is stored as plain two's complement, where -1 becomes ff ff ff ff and sorts above
  // 0. These bytes therefore serve equality only; range_key_of gives the form that sorts.
  const auto e = static_cast<uint32_t>(n.exponent);
  p[1] = static_cast<uint8_t>(e >> 24);
  p[2] = static_cast<uint8_t>(e >> 16);
  p[3] = static_cast<uint8_t>(e >> 8);
  p[4] = static_cast<uint8_t>(e);
  put_be128(p + 5, n.mantissa);
}

// Builds a key whose unsigned byte order is numeric order: class, exponent of the top bit, then
// the mantissa shifted up to bit 127. For 12 that is class 2, exponent bytes 80 00 00 03 and a
// fraction starting with c0. Bytes from 21 on stay zero.
NumericRangeSortKey range_key_of(const CanonicalNumber& n) {
  NumericRangeSortKey key{};
  key[0] = n.cls;
  if (n.cls == 1) return key;
  const int len = std::bit_width(n.mantissa);
  const auto top = static_cast<int32_t>(n.exponent + len - 1);
  // Flipping the sign bit puts signed exponents in unsigned order: -1 becomes 7fffffff, just below
  // 0 at 80000000.
  const uint32_t biased = static_cast<uint32_t>(top) ^ 0x80000000u;
  key[1] = static_cast<uint8_t>(biased >> 24);
  key[2] = static_cast<uint8_t>(biased >> 16);
  key[3] = static_cast<uint8_t>(biased >> 8);
  key[4] = static_cast<uint8_t>(biased);
  put_be128(key.data() + 5, static_cast<u128>(n.mantissa) << (128 - len));
  // Complementing exponent and fraction reverses the order within negatives, so larger magnitudes
  // sort first. The class byte and the trailing zeros are left alone.
  if (n.cls == 0) {
    for (int i = 1; i <= 20; ++i) key[i] = static_cast<uint8_t>(~key[i]);
  }
  return key;
}

}  // namespace

std::optional<CanonicalNumber> canonical_number(const PropValue& v) {
  switch (v.tag()) {
    case PropTag::Int: {
      const int64_t i = v.as_int();
      // Unsigned negation gives the magnitude, 2^63 for the smallest Int.
      return from_magnitude(i < 0, i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i));
    }
    case PropTag::UInt: return from_magnitude(false, v.as_uint());
    case PropTag::Float: {
      const uint64_t bits = std::bit_cast<uint64_t>(v.as_float());
      const auto biased = static_cast<int32_t>((bits >> 52) & 0x7ff);
      const uint64_t fraction = bits & ((uint64_t{1} << 52) - 1);
      if (biased == 0x7ff) return std::nullopt;  // NaN or infinity
      // The sign bit is ignored here, so -0.0 and 0.0 both equal integer zero.
      if (biased == 0 && fraction == 0) return CanonicalNumber{};
      // Subnormals have no implicit leading bit and share one fixed exponent. For 1.5 the biased
      // exponent is 1023 and the significand 3 * 2^51, giving exponent -52 + 51 = -1 and mantissa
      // 3.
      const uint64_t significand = biased == 0 ? fraction : fraction | (uint64_t{1} << 52);
      const int32_t exp = biased == 0 ? -1074 : biased - 1075;
      const int tz = std::countr_zero(significand);
      return CanonicalNumber{static_cast<uint8_t>(bits >> 63 ? 0 : 2), exp + tz, significand >> tz};
    }
    default: return std::nullopt;
  }
}

int compare_canonical_numbers(const CanonicalNumber& a, const CanonicalNumber& b) {
  return compare_parts(a.cls, a.exponent, a.mantissa, b.cls, b.exponent, b.mantissa);
}

// Gives no order when either side is not a number or is NaN or infinite.
std::optional<int> compare_numeric_values(const PropValue& a, const PropValue& b) {
  auto x = canonical_number(a);
  if (!x) return std::nullopt;
  auto y = canonical_number(b);
  if (!y) return std::nullopt;
  return compare_canonical_numbers(*x, *y);
}

// Int 3, UInt 3 and Float 3.0 yield the same 22 bytes. NaN, infinities and all non-numbers take
// the other prefix and the stored value form, so the two kinds cannot collide.
void append_canonical_value_key(Bytes& out, const PropValue& value) {
  if (auto n = canonical_number(value)) {
    uint8_t key[22];
    key[0] = 0x01;
    write_number_parts(key + 1, *n);
    out.insert(out.end(), key, key + sizeof key);
    return;
  }
  out.push_back(0x02);
  append_prop_value_form(value, out);
}

Bytes canonical_value_key(const PropValue& value) {
  Bytes out;
  append_canonical_value_key(out, value);
  return out;
}

uint64_t prop_value_hash(const PropValue& value) {
  if (auto n = canonical_number(value)) {
    // Builds the numeric key on the stack to spare an allocation. It must stay byte for byte what
    // append_canonical_value_key writes, or the hash stops matching the key.
    uint8_t key[22];
    key[0] = 0x01;
    write_number_parts(key + 1, *n);
    return fnv1a64(std::span<const uint8_t>(key, sizeof key));
  }
  Bytes key;
  append_canonical_value_key(key, value);
  return fnv1a64(key);
}

bool prop_values_equal(const PropValue& a, const PropValue& b) {
  auto x = canonical_number(a);
  if (x) {
    auto y = canonical_number(b);
    if (y) return *x == *y;
  }
  // Numeric equality applies only at the top level: Int 1 equals Float 1.0, but an array holding
  // the one differs from an array holding the other. Infinities are compared here by bits, and NaN
  // equals nothing.
  return prop_values_structurally_equal(a, b);
}

std::optional<NumericRangeSortKey> numeric_range_sort_key(const PropValue& value) {
  auto n = canonical_number(value);
  if (!n) return std::nullopt;
  return range_key_of(*n);
}

// Returns nothing for a valid key and otherwise the reason. It decodes the key, tests that an Int,
// UInt or finite Float could have produced it, and encodes it again.
std::optional<std::string> validate_numeric_range_key(std::span<const uint8_t> key) {
  if (key.size() != 24) return "numeric range sidecar key has invalid length";
  const uint8_t cls = key[0];
  if (cls > 2) return "numeric range sidecar key has invalid class";
  if (cls == 1) {
    for (size_t i = 1; i < 24; ++i) {
      if (key[i] != 0) return "numeric range sidecar zero key must have zero payload";
    }
    return std::nullopt;
  }
  if (key[21] != 0 || key[22] != 0 || key[23] != 0) {
    return "numeric range sidecar key reserved bytes must be zero";
  }
  uint8_t body[20];
  // Undoes the complement of negative keys, so the checks below see plain magnitudes.
  for (size_t i = 0; i < 20; ++i) body[i] = cls == 0 ? static_cast<uint8_t>(~key[1 + i]) : key[1 + i];
  const u128 fraction = get_be128(body + 4);
  if (fraction == 0) return "numeric range sidecar key has zero nonzero-fraction payload";
  if ((fraction >> 127) == 0) return "numeric range sidecar key normalized fraction must set the top bit";
  const uint32_t biased = get_be<uint32_t>(body);
  // Held in 64 bits because the subtraction below can pass the 32-bit minimum. For 12, top is 3
  // and the fraction has 126 trailing zeros, so lowest is 3 - 127 + 126 = 2.
  const int64_t top = static_cast<int32_t>(biased ^ 0x80000000u);
  const int tz = trailing_zeros(fraction);
  const int64_t lowest = top - 127 + tz;  // exponent of the lowest set bit
  if (lowest < std::numeric_limits<int32_t>::min() || lowest > std::numeric_limits<int32_t>::max()) {
    return "numeric range sidecar key exponent overflow";
  }
  const int significant = 128 - tz;
  // A double needs its top bit at 1023 or below, its lowest at -1074 or above and at most 53
  // significant bits. Integers reach 2^64 - 1 upwards; downwards the only magnitude with top bit
  // 63 is 2^63 itself.
  const bool is_float = top <= 1023 && lowest >= -1074 && significant <= 53;
  const bool is_integer =
      lowest >= 0 && (cls == 2 ? top <= 63 : (top <= 62 || (top == 63 && significant == 1)));
  if (!is_float && !is_integer) return "numeric range sidecar key is not a canonical finite numeric key";
  // Both cases leave at most 64 significant bits.
  const CanonicalNumber n{cls, static_cast<int32_t>(lowest), static_cast<uint64_t>(fraction >> tz)};
  const NumericRangeSortKey again = range_key_of(n);
  if (!std::equal(again.begin(), again.end(), key.begin())) {
    return "numeric range sidecar key does not round-trip through canonical encoding";
  }
  return std::nullopt;
}

RangeCheck numeric_value_between(const PropValue& value, const std::optional<ValueBound>& lower,
                                 const std::optional<ValueBound>& upper) {
  auto v = canonical_number(value);
  if (!v) return RangeCheck::NotComparable;
  std::optional<CanonicalNumber> lo, hi;
  // A bound that is given but not numeric makes the result NotComparable, even if the value
  // already fails the other bound. An absent bound leaves its side open.
  if (lower && !(lo = canonical_number(lower->value))) return RangeCheck::NotComparable;
  if (upper && !(hi = canonical_number(upper->value))) return RangeCheck::NotComparable;
  if (lo) {
    const int c = compare_canonical_numbers(*v, *lo);
    // With value and lower bound both 5, c is 0: Outside if the bound is exclusive, still in range
    // if not.
    if (lower->exclusive ? c <= 0 : c < 0) return RangeCheck::Outside;
  }
  if (hi) {
    const int c = compare_canonical_numbers(*v, *hi);
    if (upper->exclusive ? c >= 0 : c > 0) return RangeCheck::Outside;
  }
  return RangeCheck::Inside;
}

CanonicalNumericRange::End canonical_range_end(const CanonicalNumber& n, bool inclusive) {
  return {n.cls, n.exponent, n.mantissa, inclusive};
}

// Unlike numeric_value_between, a value that is no finite number simply counts as not in range.
// The empty flag overrides whatever ends are set.
bool numeric_value_in_range(const PropValue& value, const CanonicalNumericRange& range) {
  if (range.empty) return false;
  auto v = canonical_number(value);
  if (!v) return false;
  if (range.lower) {
    const int c = compare_to_end(*v, *range.lower);
    if (range.lower->inclusive ? c < 0 : c <= 0) return false;
  }
  if (range.upper) {
    const int c = compare_to_end(*v, *range.upper);
    if (range.upper->inclusive ? c > 0 : c >= 0) return false;
  }
  return true;
}

// An open side is the single byte 00. A bound is 01, the body length in eight bytes, the inclusive
// flag and the 21 number bytes, so the length written must follow the body's size. A non-numeric
// bound aborts the process, so callers must check bounds first.
void append_range_bound_key(Bytes& out, const std::optional<ValueBound>& bound) {
  if (!bound) {
    out.push_back(0x00);
    return;
  }
  auto n = canonical_number(bound->value);
  if (!n) die("validated range bound must be numeric");
  out.push_back(0x01);
  put_be<uint64_t>(out, 22);
  uint8_t body[22];
  body[0] = bound->exclusive ? 0x00 : 0x01;
  write_number_parts(body + 1, *n);
  out.insert(out.end(), body, body + sizeof body);
}

}  // namespace velstrand
