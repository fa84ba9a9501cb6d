/*
 * Checks that Int, UInt and Float values are compared, keyed, hashed and range-checked by their
 * exact mathematical value, whichever variant holds them. Fixed tables set out equality, the
 * canonical key with its hash, and the range sort key with its validator. Random numbers then
 * require comparison, equality and both kinds of key to agree with one long double reference. The
 * last tests use the same numbers as ends of ranges: bounds given as values, ranges prepared
 * ahead, and the bytes written for a bound.
 */
#include "core/value_keys.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "util/byte_order.h"
#include "util/hash.h"

namespace velstrand {
namespace value_keys_test {

// Skips whatever is not a hex digit, which lets rows be glued together from pieces that start with
// a space.
Bytes hex(std::string_view h) {
  Bytes out;
  int nib = -1;
  for (char c : h) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;
    if (nib < 0) {
      nib = v;
    } else {
      // For "3f" the held 3 and the new 15 give 3 * 16 + 15 = 63.
      out.push_back(static_cast<uint8_t>(nib * 16 + v));
      nib = -1;
    }
  }
  return out;
}

// Gives text for hex(), not bytes: zeros(2) is " 00 00", two bytes once parsed. The leading space
// keeps joined pieces readable.
std::string zeros(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " 00";
  return s;
}
std::string ffs(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += " ff";
  return s;
}

PropValue f64(double d) { return PropValue::float64(d); }
PropValue i64(int64_t i) { return PropValue::int64(i); }
PropValue u64(uint64_t u) { return PropValue::uint64(u); }

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMinInt = std::numeric_limits<int64_t>::min();
constexpr uint64_t kMaxUInt = std::numeric_limits<uint64_t>::max();
// From here on doubles skip integers: 2^53 + 1 has no double of its own and would round to 2^53.
// In the same way the largest UInt rounds up to 2^64, so a comparison by way of double would call
// both pairs equal.
const double k2p53 = std::ldexp(1.0, 53);
const double k2p64 = std::ldexp(1.0, 64);

// A value without a key marks the test failed and yields an empty buffer, so the caller can go on
// without touching an empty optional.
Bytes range_key(const PropValue& v) {
  auto k = numeric_range_sort_key(v);
  EXPECT_TRUE(k.has_value());
  return k ? Bytes(k->begin(), k->end()) : Bytes{};
}

TEST(ValueEquality, ExactAcrossVariants) {
  struct Case {
    PropValue a, b;
    bool equal;
    const char* what;
  };
  PropMap ab, ba;
  ab.emplace("a", i64(1));
  ab.emplace("b", PropValue::string("x"));
  ba.emplace("b", PropValue::string("x"));
  ba.emplace("a", i64(1));
  // Numbers are equal across variants at the top level, but inside an array the elements must
  // match in variant and in bits: 1 equals 1.0, while [1] does not equal [1.0], nor [-0.0] equal
  // [0.0].
  const Case cases[] = {
      {i64(1), u64(1), true, "Int 1 = UInt 1"},
      {i64(1), f64(1.0), true, "Int 1 = Float 1.0"},
      {u64(1), f64(1.0), true, "UInt 1 = Float 1.0"},
      {f64(-0.0), i64(0), true, "-0.0 = 0"},
      {f64(-0.0), f64(0.0), true, "-0.0 = 0.0"},
      {i64(-1), f64(-1.0), true, "-1 = -1.0"},
      {i64(kMinInt), f64(-std::ldexp(1.0, 63)), true, "min Int = -2^63"},
      {i64((int64_t{1} << 53) + 1), f64(k2p53), false, "2^53 + 1 != float 2^53"},
      {u64(kMaxUInt), f64(k2p64), false, "max UInt != float 2^64"},
      {f64(0.5), i64(0), false, "0.5 != 0"},
      {f64(kNaN), f64(kNaN), false, "NaN != NaN"},
      {f64(kInf), f64(kInf), true, "+inf = +inf"},
      {f64(kInf), f64(-kInf), false, "+inf != -inf"},
      {PropValue::array({i64(1)}), PropValue::array({f64(1.0)}), false, "[1] != [1.0]"},
      {PropValue::array({f64(-0.0)}), PropValue::array({f64(0.0)}), false, "[-0.0] != [0.0]"},
      {PropValue::array({f64(kNaN)}), PropValue::array({f64(kNaN)}), false, "[NaN] != [NaN]"},
      {PropValue::map(ab), PropValue::map(ba), true, "maps built in either order"},
      {PropValue::map(ab), PropValue::map({{"a", i64(1)}}), false, "maps of different size"},
      {PropValue::string("a"), PropValue::bytes({'a'}), false, "String a != Bytes a"},
      {PropValue::null(), PropValue::null(), true, "Null = Null"},
      {PropValue::null(), PropValue::boolean(false), false, "Null != false"},
      {PropValue::boolean(true), i64(1), false, "true != 1"},
      {f64(kNaN), i64(0), false, "NaN != 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prop_values_equal(c.a, c.b), c.equal) << c.what;
    EXPECT_EQ(prop_values_equal(c.b, c.a), c.equal) << c.what;
    // Equal values always share their key and hash; unequal ones differ
    // except where a NaN is compared with the same NaN.
    const bool same_nan = std::string_view(c.what).find("NaN != NaN") != std::string_view::npos ||
                          std::string_view(c.what).find("[NaN] != [NaN]") != std::string_view::npos;
    // The NaN exception is found by the row's label, so rewording those two labels changes what is
    // checked. "NaN != 0" does not match, and its keys must differ.
    EXPECT_EQ(canonical_value_key(c.a) == canonical_value_key(c.b), c.equal || same_nan) << c.what;
    // Nothing is asked of the hashes of unequal values, since those may collide.
    if (c.equal) {
      EXPECT_EQ(prop_value_hash(c.a), prop_value_hash(c.b)) << c.what;
    }
  }
}

TEST(CanonicalValueKey, Bytes) {
  struct Case {
    PropValue value;
    std::string bytes;
  };
  // The common key of Int 1, UInt 1 and Float 1.0; sharing it is what makes the three equal as
  // keys.
  const std::string one = "01 02 00 00 00 00" + zeros(15) + " 01";
  // A finite number is stored as 01, a sign byte, a four-byte exponent and a sixteen-byte odd
  // mantissa. 6 is 3 * 2^1, hence exponent 1 and mantissa 3; 0.5 is 1 * 2^-1, hence an exponent of
  // all ones. Zero has no odd part and leaves both fields zero. NaN, the infinities and the other
  // variants take 02 followed by their stored form.
  const Case cases[] = {
      {i64(1), one},
      {u64(1), one},
      {f64(1.0), one},
      {i64(-1), "01 00 00 00 00 00" + zeros(15) + " 01"},
      {f64(0.5), "01 02 ff ff ff ff" + zeros(15) + " 01"},
      {i64(6), "01 02 00 00 00 01" + zeros(15) + " 03"},
      {i64(0), "01 01" + zeros(20)},
      {f64(-0.0), "01 01" + zeros(20)},
      {i64(kMinInt), "01 00 00 00 00 3f" + zeros(15) + " 01"},
      {u64(kMaxUInt), "01 02 00 00 00 00" + zeros(8) + ffs(8)},
      {f64(std::ldexp(1.0, -1074)), "01 02 ff ff fb ce" + zeros(15) + " 01"},
      {PropValue::string("a"), "02 81 a6 53 74 72 69 6e 67 a1 61"},
      {f64(std::bit_cast<double>(0x7ff8000000000000ULL)),
       "02 81 a5 46 6c 6f 61 74 cb 7f f8 00 00 00 00 00 00"},
      {f64(-kInf), "02 81 a5 46 6c 6f 61 74 cb ff f0 00 00 00 00 00 00"},
      {PropValue::null(), "02 a4 4e 75 6c 6c"},
      {PropValue::array({i64(1)}), "02 81 a5 41 72 72 61 79 91 81 a3 49 6e 74 01"},
  };
  for (const auto& c : cases) {
    const Bytes key = canonical_value_key(c.value);
    EXPECT_EQ(key, hex(c.bytes)) << c.bytes;
    // The hash is taken over the key's bytes, so values with equal keys cannot differ in hash.
    EXPECT_EQ(prop_value_hash(c.value), fnv1a64(key)) << c.bytes;
  }
}

TEST(NumericRangeSortKey, BytesAndOrder) {
  struct Case {
    PropValue value;
    std::string bytes;
  };
  // The 24 bytes are a class, a four-byte exponent offset by 2^31, a sixteen-byte fraction with
  // its top bit set, and three reserved zeros. 3 is 1.5 * 2^1: exponent 80 00 00 01 and fraction
  // c0. For negative numbers exponent and fraction are inverted, so a larger magnitude sorts
  // lower.
  const Case cases[] = {
      {i64(1), "02 80 00 00 00 80" + zeros(15) + " 00 00 00"},
      {i64(-1), "00 7f ff ff ff 7f" + ffs(15) + " 00 00 00"},
      {f64(0.5), "02 7f ff ff ff 80" + zeros(15) + " 00 00 00"},
      {i64(3), "02 80 00 00 01 c0" + zeros(15) + " 00 00 00"},
      {u64(0), "01" + zeros(23)},
  };
  for (const auto& c : cases) EXPECT_EQ(range_key(c.value), hex(c.bytes)) << c.bytes;

  for (const auto& v : {PropValue::string("1"), PropValue::null(), f64(kNaN), f64(kInf),
                        f64(-kInf), PropValue::boolean(true)}) {
    EXPECT_FALSE(numeric_range_sort_key(v).has_value());
  }

  // Listed in ascending order; -0.0 and 0 share one key.
  const std::vector<PropValue> ordered = {
      i64(kMinInt), f64(-1.5), i64(-1),  f64(-0.0), i64(0),
      f64(std::ldexp(1.0, -1074)), f64(0.5), u64(1), i64(3), i64((int64_t{1} << 53) + 1),
      u64(kMaxUInt)};
  std::vector<Bytes> keys;
  for (const auto& v : ordered) keys.push_back(range_key(v));
  std::vector<Bytes> sorted = keys;
  // The list is already ascending, so sorting by bytes has to leave it as it is.
  std::stable_sort(sorted.begin(), sorted.end(), BytesLess{});
  EXPECT_EQ(sorted, keys);
  EXPECT_EQ(keys[3], keys[4]);
  for (size_t i = 0; i + 1 < keys.size(); ++i) {
    // Index 3 is the pair -0.0 and 0, which share a key; all other neighbours must be strictly
    // less.
    if (i != 3) {
      EXPECT_LT(keys[i], keys[i + 1]) << i;
    }
  }
}

TEST(NumericRangeSortKey, Validation) {
  struct Case {
    Bytes key;
    std::string error;  // empty: valid
  };
  auto k = [](const PropValue& v) { return range_key(v); };
  Bytes zero_with_tail = hex("01" + zeros(23));
  // This byte lies in the reserved part too, yet the expected error is the one for a zero key.
  zero_with_tail[23] = 1;
  Bytes reserved = k(i64(5));
  // Class, exponent and fraction fill indexes 0 to 20, so 22 is inside the reserved tail.
  reserved[22] = 1;
  // The fraction starts with 40, whose top bit is clear. Allowing that would give one number
  // several keys.
  Bytes top_clear = hex("02 80 00 00 00 40" + zeros(15) + " 00 00 00");
  const Case cases[] = {
      {k(i64(kMinInt)), ""},
      {k(u64(kMaxUInt)), ""},
      {k(f64(k2p64)), ""},
      {k(f64(std::ldexp(1.0, -1074))), ""},
      {k(f64(-std::numeric_limits<double>::max())), ""},
      {k(f64(-1.5 * std::ldexp(1.0, 63))), ""},  // below -2^63, but exactly a float
      {hex("01" + zeros(23)), ""},
      {hex("03" + zeros(23)), "numeric range sidecar key has invalid class"},
      {zero_with_tail, "numeric range sidecar zero key must have zero payload"},
      {reserved, "numeric range sidecar key reserved bytes must be zero"},
      {hex("02 80 00 00 00" + zeros(16) + " 00 00 00"),
       "numeric range sidecar key has zero nonzero-fraction payload"},
      {hex("00 7f ff ff ff" + ffs(16) + " 00 00 00"),
       "numeric range sidecar key has zero nonzero-fraction payload"},
      {top_clear, "numeric range sidecar key normalized fraction must set the top bit"},
      {hex("02 00 00 00 00 80" + zeros(14) + " 01 00 00 00"),
       "numeric range sidecar key exponent overflow"},
      // 2^64 + 1
      {hex("02 80 00 00 40 80" + zeros(7) + " 80" + zeros(7) + " 00 00 00"),
       "numeric range sidecar key is not a canonical finite numeric key"},
      // 1 + 2^-60: 61 significant bits and not an integer
      {hex("02 80 00 00 00 80 00 00 00 00 00 00 08" + zeros(8) + " 00 00 00"),
       "numeric range sidecar key is not a canonical finite numeric key"},
      // -(2^63 + 1): one past the smallest Int, not a float either
      {[] {
         // Spelled first as the magnitude 2^63 + 1: exponent 63, top bit set, and the lowest bit
         // of the eighth fraction byte, 63 places further down, for the 1. Inverting bytes 1 to 20
         // then makes it the negative form, leaving class and reserved bytes alone.
         Bytes b = hex("00 80 00 00 3f 80" + zeros(6) + " 01" + zeros(8) + " 00 00 00");
         for (int i = 1; i <= 20; ++i) b[i] = static_cast<uint8_t>(~b[i]);
         return b;
       }(),
       "numeric range sidecar key is not a canonical finite numeric key"},
      // 2^-1075, below the smallest subnormal
      {hex("02 7f ff fb cd 80" + zeros(15) + " 00 00 00"),
       "numeric range sidecar key is not a canonical finite numeric key"},
      {Bytes(23, 0), "numeric range sidecar key has invalid length"},
  };
  for (const auto& c : cases) {
    auto r = validate_numeric_range_key(c.key);
    // No error turns into an empty string, which is how a row with an empty message asks for a
    // valid key.
    EXPECT_EQ(r.value_or(""), c.error) << ::testing::PrintToString(c.key);
  }
}

// Random numbers of all three variants, compared against long double, which
// holds every Int, UInt and double exactly.
TEST(NumericKeys, AgreeWithExactReference) {
  std::mt19937_64 rng(7);
  auto random_number = [&]() -> std::pair<PropValue, long double> {
    const uint64_t r = rng();
    const int bits = static_cast<int>(rng() % 65);
    // Keeps the top bits of r, so small and large magnitudes come up alike: bits = 3 shifts by 61
    // and leaves 0 to 7. For bits = 0 a shift by 64 would be undefined, so it shifts by 63 and
    // multiplies by zero.
    const uint64_t small = bits == 64 ? r : (r >> (64 - std::max(bits, 1))) * (bits > 0);
    switch (rng() % 4) {
      case 0: {
        // Subtracting in unsigned arithmetic wraps without overflow: small = 5 gives 2^64 - 5,
        // which converts to -5.
        const auto i = static_cast<int64_t>(rng() % 2 ? small : 0 - small);
        return {i64(i), static_cast<long double>(i)};
      }
      case 1: return {u64(small), static_cast<long double>(small)};
      case 2: {
        double d = std::bit_cast<double>(r);
        // NaN and the infinities have no range key, so they are replaced by zero to keep every
        // drawn number comparable.
        if (!std::isfinite(d)) d = 0.0;
        return {f64(d), d};
      }
      default: {
        // Floats that are integers near the integer ranges, where naive
        // conversions go wrong.
        const double d = std::ldexp(static_cast<double>(r >> 11), static_cast<int>(rng() % 20));
        // r >> 11 leaves 53 bits, which a double holds exactly, and the scale of up to 2^19 takes
        // the number as far as 2^72, well past both integer ranges.
        return {f64(rng() % 2 ? d : -d), rng() % 2 ? d : -d};
      }
    }
  };
  for (int i = 0; i < 20000; ++i) {
    auto [a, ra] = random_number();
    auto [b, rb] = random_number();
    // For a Float the reference is read from the value itself, because the last case above draws a
    // sign separately for each half of the pair.
    if (a.tag() == PropTag::Float) ra = a.as_float();
    if (b.tag() == PropTag::Float) rb = b.as_float();
    const int want = ra < rb ? -1 : (ra > rb ? 1 : 0);
    ASSERT_EQ(compare_numeric_values(a, b), want) << i;
    ASSERT_EQ(prop_values_equal(a, b), want == 0) << i;
    const Bytes ka = range_key(a), kb = range_key(b);
    ASSERT_EQ(ka < kb ? -1 : (ka > kb ? 1 : 0), want) << i;
    // Canonical keys are held to equality alone, as their bytes do not follow numeric order: 2 is
    // 1 * 2^1 and sorts after 3, which is 3 * 2^0.
    ASSERT_EQ(canonical_value_key(a) == canonical_value_key(b), want == 0) << i;
    ASSERT_EQ(validate_numeric_range_key(ka), std::nullopt) << i;
  }
}

TEST(NumericRange, BetweenBounds) {
  using B = std::optional<ValueBound>;
  // The second field of a bound is true when the bound's own value is left out.
  auto incl = [](PropValue v) { return B(ValueBound{std::move(v), false}); };
  auto excl = [](PropValue v) { return B(ValueBound{std::move(v), true}); };
  struct Case {
    PropValue value;
    B lower, upper;
    RangeCheck want;
  };
  // NotComparable is the answer for a NaN even with no bounds at all, and for a bound that is no
  // finite number, so 3 below +inf is not Inside. The row with 2^53 + 1 is Inside just because the
  // comparison does not round it down onto its excluded bound.
  const Case cases[] = {
      {i64(5), incl(i64(5)), std::nullopt, RangeCheck::Inside},
      {i64(5), excl(i64(5)), std::nullopt, RangeCheck::Outside},
      {f64(5.0), std::nullopt, incl(u64(5)), RangeCheck::Inside},
      {f64(5.0), std::nullopt, excl(u64(5)), RangeCheck::Outside},
      {i64(5), incl(PropValue::string("a")), std::nullopt, RangeCheck::NotComparable},
      {f64(kNaN), incl(i64(0)), std::nullopt, RangeCheck::NotComparable},
      {f64(kNaN), std::nullopt, std::nullopt, RangeCheck::NotComparable},
      {i64(-7), std::nullopt, std::nullopt, RangeCheck::Inside},
      {i64((int64_t{1} << 53) + 1), excl(f64(k2p53)), incl(f64(k2p53 + 2)), RangeCheck::Inside},
      {u64(kMaxUInt), std::nullopt, excl(f64(k2p64)), RangeCheck::Inside},
      {f64(-0.0), excl(i64(0)), std::nullopt, RangeCheck::Outside},
      {i64(3), incl(i64(1)), excl(f64(kInf)), RangeCheck::NotComparable},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(numeric_value_between(c.value, c.lower, c.upper), c.want) << i;
  }
}

TEST(NumericRange, PreparedRange) {
  // The value must be a finite number, since the result of canonical_number is dereferenced
  // unchecked. The flag runs opposite to the one in ValueBound: true takes the end in.
  auto end = [](const PropValue& v, bool inclusive) {
    return canonical_range_end(*canonical_number(v), inclusive);
  };
  CanonicalNumericRange r;
  r.lower = end(i64(-2), true);
  r.upper = end(f64(2.5), false);
  struct Case {
    PropValue value;
    bool inside;
  };
  // The range is -2 up to but not including 2.5. The long decimals are the nearest doubles below
  // each end, so one falls out and the other stays in. NaN and a string give plain false here, not
  // a third answer.
  const Case cases[] = {
      {i64(-2), true},  {f64(-2.0000000000000004), false}, {u64(2), true},
      {f64(2.5), false}, {f64(2.4999999999999996), true},  {f64(kNaN), false},
      {PropValue::string("0"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(numeric_value_in_range(c.value, r), c.inside);

  // A 128-bit end mantissa, not reduced to odd form, still compares exactly.
  CanonicalNumericRange wide;
  // 6 * 2^64 with exponent -64 is 6 again, so 6 sits on the included end and 5 lies below it.
  wide.lower = CanonicalNumericRange::End{2, -64, static_cast<unsigned __int128>(6) << 64, true};
  EXPECT_TRUE(numeric_value_in_range(i64(6), wide));
  EXPECT_FALSE(numeric_value_in_range(i64(5), wide));

  CanonicalNumericRange open;
  EXPECT_TRUE(numeric_value_in_range(i64(0), open));
  // With no ends set a range takes any number, so emptiness needs this flag, and the flag
  // overrides the ends.
  open.empty = true;
  EXPECT_FALSE(numeric_value_in_range(i64(0), open));
}

TEST(RangeBoundKey, Bytes) {
  Bytes out;
  append_range_bound_key(out, std::nullopt);
  append_range_bound_key(out, ValueBound{i64(1), false});
  // An absent bound is the single byte 00. A present one is 01, an eight-byte length of 22 (hex
  // 16), then a byte for whether the bound takes in its own value, a sign byte, four of exponent
  // and sixteen of mantissa: 1 + 1 + 4 + 16 = 22.
  EXPECT_EQ(out, hex("00 01 00 00 00 00 00 00 00 16 01 02 00 00 00 00" + zeros(15) + " 01"));

  out.clear();
  append_range_bound_key(out, ValueBound{f64(-0.5), true});
  // The byte after the length is now 00, as the bound is exclusive; the next 00 is the negative
  // sign, and 0.5 gives exponent -1.
  EXPECT_EQ(out, hex("01 00 00 00 00 00 00 00 16 00 00 ff ff ff ff" + zeros(15) + " 01"));
}

// A bound that is no number ends the process instead of returning an error, so callers have to
// check bounds first. EXPECT_DEATH runs the block in a child process, which keeps the test run
// itself alive.
TEST(RangeBoundKeyDeathTest, NonNumericBoundStops) {
  EXPECT_DEATH(
      {
        Bytes out;
        append_range_bound_key(out, ValueBound{PropValue::string("x"), false});
      },
      "validated range bound must be numeric");
}

}  // namespace value_keys_test
}  // namespace velstrand
