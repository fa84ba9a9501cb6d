/*
 * Checks the statistics built for declared indexes: equality groups, range histograms and compound
 * keys. The equality and range builders take their whole input in one call, while
 * CompoundStatsBuilder is created from a declaration, fed encoded keys in sorted order through
 * add_posting and then used up by finish. The expected numbers come from small inputs that can be
 * counted by hand.
 */
#include "stats/planner_stats_index.h"

#include <gtest/gtest.h>

#include "core/value_keys.h"
#include "index/compound_key.h"

namespace velstrand {
namespace planner_stats_index_test {

SecondaryIndexManifestEntry property_index(SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry d;
  d.index_id = 4;
  d.target = SecondaryIndexTarget::node_property(2, "p");
  d.kind = kind;
  d.state = SecondaryIndexState::Ready;
  return d;
}

// The order of the two fields matters: "a" is the first prefix and "b" the last component, which
// is the one a range index buckets.
SecondaryIndexManifestEntry compound_index(SecondaryIndexKind kind) {
  SecondaryIndexManifestEntry d;
  d.index_id = 5;
  d.target = SecondaryIndexTarget::node_field_index(
      2, {SecondaryIndexFieldManifest::property("a"), SecondaryIndexFieldManifest::property("b")});
  d.kind = kind;
  d.state = SecondaryIndexState::Ready;
  return d;
}

// Encodes the values in the field order of the declaration. The builder wants keys in ascending
// order, so callers pass the pairs sorted by a, then b.
Bytes key_of(const SecondaryIndexManifestEntry& d, std::string a, int64_t b) {
  const auto ctx = CompoundDeclarationContext::from_target(d.target);
  const CompoundFieldValue values[] = {CompoundFieldValue::property(PropValue::string(std::move(a))),
                                       CompoundFieldValue::property(PropValue::int64(b))};
  auto k = encode_compound_index_tuple(ctx, values);
  EXPECT_TRUE(k) << k.error().to_string();
  return *k;
}

TEST(PlannerStatsIndex, EqualityKeepsTheHeaviestGroups) {
  std::vector<ValueFrequency> groups;
  // Hashes 1 to 8 have 100 postings each and hash h from 9 to 40 has h. The top 32 are therefore
  // the eight ties in hash order, then 40 down to 17; hashes 9 to 16 drop out but still count as
  // groups.
  for (uint64_t h = 1; h <= 40; ++h) groups.push_back({h, h <= 8 ? 100 : h});
  auto s = build_equality_index_stats(property_index(SecondaryIndexKind::Equality), groups, true);
  EXPECT_EQ(s.value_group_count, 40u);
  EXPECT_EQ(s.max_group_postings, 100u);
  ASSERT_EQ(s.top_value_hashes.size(), 32u);
  EXPECT_EQ(s.top_value_hashes[0], (ValueFrequency{1, 100}));
  EXPECT_EQ(s.top_value_hashes[8], (ValueFrequency{40, 40}));
  auto empty = build_equality_index_stats(property_index(SecondaryIndexKind::Equality), {}, false);
  EXPECT_EQ(empty.total_postings, 0u);
  EXPECT_TRUE(empty.top_value_hashes.empty());
}

TEST(PlannerStatsIndex, RangeBucketsAreEquiDepth) {
  std::vector<RangeKey> keys;
  // The values run from 999 down to 0, so the builder gets its keys in descending order and must
  // still report 0 as the minimum and 999 as the last upper bound.
  for (int i = 0; i < 1000; ++i) keys.push_back(*numeric_range_sort_key(PropValue::int64(999 - i)));
  auto s = build_range_index_stats(property_index(SecondaryIndexKind::Range), keys, true);
  ASSERT_EQ(s.buckets.size(), 64u);
  uint64_t sum = 0;
  for (const auto& b : s.buckets) {
    // 1000 / 64 is 15.625, so an even split is 40 buckets of 16 and 24 of 15.
    EXPECT_TRUE(b.count == 15 || b.count == 16);
    sum += b.count;
  }
  EXPECT_EQ(sum, 1000u);
  EXPECT_EQ(s.min_key, numeric_range_sort_key(PropValue::int64(0)));
  EXPECT_EQ(s.buckets.back().upper_key, *numeric_range_sort_key(PropValue::int64(999)));
  auto three = build_range_index_stats(property_index(SecondaryIndexKind::Range), std::span(keys).first(3), true);
  // With fewer keys than buckets, no empty buckets are added.
  EXPECT_EQ(three.buckets.size(), 3u);
  auto none = build_range_index_stats(property_index(SecondaryIndexKind::Range), {}, true);
  EXPECT_FALSE(none.min_key || none.max_key);
  EXPECT_TRUE(none.buckets.empty());
}

TEST(PlannerStatsIndex, CompoundPrefixesAndOrder) {
  const auto d = compound_index(SecondaryIndexKind::Equality);
  auto b = CompoundStatsBuilder::create(d);
  ASSERT_TRUE(b);
  // Four postings over three distinct keys, already sorted; the repeated ("a", 1) shows that equal
  // neighbours are allowed.
  for (auto [a, n] : std::vector<std::pair<std::string, int64_t>>{{"a", 1}, {"a", 1}, {"a", 2}, {"b", 1}}) {
    ASSERT_TRUE(b->add_posting(key_of(d, a, n)));
  }
  // finish is called on an rvalue, so the builder must not be used afterwards.
  auto s = std::move(*b).finish(DeclaredIndexRuntimeCoverageState::Available);
  EXPECT_EQ(s.total_postings, 4u);
  EXPECT_EQ(s.distinct_full_keys, 3u);
  ASSERT_EQ(s.prefix_stats.size(), 2u);
  // Prefix length 1 sees "a" three times and "b" once. Length 2 sees the full keys, where ("a", 1)
  // is the largest with two postings.
  EXPECT_EQ(s.prefix_stats[0].distinct_prefixes, 2u);
  EXPECT_EQ(s.prefix_stats[0].max_postings_per_prefix, 3u);
  ASSERT_EQ(s.prefix_stats[0].exact_prefix_postings.size(), 2u);
  EXPECT_EQ(s.prefix_stats[0].exact_prefix_postings[0].postings, 3u);
  EXPECT_EQ(s.prefix_stats[1].distinct_prefixes, 3u);
  EXPECT_EQ(s.prefix_stats[1].max_postings_per_prefix, 2u);
  EXPECT_EQ(s.field_fingerprint, index_declaration_fingerprint(d));
  EXPECT_TRUE(s.range_stats.empty());

  auto unsorted = CompoundStatsBuilder::create(d);
  ASSERT_TRUE(unsorted->add_posting(key_of(d, "b", 1)));
  // A key smaller than the one before is refused, since groups are counted in one pass over
  // neighbouring keys.
  auto out_of_order = unsorted->add_posting(key_of(d, "a", 1));
  ASSERT_FALSE(out_of_order);
  EXPECT_EQ(out_of_order.error().message(), "compound stats input keys are not in sorted order");
  // An index on a single property has no prefixes to count, so creation fails.
  EXPECT_FALSE(CompoundStatsBuilder::create(property_index(SecondaryIndexKind::Equality)));
}

TEST(PlannerStatsIndex, CompoundRangeBucketsFollowPostings) {
  const auto d = compound_index(SecondaryIndexKind::Range);
  auto b = CompoundStatsBuilder::create(d);
  ASSERT_TRUE(b);
  // One value holds 100 of the 101 postings, so buckets cut by posting count must repeat the same
  // upper key.
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(b->add_posting(key_of(d, "a", 1)));
  ASSERT_TRUE(b->add_posting(key_of(d, "a", 2)));
  auto s = std::move(*b).finish(DeclaredIndexRuntimeCoverageState::Available);
  ASSERT_EQ(s.range_stats.size(), 1u);
  const auto& r = s.range_stats[0];
  // With "a" fixed as an equality prefix of length 1, the bucketed field is "b", ordinal 1
  // counting from 0.
  EXPECT_EQ(r.equality_prefix_len, 1u);
  EXPECT_EQ(r.range_field_ordinal, 1u);
  EXPECT_EQ(r.total_numeric_entries, 101u);
  // Two distinct values still give 64 buckets, because postings are split rather than values.
  // Buckets 0 to 62 all end at 1, and only the last one reaches 2.
  ASSERT_EQ(r.buckets.size(), 64u);
  const RangeKey one = *numeric_range_sort_key(PropValue::int64(1));
  EXPECT_EQ(r.buckets[0].upper_key, one);
  EXPECT_EQ(r.buckets[0].count, 2u);
  EXPECT_EQ(r.buckets[62].upper_key, one);
  EXPECT_EQ(r.buckets[63].upper_key, *numeric_range_sort_key(PropValue::int64(2)));
}

}  // namespace planner_stats_index_test
}  // namespace velstrand
