// Canonical keys: which values are one key, the key order (Null first,
// paths by their ids), the refusal of non-finite floats at any depth and
// the byte form.
#include "query/expr/canonical_key.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velstrand::query {
namespace canonical_key_test {

using V = RowValue;

// A refused value fails the running test with the error text and gives back a default key, so the
// rest of the table still runs. The message is streamed when the expectation fails, so error() is
// not called on a good result.
CanonicalValue key(const RowValue& v) {
  auto r = build_canonical_value(v);
  EXPECT_TRUE(r) << r.error().message();
  return r ? std::move(*r) : CanonicalValue{};
}

int cmp(const RowValue& a, const RowValue& b) { return compare_canonical_values(key(a), key(b)); }

V list(std::vector<V> l) { return V::list(std::move(l)); }
V path(std::vector<NodeId> n, std::vector<EdgeId> e) {
  RowPathValue p;
  p.node_ids = std::move(n);
  p.edge_ids = std::move(e);
  return V::path(std::move(p));
}

// The rows expect exactly -1, 0 or 1, so a comparison that returned some other negative or
// positive number would fail here even with the right sign.
TEST(CanonicalKey, EqualityAndOrderTable) {
  GraphNodeValue hydrated;
  hydrated.id = 7;
  hydrated.key = "k";
  ValueMap<RowValue> ab, ba;
  ab.emplace("a", V::int64(1));
  ab.emplace("b", V::int64(2));
  // Same entries as ab, inserted in the other order and with other number types. The row that
  // expects 0 needs both differences to vanish in the key.
  ba.emplace("b", V::float64(2.0));
  ba.emplace("a", V::uint64(1));
  struct Case {
    V a, b;
    int expected;
  };
  // The rows near the 64-bit limits rule out comparing through double: 2^63 and 2^63 - 1 both
  // round to 2^63 there, and the minimum and its successor both round to -2^63. Casting the
  // unsigned 2^63 to int64 would turn it negative and flip that row.
  const Case cases[] = {
      {V::int64(1), V::uint64(1), 0},
      {V::int64(1), V::float64(1.0), 0},
      {V::float64(-0.0), V::int64(0), 0},
      {V::uint64(0), V::float64(0.0), 0},
      {V::float64(1.5), V::int64(1), 1},
      {V::int64(-1), V::int64(0), -1},
      {V::int64(0), V::float64(0.5), -1},
      {V::int64(std::numeric_limits<int64_t>::min()), V::int64(std::numeric_limits<int64_t>::min() + 1), -1},
      {V::float64(-1e300), V::int64(std::numeric_limits<int64_t>::min()), -1},
      {V::float64(-9223372036854775808.0), V::int64(std::numeric_limits<int64_t>::min()), 0},
      {V::uint64(uint64_t{1} << 63), V::int64(std::numeric_limits<int64_t>::max()), 1},
      {V::null(), V::boolean(false), -1},  // Null first, unlike ORDER BY
      {V::boolean(false), V::boolean(true), -1},
      {V::boolean(true), V::int64(-5), -1},
      {V::string("B"), V::string("a"), -1},
      {V::string("ab"), V::string("a"), 1},
      {list({V::int64(1), V::float64(2.0)}), list({V::float64(1.0), V::int64(2)}), 0},
      {list({V::int64(1)}), list({V::int64(1), V::null()}), -1},
      {list({V::int64(2)}), list({V::int64(1), V::int64(5)}), 1},
      {V::map(ab), V::map(ba), 0},
      {V::node(NodeEntry(7, hydrated)), V::node(7), 0},
      {V::node(7), V::edge(7), -1},
      // Paths by node ids first, whatever their length.
      {path({1, 2, 3}, {10, 11}), path({2, 5}, {9}), -1},
      {path({1, 2}, {9}), path({1, 2}, {10}), -1},
      {path({1}, {}), path({1, 2}, {0}), -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cmp(c.a, c.b), c.expected) << "case " << (&c - cases);
    // The swapped call must give the negated result, which also covers the reverse of each unequal
    // row.
    EXPECT_EQ(cmp(c.b, c.a), -c.expected) << "case " << (&c - cases);
  }
}

TEST(CanonicalKey, NonFiniteFloatsAreRefusedAtAnyDepth) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  ValueMap<RowValue> m;
  m.emplace("x", V::float64(-inf));
  for (const V& v : {V::float64(nan), V::float64(inf), list({V::int64(1), V::float64(nan)}), V::map(m)}) {
    auto r = build_canonical_value(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "graph pipeline non-finite floats are not valid in canonical keys");
  }
  // One bad value refuses the whole key, even behind a good one.
  const std::vector<V> values{V::int64(1), V::float64(inf)};
  EXPECT_FALSE(canonical_key_of(values));
}

TEST(CanonicalKey, KeysOrderElementWiseThenShorterFirst) {
  const GraphCanonicalKey empty;
  const GraphCanonicalKey one{key(V::int64(1))};
  // A trailing Null still makes the key longer, so a missing element and a Null element are
  // different keys. Against two, the first element decides (1 before 2) before length counts.
  const GraphCanonicalKey one_null{key(V::int64(1)), key(V::null())};
  const GraphCanonicalKey two{key(V::int64(2))};
  EXPECT_EQ(compare_canonical_keys(empty, empty), 0);
  EXPECT_LT(compare_canonical_keys(empty, one), 0);
  EXPECT_LT(compare_canonical_keys(one, one_null), 0);
  EXPECT_LT(compare_canonical_keys(one_null, two), 0);
}

TEST(CanonicalKey, ByteForm) {
  {
    const GraphCanonicalKey k{key(V::null()), key(V::boolean(true))};
    // A key starts with its element count in four bytes, high byte first. Then come tag 0 for
    // Null, which has no body, and tag 1 with the byte 1 for true.
    EXPECT_EQ(canonical_key_bytes(k).value(), (Bytes{0, 0, 0, 2, 0, 1, 1}));
  }
  {
    // 1: positive class, top-bit exponent 0 (biased 2^31), mantissa bit 127.
    Bytes expected{0, 0, 0, 1, 2, 2, 0x80, 0, 0, 0, 0x80};
    // Count, tag and a 24-byte number body make 29 bytes. The 11 listed above are kept and 18 zero
    // bytes follow.
    expected.resize(4 + 1 + 24, 0);
    const GraphCanonicalKey k{key(V::float64(1.0))};
    EXPECT_EQ(canonical_key_bytes(k).value(), expected);
    const GraphCanonicalKey ki{key(V::int64(1))};
    // Equal numbers must give equal bytes whatever their type, or keys matched by bytes would
    // disagree with the comparison.
    EXPECT_EQ(canonical_key_bytes(ki).value(), expected);
  }
  {
    ValueMap<RowValue> m;
    m.emplace("k", list({V::string("ab"), path({1, 2}, {3})}));
    Bytes out;
    ASSERT_TRUE(append_canonical_value_bytes(out, key(V::map(m))));
    // A single value has no element count in front, unlike a whole key. Tag 9 opens the map with
    // one entry, whose key is length 1 and 'k'; tag 8 opens a list of two; tag 3 is the string
    // with length 2. Tag 7 is the path: two node ids, then one edge id, each vector behind its own
    // count and each id in eight bytes.
    const Bytes expected{9, 0, 0, 0, 1, 0, 0, 0, 1, 'k', 8, 0, 0, 0, 2, 3, 0, 0, 0, 2, 'a', 'b',
                         7, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2,
                         0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3};
    EXPECT_EQ(out, expected);
  }
}

}  // namespace canonical_key_test
}  // namespace velstrand::query
