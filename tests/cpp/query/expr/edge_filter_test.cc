/*
 * Builds small edge filter trees and checks four things about them: the kind or refusal text they
 * normalize to, what they decide from an edge's metadata alone and from its full record, whether
 * they hold a metadata predicate, and how range bound flags print. The builders fill the fields of
 * one filter kind and leave the rest at their defaults, and kind_of and error_of run normalization
 * and reduce its result to one comparable value. Evaluation tests pass unnormalized trees
 * directly, so both stages are checked apart from each other. No state is shared between tests.
 */
#include "query/expr/filter_expr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "query/expr/range_bound_flags.h"
#include "query/requests/edge_query.h"

namespace velstrand::query {
namespace edge_filter_test {

using K = FilterKind;

EdgeFilter leaf(K kind, std::string key = "p") {
  EdgeFilter f;
  f.kind = kind;
  f.key = std::move(key);
  return f;
}
EdgeFilter eq(std::string key, PropValue v) {
  EdgeFilter f = leaf(K::PropertyEquals, std::move(key));
  f.value = std::move(v);
  return f;
}
EdgeFilter in(std::string key, std::vector<PropValue> v) {
  EdgeFilter f = leaf(K::PropertyIn, std::move(key));
  f.values = std::move(v);
  return f;
}
EdgeFilter op(K kind, std::vector<EdgeFilter> kids) {
  EdgeFilter f;
  f.kind = kind;
  f.children = std::move(kids);
  return f;
}
EdgeFilter weight(std::optional<float> lo, std::optional<float> hi) {
  EdgeFilter f;
  f.kind = K::WeightRange;
  f.weight_lower = lo;
  f.weight_upper = hi;
  return f;
}
// One builder serves the four time ranges used here, since they share ms_lower and ms_upper and
// differ in kind alone. The inclusive flags stay at their defaults; a test that needs an open end
// sets them afterwards.
EdgeFilter times(K kind, std::optional<int64_t> lo, std::optional<int64_t> hi) {
  EdgeFilter f;
  f.kind = kind;
  f.ms_lower = lo;
  f.ms_upper = hi;
  return f;
}
// Takes both flags explicitly because an id range with equal ends is empty or not depending on
// them.
EdgeFilter ids(std::optional<uint64_t> lo, std::optional<uint64_t> hi, bool lo_inc, bool hi_inc) {
  EdgeFilter f;
  f.kind = K::IdRange;
  f.id_lower = lo;
  f.id_upper = hi;
  f.lower_inclusive = lo_inc;
  f.upper_inclusive = hi_inc;
  return f;
}
EdgeFilter valid_at(int64_t t) {
  EdgeFilter f;
  f.kind = K::ValidAt;
  f.epoch_ms = t;
  return f;
}

// Use this for trees that must normalize and error_of for trees that must be refused: neither
// checks which side the result holds before reading it.
K kind_of(const EdgeFilter& f) { return normalize_edge_filter(f).value().kind; }
std::string error_of(const EdgeFilter& f) { return normalize_edge_filter(f).error().message(); }

TEST(EdgeFilterNormalize, LeavesCheckAndFoldTheirRanges) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // Equal closed ends still hold one value, 2.0, so the range stays. From 3.0 to 2.0 nothing fits
  // and the leaf folds to AlwaysFalse instead of being refused.
  EXPECT_EQ(kind_of(weight(2.0f, 2.0f)), K::WeightRange);
  EXPECT_EQ(kind_of(weight(3.0f, 2.0f)), K::AlwaysFalse);
  // Infinity is accepted as a bound; it is NaN that gets refused, on either end and even when the
  // other end is usable.
  EXPECT_EQ(kind_of(weight(std::nullopt, std::numeric_limits<float>::infinity())), K::WeightRange);
  EXPECT_EQ(error_of(weight(nan, std::nullopt)), "edge weight range bounds must not be NaN");
  EXPECT_EQ(error_of(weight(1.0f, nan)), "edge weight range bounds must not be NaN");
  EXPECT_EQ(error_of(weight(std::nullopt, std::nullopt)), "edge weight range filters require at least one bound");

  // The absent upper end comes back as the largest int64, so a normalized time range has both ends
  // set.
  auto to = normalize_edge_filter(times(K::ValidToRange, 0, std::nullopt)).value();
  EXPECT_EQ(*to.ms_lower, 0);
  EXPECT_EQ(*to.ms_upper, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(kind_of(times(K::ValidToRange, 10, 5)), K::AlwaysFalse);
  EXPECT_EQ(kind_of(times(K::ValidToRange, 5, 5)), K::ValidToRange);
  EXPECT_EQ(error_of(times(K::UpdatedAtRange, std::nullopt, std::nullopt)),
            "edge updated-at range filters require at least one bound");
  EXPECT_EQ(error_of(times(K::ValidFromRange, std::nullopt, std::nullopt)),
            "edge valid-from range filters require at least one bound");
  EXPECT_EQ(error_of(times(K::CreatedAtRange, std::nullopt, std::nullopt)),
            "edge created-at range filters require at least one bound");
  EXPECT_EQ(error_of(ids(std::nullopt, std::nullopt, true, true)), "edge id range filters require at least one bound");
  // From 9 to 9 with closed ends holds exactly id 9. Opening the upper end leaves no id at all.
  EXPECT_EQ(kind_of(ids(9, 9, true, true)), K::IdRange);
  EXPECT_EQ(kind_of(ids(9, 9, true, false)), K::AlwaysFalse);
  EXPECT_EQ(kind_of(valid_at(-5)), K::ValidAt);

  // On the edge side an empty value list is legal and matches nothing.
  EXPECT_EQ(kind_of(in("x", {})), K::AlwaysFalse);
  // The Or drops its false child, and with one child left it gives way to that child.
  EXPECT_EQ(kind_of(op(K::Or, {in("x", {}), leaf(K::PropertyExists, "x")})), K::PropertyExists);
  // Matching a listed value needs x to be present while the other child needs it absent, so no
  // edge can satisfy both.
  EXPECT_EQ(kind_of(op(K::And, {in("x", {PropValue::int64(1), PropValue::int64(2)}), leaf(K::PropertyMissing, "x")})),
            K::AlwaysFalse);
  // Integer 2 and float 2.0 count as the same value, so the list shrinks to one entry and turns
  // into an equality.
  EXPECT_EQ(kind_of(in("x", {PropValue::int64(2), PropValue::float64(2.0)})), K::PropertyEquals);
  EXPECT_EQ(error_of(op(K::And, {})), "edge and filters must contain at least one child");
  EXPECT_EQ(error_of(op(K::Or, {})), "edge or filters must contain at least one child");
  EXPECT_EQ(error_of(leaf(K::PropertyExists, "")), "edge property exists filter property key must be non-empty");
}

TEST(EdgeFilterNormalize, ConjunctionsOrderAndDedupe) {
  // A single remaining child is returned bare, not wrapped in an And; two equal children collapse
  // to the same result.
  auto one = simplify_edge_conjunction({valid_at(100)}).value();
  EXPECT_EQ(one.kind, K::ValidAt);
  EXPECT_EQ(simplify_edge_conjunction({valid_at(100), valid_at(100)}).value().kind, K::ValidAt);
  auto both = simplify_edge_conjunction({valid_at(100), eq("x", PropValue::int64(1))}).value();
  ASSERT_EQ(both.kind, K::And);
  ASSERT_EQ(both.children.size(), 2u);
  // The validity filter went in first and comes out second: children are put in a fixed order, not
  // kept in input order.
  EXPECT_EQ(both.children[0].kind, K::PropertyEquals);
  EXPECT_EQ(both.children[1].kind, K::ValidAt);
  // With no children there is nothing to fail, so the result is AlwaysTrue. Normalizing an And
  // node without children is refused instead.
  EXPECT_EQ(simplify_edge_conjunction({}).value().kind, K::AlwaysTrue);
  // Children in another order, nested or repeated normalize alike.
  EdgeFilter a = op(K::And, {weight(1.0f, std::nullopt), op(K::And, {valid_at(3), weight(1.0f, std::nullopt)})});
  // Flattening the tree above gives weight, valid_at, weight; dropping the repeat leaves the two
  // children written here.
  EdgeFilter b = op(K::And, {valid_at(3), weight(1.0f, std::nullopt)});
  auto na = normalize_edge_filter(a).value();
  auto nb = normalize_edge_filter(b).value();
  // Must stop the test on a mismatch, since the loop indexes both lists by the first one's size.
  ASSERT_EQ(na.children.size(), nb.children.size());
  for (size_t i = 0; i < na.children.size(); ++i) EXPECT_EQ(na.children[i].kind, nb.children[i].kind);
  // Not folds exists / missing and double negation.
  EXPECT_EQ(kind_of(op(K::Not, {leaf(K::PropertyExists, "x")})), K::PropertyMissing);
  EXPECT_EQ(kind_of(op(K::Not, {op(K::Not, {valid_at(1)})})), K::ValidAt);
}

TEST(EdgeFilterNormalize, DepthIsCapped) {
  EdgeFilter f = valid_at(1);
  // Makes 81 levels, the leaf included. The Nots would cancel in pairs, yet the tree is refused:
  // depth is measured on the tree as given.
  for (int i = 0; i < 80; ++i) f = op(K::Not, {std::move(f)});
  EXPECT_EQ(error_of(f), "edge filter nests deeper than 64 levels");
}

TEST(EdgeFilterEval, MetadataDecidesWhatItCan) {
  EdgeMetadataFacts m;
  m.id = 7;
  m.weight = 0.5f;
  m.updated_at = 100;
  m.valid_from = 10;
  m.valid_to = 20;
  // Validity is half open: with a window from 10 to 20, time 10 is inside and time 20 is already
  // outside.
  EXPECT_EQ(eval_edge_filter_on_metadata(valid_at(10), m), Truth::Yes);
  EXPECT_EQ(eval_edge_filter_on_metadata(valid_at(20), m), Truth::No);
  EXPECT_EQ(eval_edge_filter_on_metadata(ids(std::nullopt, 7, true, false), m), Truth::No);
  EXPECT_EQ(eval_edge_filter_on_metadata(ids(std::nullopt, 7, true, true), m), Truth::Yes);
  EdgeFilter prop = eq("x", PropValue::int64(1));
  // A false metadata child decides an And without the record.
  EXPECT_EQ(eval_edge_filter_on_metadata(op(K::And, {weight(1.0f, std::nullopt), prop}), m), Truth::No);
  // The weight child holds, so the answer hangs on the property, which metadata does not carry. In
  // an Or the same true child settles the matter.
  EXPECT_EQ(eval_edge_filter_on_metadata(op(K::And, {weight(0.0f, std::nullopt), prop}), m), Truth::Undecided);
  EXPECT_EQ(eval_edge_filter_on_metadata(op(K::Or, {weight(0.0f, std::nullopt), prop}), m), Truth::Yes);
  // A NaN weight fails even a range that has no lower end.
  m.weight = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(eval_edge_filter_on_metadata(weight(std::nullopt, 1.0f), m), Truth::No);

  PropMap props;
  props.emplace("x", PropValue::float64(1.0));
  props.emplace("s", PropValue::string("5"));
  // The filter asks for integer 1 and the record holds float 1.0: equality is numeric across the
  // variants.
  EXPECT_TRUE(eval_edge_filter_on_record(prop, props, 0, m));
  // The stored value is the string 5. It is not parsed, so it falls outside a numeric range that
  // the number 5 would satisfy.
  EdgeFilter range = leaf(K::PropertyRange, "s");
  range.lower = ValueBound{PropValue::int64(0), false};
  EXPECT_FALSE(eval_edge_filter_on_record(range, props, 0, m));
  EXPECT_TRUE(eval_edge_filter_on_record(leaf(K::PropertyMissing, "y"), props, 0, m));
  // The third argument of the record evaluation is the creation time. With the lower end open at
  // 5, time 5 fails and 6 passes.
  EdgeFilter created = times(K::CreatedAtRange, 5, std::nullopt);
  created.lower_inclusive = false;
  EXPECT_FALSE(eval_edge_filter_on_record(created, props, 5, m));
  EXPECT_TRUE(eval_edge_filter_on_record(created, props, 6, m));
  // Keys come out in the order first met, and the second filter on x adds nothing.
  EXPECT_EQ(collect_edge_filter_property_keys(op(K::And, {prop, range, eq("x", PropValue::int64(2))})),
            (std::vector<std::string>{"x", "s"}));
  EXPECT_TRUE(edge_filter_needs_created_at(op(K::Not, {created})));
}

TEST(EdgeQueryAnchors, MetadataPredicates) {
  EdgeFilter prop = leaf(K::PropertyExists, "x");
  EXPECT_TRUE(edge_filter_has_metadata_predicate(weight(1.0f, std::nullopt)));
  // One metadata child is enough in an And, because it restricts the whole conjunction. An Or
  // needs one in each branch, or edges could match through the branch without it. A Not does not
  // count even over a metadata leaf.
  EXPECT_TRUE(edge_filter_has_metadata_predicate(op(K::And, {prop, valid_at(1)})));
  EXPECT_FALSE(edge_filter_has_metadata_predicate(op(K::Or, {prop, valid_at(1)})));
  EXPECT_TRUE(edge_filter_has_metadata_predicate(op(K::Or, {ids(1, std::nullopt, true, true), valid_at(1)})));
  EXPECT_FALSE(edge_filter_has_metadata_predicate(op(K::Not, {valid_at(1)})));
}

TEST(RangeBoundFlagsText, NamesEndsAndFlags) {
  // An absent end prints None but still shows its flag. Whole floats keep a decimal, as in -2.0,
  // and 0.1f prints as 0.1, not as its widened value.
  EXPECT_EQ(range_bound_flags_text(RangeBoundFlags<float>{1.5f, true, std::nullopt, true}),
            "RangeBoundFlags { lower: Some(1.5), lower_inclusive: true, upper: None, upper_inclusive: true }");
  EXPECT_EQ(range_bound_flags_text(RangeBoundFlags<float>{-2.0f, false, 0.1f, false}),
            "RangeBoundFlags { lower: Some(-2.0), lower_inclusive: false, upper: Some(0.1), upper_inclusive: false }");
  EXPECT_EQ(range_bound_flags_text(RangeBoundFlags<int64_t>{std::numeric_limits<int64_t>::min(), true, 100, true}),
            "RangeBoundFlags { lower: Some(-9223372036854775808), lower_inclusive: true, upper: Some(100), "
            "upper_inclusive: true }");
}

}  // namespace edge_filter_test
}  // namespace velstrand::query
