/*
 * Builds equality and range sidecar payloads in memory, reads them back through the lookup
 * functions, and compares the results with values worked out by hand or by a linear search.
 * Entries go through a finish step before they are encoded, and the bytes then go to the validator
 * and to the find, seek or scan calls. The damage tests overwrite fields of a good payload at
 * fixed byte offsets, so a change of field width or order moves those offsets and the numbers in
 * the expected texts. The random generators have fixed seeds, so a failure repeats.
 */
#include "index/sidecar/property_sidecar.h"

#include <gtest/gtest.h>

#include <random>

namespace velstrand {
namespace property_sidecar_test {

// Success maps to the empty string, so comparing with "" makes a failed check print the error text
// instead of just "false".
std::string err_of(const auto& r) { return r ? "" : r.error().message(); }

NumericRangeSortKey key_of(PropValue v) { return *numeric_range_sort_key(v); }

// Takes the entries by value because the finish step changes them: ids {9, 3, 3} come out as 3, 9.
// Callers may therefore pass unsorted ids with duplicates.
Bytes eq_payload(EqualityEntries e) {
  finish_equality_entries(e);
  return *encode_equality_sidecar(e);
}

// Writes eight bytes, lowest byte first, whatever the host byte order. There is no bounds check,
// so at + 8 must not exceed the size of b.
void put_u64_at(Bytes& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(EqualitySidecar, WrittenPayloadsValidateAndFindTheirGroups) {
  EqualityEntries e{{5, {9, 3, 3}}, {1, {7}}, {UINT64_MAX, {}}};
  Bytes p = eq_payload(e);
  ASSERT_EQ(err_of(validate_equality_sidecar(p)), "");
  // 3 groups, table end 68, ids 7 | 3 9 | (none).
  EXPECT_EQ(p.size(), 8 + 3 * 20 + 3 * 8u);
  // The lookup has two layers: the outer result carries a read error, the inner optional says
  // whether the hash has a group. Hash 4 below is a miss, not an error, while UINT64_MAX is found
  // with a count of zero.
  auto g = *find_equality_group(p, 5);
  ASSERT_TRUE(g);
  EXPECT_EQ(*read_equality_group_ids(p, *g), (std::vector<uint64_t>{3, 9}));
  EXPECT_FALSE(*find_equality_group(p, 4));
  auto empty = *find_equality_group(p, UINT64_MAX);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->posting_count, 0u);
}

TEST(EqualitySidecar, NumbersOfEqualValueShareAGroup) {
  EXPECT_EQ(prop_value_hash(PropValue::int64(1)), prop_value_hash(PropValue::uint64(1)));
  EXPECT_EQ(prop_value_hash(PropValue::int64(1)), prop_value_hash(PropValue::float64(1.0)));
  // The two zeros compare equal but differ in their sign bit, so hashing the raw bits would put
  // them in separate groups.
  EXPECT_EQ(prop_value_hash(PropValue::float64(-0.0)), prop_value_hash(PropValue::float64(0.0)));
}

TEST(EqualitySidecar, DamageIsReportedWithItsText) {
  struct Case {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::string text;
  };
  // Layout the offsets below rely on: group count at 0, then 20-byte table rows at 8 and 28, each
  // with the hash at +0, the ids' offset at +8 and their count at +16. The ids start at 48 (1, 2)
  // and 64 (3), and the file ends at 72.
  Bytes good = eq_payload({{1, {1, 2}}, {2, {3}}});
  // The numbers in the texts follow from that layout. Five groups need 8 + 5 * 20 = 108 bytes.
  // Offset 4 with two ids gives [4, 4 + 16). Offset 56 for group 1 runs into group 0, which holds
  // [48, 64). Writing 9 over the first id leaves 9, 2, which falls.
  const std::vector<Case> cases = {
      {"short", [](Bytes& b) { b.resize(7); }, "secondary equality sidecar missing header"},
      {"overflow", [](Bytes& b) { put_u64_at(b, 0, UINT64_MAX / 10); }, "secondary equality sidecar index overflow"},
      {"table", [](Bytes& b) { put_u64_at(b, 0, 5); }, "secondary equality sidecar index length 108 exceeds file length 72"},
      {"range", [](Bytes& b) { put_u64_at(b, 16, 4); },
       "secondary equality sidecar group range [4, 20) exceeds file length 72"},
      {"end", [](Bytes& b) { put_u64_at(b, 16, UINT64_MAX - 4); }, "secondary equality sidecar group end overflow"},
      {"hashes", [](Bytes& b) { put_u64_at(b, 28, 1); },
       "secondary equality sidecar value hashes are not strictly increasing at group 1"},
      {"overlap", [](Bytes& b) { put_u64_at(b, 36, 56); },
       "secondary equality sidecar group 1 range [56, 64) overlaps a previous group"},
      {"ids", [](Bytes& b) { put_u64_at(b, 48, 9); },
       "secondary equality sidecar group 0 node IDs are not strictly increasing"},
  };
  for (const Case& c : cases) {
    Bytes b = good;
    c.damage(b);
    EXPECT_EQ(err_of(validate_equality_sidecar(b)), c.text) << c.name;
  }
  // Header-only readers accept what only the full validation refuses.
  Bytes unordered = good;
  // Group 1 now repeats hash 1, the same damage as the "hashes" case above, yet the header check
  // lets it through. Code that calls just the header check can't count on sorted hashes.
  put_u64_at(unordered, 28, 1);
  EXPECT_EQ(err_of(check_equality_sidecar_header(unordered)), "");
  // A zero-group payload is valid with trailing bytes.
  Bytes zero(12, 0);
  EXPECT_EQ(err_of(validate_equality_sidecar(zero)), "");
}

TEST(EqualitySidecar, SeekGallopsToTheFirstIdAtLeastTheMinimum) {
  std::vector<uint64_t> ids;
  for (uint64_t i = 1; i <= 100; ++i) ids.push_back(10 * i);
  Bytes p = eq_payload({{7, ids}});
  EqualityGroup g = **find_equality_group(p, 7);
  auto hit = *seek_equality_postings(p, g, 0, 555);
  // Id 10 * i sits at position i - 1, so the first id at or above 555 is 560 at position 55. The
  // result pairs position with id.
  EXPECT_EQ(hit, (std::pair<uint64_t, uint64_t>{55, 560}));
  EXPECT_EQ(*seek_equality_postings(p, g, 0, 5), (std::pair<uint64_t, uint64_t>{0, 10}));
  EXPECT_FALSE(*seek_equality_postings(p, g, 0, 1001));
  // Position 100 is one past the last id. Seeking from there is a plain miss even with minimum 0,
  // whereas reading a posting at the same position is an error.
  EXPECT_FALSE(*seek_equality_postings(p, g, 100, 0));
  EXPECT_EQ(err_of(read_equality_posting(p, g, 100)), "secondary equality posting position 100 exceeds group count 100");
  // Every (start, minimum) agrees with a linear search.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 500; ++i) {
    // The ranges go past the data on purpose: start can be 100, one past the end, and min can
    // exceed the largest id, 1000, so misses are compared as well.
    uint64_t start = rng() % 101, min = rng() % 1100;
    std::optional<std::pair<uint64_t, uint64_t>> want;
    for (uint64_t k = start; k < ids.size(); ++k) {
      if (ids[k] >= min) {
        want = std::pair{k, ids[k]};
        break;
      }
    }
    EXPECT_EQ(*seek_equality_postings(p, g, start, min), want) << start << " " << min;
  }
}

Bytes range_payload(std::vector<RangeSidecarEntry> e) {
  finish_range_entries(e);
  return encode_range_sidecar(e);
}

TEST(RangeSidecar, KeysOrderNumerically) {
  // Listed in ascending numeric order, which the loops below rely on. The last value, 2^63,
  // doesn't fit in an int64, so it also tests that a large unsigned number isn't ordered as a
  // negative one.
  std::vector<PropValue> values = {PropValue::int64(-2), PropValue::int64(-1), PropValue::int64(0),
                                   PropValue::float64(0.5), PropValue::int64(1),
                                   PropValue::uint64(uint64_t{1} << 63)};
  std::vector<RangeSidecarEntry> e;
  // Pushed in reverse, so the order checked below has to come from the finish step.
  for (size_t i = 0; i < values.size(); ++i) e.push_back({key_of(values[values.size() - 1 - i]), i});
  finish_range_entries(e);
  for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(e[i].key, key_of(values[i])) << i;
  EXPECT_EQ(key_of(PropValue::float64(-0.0)), key_of(PropValue::int64(0)));
  EXPECT_EQ(err_of(validate_range_sidecar(encode_range_sidecar(e))), "");
}

TEST(RangeSidecar, DamageIsReportedWithItsText) {
  // Two 32-byte entries follow the 8-byte count, giving 8 + 2 * 32 = 72 bytes. Unlike the equality
  // payload with no groups, this format refuses a trailing byte.
  Bytes good = range_payload({{key_of(PropValue::int64(5)), 1}, {key_of(PropValue::int64(7)), 2}});
  Bytes b = good;
  b.push_back(0);
  EXPECT_EQ(err_of(validate_range_sidecar(b)),
            "secondary range sidecar length 73 does not match expected fixed-width length 72");
  b = good;
  // 2^59 entries of 32 bytes make 2^64, the smallest count whose table size no longer fits in 64
  // bits.
  put_u64_at(b, 0, uint64_t{1} << 59);
  EXPECT_EQ(err_of(validate_range_sidecar(b)), "secondary range sidecar index overflow");
  b = good;
  std::copy(good.begin() + 8, good.begin() + 40, b.begin() + 40);  // a repeated entry
  EXPECT_EQ(err_of(validate_range_sidecar(b)), "secondary range sidecar entries are not strictly increasing at entry 1");
  b = good;
  // Changes the first byte of the first entry. This case and the next one, at byte 21 of the
  // entry, require just that some error is reported, so the wording may change freely.
  b[8] = 3;
  EXPECT_NE(err_of(validate_range_sidecar(b)), "");
  b = good;
  b[8 + 21] = 1;
  EXPECT_NE(err_of(validate_range_sidecar(b)), "");
  EXPECT_EQ(err_of(validate_range_sidecar(Bytes(7, 0))), "secondary range sidecar missing header");
}

RangeKeyBound bound(int64_t v, RangeBoundKind kind) { return {key_of(PropValue::int64(v)), kind}; }

std::vector<uint64_t> ids_of(const std::vector<RangeSidecarEntry>& e) {
  std::vector<uint64_t> out;
  for (const auto& x : e) out.push_back(x.id);
  return out;
}

TEST(RangeSidecar, ScanBoundsResumeLimitAndTombstones) {
  // Key 7 appears three times with ids 2, 3 and 4. Entries are ordered by key and then id, so
  // equal keys are valid as long as the ids rise.
  Bytes p = range_payload({{key_of(PropValue::int64(5)), 1},
                           {key_of(PropValue::int64(7)), 2},
                           {key_of(PropValue::int64(7)), 3},
                           {key_of(PropValue::int64(7)), 4},
                           {key_of(PropValue::int64(9)), 5}});
  auto none = [](uint64_t) { return false; };
  auto scan = [&](RangeKeyBound lo, RangeKeyBound hi, std::optional<RangeSidecarEntry> resume = {},
                  uint64_t limit = 100) { return ids_of(*range_sidecar_scan(p, none, lo, hi, resume, limit)); };
  using K = RangeBoundKind;
  const RangeKeyBound all = RangeKeyBound::unbounded();
  EXPECT_EQ(scan(bound(7, K::Inclusive), all), (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(scan(bound(7, K::Exclusive), all), (std::vector<uint64_t>{5}));
  EXPECT_EQ(scan(all, bound(7, K::Exclusive)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(scan(all, bound(7, K::Inclusive)), (std::vector<uint64_t>{1, 2, 3, 4}));
  RangeSidecarEntry resume{key_of(PropValue::int64(7)), 3};
  // Resume names the last entry already returned, and the scan continues after it: (7, 3) leads to
  // ids 4 and 5. The lower bound still applies, so in the next check an exclusive 7 also drops id
  // 4.
  EXPECT_EQ(scan(bound(5, K::Inclusive), all, resume), (std::vector<uint64_t>{4, 5}));
  EXPECT_EQ(scan(bound(7, K::Exclusive), all, resume), (std::vector<uint64_t>{5}));
  EXPECT_EQ(scan(all, all, std::nullopt, 2), (std::vector<uint64_t>{1, 2}));
  auto dead = [](uint64_t id) { return id == 2; };
  // The limit counts entries returned, not entries visited: id 2 is skipped as dead and id 3 fills
  // its place.
  EXPECT_EQ(ids_of(*range_sidecar_scan(p, dead, all, all, std::nullopt, 2)), (std::vector<uint64_t>{1, 3}));
  EXPECT_TRUE(range_sidecar_scan(range_payload({}), none, all, all, std::nullopt, 5)->empty());
}

// A brute-force comparison: random values, every lookup against a scan of
// the values themselves.
TEST(PropertySidecars, AgreeWithABruteForceScan) {
  std::mt19937_64 rng(26);
  std::vector<std::pair<uint64_t, PropValue>> rows;
  for (uint64_t id = 1; id <= 2000; ++id) {
    // Integers span -100 to 99, floats -50 to 49.75 in quarter steps, and unsigned values 0 to 99.
    // The overlap makes equal numbers of different kinds common. Strings enter the equality index
    // alone, since they yield no numeric sort key.
    switch (rng() % 4) {
      case 0: rows.push_back({id, PropValue::int64(static_cast<int64_t>(rng() % 200) - 100)}); break;
      case 1: rows.push_back({id, PropValue::float64(static_cast<double>(rng() % 400) / 4 - 50)}); break;
      case 2: rows.push_back({id, PropValue::uint64(rng() % 100)}); break;
      default: rows.push_back({id, PropValue::string(std::to_string(rng() % 30))}); break;
    }
  }
  EqualityEntries eq;
  std::vector<RangeSidecarEntry> range;
  for (const auto& [id, v] : rows) {
    eq[prop_value_hash(v)].push_back(id);
    if (auto k = numeric_range_sort_key(v)) range.push_back({*k, id});
  }
  Bytes eq_bytes = eq_payload(eq);
  Bytes range_bytes = range_payload(range);
  ASSERT_EQ(err_of(validate_equality_sidecar(eq_bytes)), "");
  ASSERT_EQ(err_of(validate_range_sidecar(range_bytes)), "");

  for (int q = -110; q <= 110; q += 7) {
    PropValue probe = PropValue::int64(q);
    std::vector<uint64_t> want;
    for (const auto& [id, v] : rows) {
      if (prop_values_equal(v, probe)) want.push_back(id);
    }
    std::vector<uint64_t> got;
    if (auto g = *find_equality_group(eq_bytes, prop_value_hash(probe))) {
      std::vector<uint64_t> candidates = *read_equality_group_ids(eq_bytes, *g);
      for (uint64_t id : candidates) {
        // Ids start at 1 and are pushed in order, so row id - 1 holds the value. The value is
        // compared again because a shared hash doesn't prove equality.
        const PropValue& v = rows[id - 1].second;
        if (prop_values_equal(v, probe)) got.push_back(id);
      }
    }
    EXPECT_EQ(got, want) << q;

    // [q, q + 20)
    std::vector<uint64_t> in_range;
    for (const auto& [id, v] : rows) {
      auto c = compare_numeric_values(v, probe);
      auto d = compare_numeric_values(v, PropValue::int64(q + 20));
      if (c && d && *c >= 0 && *d < 0) in_range.push_back(id);
    }
    std::vector<uint64_t> scanned;
    std::optional<RangeSidecarEntry> resume;
    // Pages through the range with the last entry of each page as the next resume point. A page of
    // fewer than 64 entries ends the loop, so back() is never called on an empty page. A total
    // that is an exact multiple of 64 costs one more, empty, page.
    for (;;) {
      auto page = *range_sidecar_scan(range_bytes, [](uint64_t) { return false; },
                                      bound(q, RangeBoundKind::Inclusive), bound(q + 20, RangeBoundKind::Exclusive),
                                      resume, 64);
      for (const auto& e : page) scanned.push_back(e.id);
      if (page.size() < 64) break;
      resume = page.back();
    }
    // The scan returns key order while in_range is in id order, so the ids are sorted before
    // comparing.
    std::sort(scanned.begin(), scanned.end());
    EXPECT_EQ(scanned, in_range) << q;
  }
}

}  // namespace property_sidecar_test
}  // namespace velstrand
