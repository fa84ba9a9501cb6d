/*
 * Checks how numeric range bounds are validated and turned into sortable keys, and how equality
 * postings are read page by page. Validation comes first: it rejects bounds that are not finite
 * numbers and tells whether the range can match at all. Encoding then has to give equal numbers of
 * different types one key and keep numeric order between keys. The last test encodes a sidecar in
 * memory and reads one value group back by position.
 */
#include "engine/access/range_bounds.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "index/sidecar/property_sidecar.h"

namespace velstrand {
namespace range_bounds_test {

// The flag in ValueBound marks an exclusive bound, so false includes the value itself.
ValueBound inc(PropValue v) { return ValueBound{std::move(v), false}; }
ValueBound exc(PropValue v) { return ValueBound{std::move(v), true}; }

TEST(RangeBounds, EmptyVerdicts) {
  struct Case {
    std::optional<ValueBound> lo, hi;
    bool empty;
  };
  // Bounds are compared as numbers across types: 5 up to an exclusive 5.0 is empty, 1 as unsigned
  // and signed meet in one value, and -0.0 equals 0. A missing bound leaves that side open, so the
  // range is not empty.
  const Case cases[] = {
      {inc(PropValue::int64(5)), inc(PropValue::int64(5)), false},
      {exc(PropValue::int64(5)), inc(PropValue::int64(5)), true},
      {inc(PropValue::int64(5)), exc(PropValue::float64(5.0)), true},
      {inc(PropValue::int64(3)), inc(PropValue::float64(2.5)), true},
      {inc(PropValue::uint64(1)), inc(PropValue::int64(1)), false},
      {inc(PropValue::float64(-0.0)), inc(PropValue::int64(0)), false},
      {inc(PropValue::int64(-10)), inc(PropValue::int64(-20)), true},
      {std::nullopt, inc(PropValue::int64(-20)), false},
  };
  for (const Case& c : cases) {
    auto r = validate_range_bounds(c.lo, c.hi);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->empty, c.empty);
  }
}

TEST(RangeBounds, ErrorsInCheckOrder) {
  const double inf = std::numeric_limits<double>::infinity();
  // Success maps to an empty string, so a call that wrongly succeeds fails the comparison with its
  // message.
  auto msg = [](const Result<ValidatedRange>& r) { return r ? std::string() : r.error().to_string(); };
  const PropValue resume = PropValue::int64(1);
  // The resume value does not count as a bound: with both ends missing the call fails even though
  // the resume value is valid.
  EXPECT_EQ(msg(validate_range_bounds(std::nullopt, std::nullopt, &resume)),
            "invalid operation: range query requires at least one finite numeric bound");
  EXPECT_EQ(msg(validate_range_bounds(inc(PropValue::boolean(true)), std::nullopt)),
            "invalid operation: range bound must be a finite numeric scalar");
  EXPECT_EQ(msg(validate_range_bounds(inc(PropValue::float64(inf)), std::nullopt)),
            "invalid operation: non-finite float is not valid for numeric range bounds");
  // The invalid lower bound wins over the invalid upper one.
  EXPECT_EQ(msg(validate_range_bounds(inc(PropValue::float64(std::nan(""))), inc(PropValue::string("x")))),
            "invalid operation: non-finite float is not valid for numeric range bounds");
  const PropValue bad_resume = PropValue::string("7");
  // The resume value is checked by the same rule as the bounds, so a string of digits is refused.
  EXPECT_EQ(msg(validate_range_bounds(inc(PropValue::int64(1)), std::nullopt, &bad_resume)),
            "invalid operation: range bound must be a finite numeric scalar");
}

TEST(RangeBounds, EncodedBoundsOrderLikeNumbers) {
  auto key = [](PropValue v) { return encode_range_bounds(inc(std::move(v))).value()->key; };
  auto msg = [](const auto& r) { return r ? std::string() : r.error().to_string(); };
  EXPECT_EQ(key(PropValue::int64(1)), key(PropValue::float64(1.0)));
  EXPECT_EQ(key(PropValue::uint64(1)), key(PropValue::int64(1)));
  EXPECT_EQ(key(PropValue::float64(-0.0)), key(PropValue::int64(0)));
  // Keys are compared with their own less-than, so negative numbers must already sort in numeric
  // order once encoded.
  EXPECT_LT(key(PropValue::int64(-20)), key(PropValue::int64(-10)));
  EXPECT_LT(key(PropValue::float64(2.5)), key(PropValue::int64(3)));
  // Exclusiveness is carried beside the key, in the inclusive flag.
  EXPECT_FALSE(encode_range_bounds(exc(PropValue::int64(1))).value()->inclusive);
  EXPECT_EQ(encode_range_bounds(std::nullopt).value(), std::nullopt);
  // A bound that never went through validate_range_bounds is refused, not trusted.
  EXPECT_EQ(msg(encode_range_bounds(inc(PropValue::string("7")))),
            "invalid operation: range bound must be a finite numeric scalar");
  EXPECT_EQ(msg(range_bound_key(PropValue::float64(std::numeric_limits<double>::infinity()))),
            "invalid operation: non-finite float is not valid for numeric range bounds");
}

TEST(EqualityPostingsPage, PagesOfAGroup) {
  EqualityEntries entries;
  // Position i of group 42 holds id i + 1, which lets the checks below tell positions from ids.
  for (uint64_t i = 0; i < 1000; ++i) entries[42].push_back(i + 1);
  entries[7].push_back(5);
  auto bytes = encode_equality_sidecar(entries);
  ASSERT_TRUE(bytes.has_value());
  auto none = [](uint64_t) { return false; };
  // A hash without a group reads as an empty page that is already exhausted, not as an error.
  auto page = read_equality_postings_page(*bytes, none, 99, 0, 10);
  ASSERT_TRUE(page.has_value());
  EXPECT_TRUE(page->ids.empty());
  EXPECT_EQ(page->end, 0u);
  EXPECT_TRUE(page->exhausted);
  page = read_equality_postings_page(*bytes, none, 42, 768, 256);
  // From position 768 only 1000 - 768 = 232 ids are left, fewer than the 256 asked for, so the
  // page also ends the group.
  EXPECT_EQ(page->ids.size(), 232u);
  EXPECT_EQ(page->end, 1000u);
  EXPECT_TRUE(page->exhausted);
  page = read_equality_postings_page(*bytes, none, 42, 3, 0);  // size 0 reads one
  EXPECT_EQ(page->ids, (std::vector<uint64_t>{4}));
  EXPECT_FALSE(page->exhausted);
  page = read_equality_postings_page(*bytes, [](uint64_t id) { return id == 2; }, 42, 0, 3);
  EXPECT_EQ(page->ids, (std::vector<uint64_t>{1, 3}));  // left out but counted
  // The end is a position in the group and not a count of returned ids: three postings were read
  // and two returned. The next page can start there without seeing id 2 again.
  EXPECT_EQ(page->end, 3u);
}

}  // namespace range_bounds_test
}  // namespace velstrand
