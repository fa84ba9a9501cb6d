/*
 * Tests how node filters are normalized and then evaluated. Small builders assemble filter trees,
 * normalize_node_filter validates and simplifies them, and the tests look at the resulting kind,
 * children or error. Evaluation has two stages: metadata alone may answer No or leave the filter
 * undecided, and the full record then gives a yes or no. The evaluation test normalizes its filter
 * first and feeds that form to both stages.
 */
#include "query/expr/filter_expr.h"

#include <gtest/gtest.h>

#include <limits>

namespace velstrand::query {
namespace node_filter_test {

using K = FilterKind;

// Sets just the kind and key and leaves everything else at its default, so kinds that need values
// or bounds are incomplete until the caller adds them.
NodeFilter leaf(K kind, std::string key = "p") {
  NodeFilter f;
  f.kind = kind;
  f.key = std::move(key);
  return f;
}
NodeFilter eq(std::string key, PropValue v) {
  NodeFilter f = leaf(K::PropertyEquals, std::move(key));
  f.value = std::move(v);
  return f;
}
// A missing optional leaves that end of the range open.
NodeFilter range(std::string key, std::optional<ValueBound> lo, std::optional<ValueBound> hi) {
  NodeFilter f = leaf(K::PropertyRange, std::move(key));
  f.lower = std::move(lo);
  f.upper = std::move(hi);
  return f;
}
NodeFilter op(K kind, std::vector<NodeFilter> kids) {
  NodeFilter f;
  f.kind = kind;
  f.children = std::move(kids);
  return f;
}
// The second member excludes the bound itself: inc(5) admits 5 and exc(5) does not.
ValueBound inc(int64_t v) { return {PropValue::int64(v), false}; }
ValueBound exc(int64_t v) { return {PropValue::int64(v), true}; }

// value() needs a successful result, so this suits only filters that must normalize; error cases
// look at the Result itself.
K kind_of(const NodeFilter& f) { return normalize_node_filter(f).value().kind; }

TEST(NodeFilterNormalize, ConjunctionsFoldContradictions) {
  // Equal numbers of different variants agree; different values contradict.
  EXPECT_EQ(kind_of(op(K::And, {eq("a", PropValue::int64(1)), eq("a", PropValue::float64(1.0))})), K::PropertyEquals);
  EXPECT_EQ(kind_of(op(K::And, {eq("a", PropValue::int64(1)), eq("a", PropValue::int64(2))})), K::AlwaysFalse);
  EXPECT_EQ(kind_of(op(K::And, {leaf(K::PropertyExists, "a"), leaf(K::PropertyMissing, "a")})), K::AlwaysFalse);
  // The ranges are 1 <= a < 5 and a >= 5, which meet at 5 but share no value because the first
  // excludes it.
  EXPECT_EQ(kind_of(op(K::And, {range("a", inc(1), exc(5)), range("a", inc(5), std::nullopt)})), K::AlwaysFalse);
  EXPECT_EQ(kind_of(op(K::And, {eq("a", PropValue::int64(9)), range("a", std::nullopt, exc(5))})), K::AlwaysFalse);
  // An equality implies presence: the exists child goes.
  auto f = normalize_node_filter(op(K::And, {leaf(K::PropertyExists, "a"), eq("a", PropValue::int64(1)),
                                             leaf(K::PropertyExists, "b")}));
  ASSERT_TRUE(f);
  ASSERT_EQ(f->kind, K::And);
  ASSERT_EQ(f->children.size(), 2u);
  EXPECT_EQ(f->children[0].kind, K::PropertyEquals);
  EXPECT_EQ(f->children[1].kind, K::PropertyExists);
}

TEST(NodeFilterNormalize, CanonicalOrderFlatteningAndNegation) {
  NodeFilter key_eq = leaf(K::KeyEquals, "k");
  // Flattening the inner Or gives key, exists, key; dropping the repeated key leaves two children.
  NodeFilter a = op(K::Or, {key_eq, op(K::Or, {leaf(K::PropertyExists, "x"), key_eq})});
  auto n = normalize_node_filter(a);
  ASSERT_TRUE(n);
  ASSERT_EQ(n->children.size(), 2u);
  EXPECT_EQ(n->children[0].kind, K::PropertyExists);  // canonical kind order, duplicate dropped
  EXPECT_EQ(n->children[1].kind, K::KeyEquals);
  EXPECT_EQ(kind_of(op(K::Not, {leaf(K::PropertyExists)})), K::PropertyMissing);
  EXPECT_EQ(kind_of(op(K::Not, {op(K::Not, {eq("a", PropValue::int64(1))})})), K::PropertyEquals);
  // The contradiction inside the And makes it false, and an Or whose only child is false is false
  // as well.
  EXPECT_EQ(kind_of(op(K::Or, {op(K::And, {eq("a", PropValue::int64(1)), eq("a", PropValue::int64(2))})})),
            K::AlwaysFalse);
  // A child that makes an And false stops it before a later invalid child.
  NodeFilter bad_key = leaf(K::KeyEquals, "");
  // The lower id 7 lies above the upper id 3, so no id can match and the range folds to false
  // instead of being an error.
  NodeFilter empty_ids = leaf(K::IdRange);
  empty_ids.id_lower = 7;
  empty_ids.id_upper = 3;
  EXPECT_EQ(kind_of(op(K::And, {empty_ids, bad_key})), K::AlwaysFalse);
  // Nothing ahead of the empty key settles this filter, so its error comes out.
  EXPECT_FALSE(normalize_node_filter(op(K::Not, {bad_key})));
}

TEST(NodeFilterNormalize, LeafErrorsAndRanges) {
  struct Case {
    NodeFilter f;
    std::string message;
  };
  NodeFilter in = leaf(K::PropertyIn);
  NodeFilter updated = leaf(K::UpdatedAtRange);
  NodeFilter weight = leaf(K::WeightRange);
  weight.weight_lower = std::numeric_limits<float>::quiet_NaN();
  std::vector<Case> cases = {
      {eq("", PropValue::int64(1)), "property equals filter property key must be non-empty"},
      {in, "property in filters must contain at least one value"},
      {range("a", std::nullopt, std::nullopt), "range query requires at least one finite numeric bound"},
      {range("a", ValueBound{PropValue::string("x"), false}, std::nullopt), "range bound must be a finite numeric scalar"},
      {updated, "updated-at range filters require at least one bound"},
      {weight, "node weight range bounds must not be NaN"},
      {op(K::And, {}), "and filters must contain at least one child"},
      {op(K::Or, {}), "or filters must contain at least one child"},
  };
  for (const Case& c : cases) {
    auto r = normalize_node_filter(c.f);
    ASSERT_FALSE(r) << c.message;
    // The message is searched for inside to_string(), which may hold more text than the message
    // alone.
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
  }
  NodeFilter deep = leaf(K::PropertyExists);
  // Each turn adds two negations, giving 2 * kMaxFilterDepth levels. They would cancel in pairs,
  // but the depth limit still refuses the tree.
  for (size_t i = 0; i < kMaxFilterDepth; ++i) deep = op(K::Not, {op(K::Not, {deep})});
  EXPECT_FALSE(normalize_node_filter(deep));
  NodeFilter upper_only = leaf(K::UpdatedAtRange);
  upper_only.ms_upper = 100;
  auto u = normalize_node_filter(upper_only);
  ASSERT_TRUE(u);
  // The missing lower end is filled with the smallest int64, so a normalized range always has a
  // lower end to compare with.
  EXPECT_EQ(u->ms_lower, std::numeric_limits<int64_t>::min());
  NodeFilter in2 = leaf(K::PropertyIn);
  // The three variants all equal 2, so one value remains, and a list of one value becomes an
  // equality.
  in2.values = {PropValue::int64(2), PropValue::uint64(2), PropValue::float64(2.0)};
  EXPECT_EQ(kind_of(in2), K::PropertyEquals);
}

TEST(NodeFilterEval, MetadataIsThreeValued) {
  NodeFilter w = leaf(K::WeightRange);
  w.weight_lower = 0.5f;
  NodeFilter f = normalize_node_filter(op(K::And, {w, eq("a", PropValue::int64(1))})).value();
  // Weight 0.25 is below 0.5, which makes the And false whatever property a holds.
  EXPECT_EQ(eval_node_filter_on_metadata(f, {1, 0, 0.25f}), Truth::No);
  // Weight 0.75 passes, but the metadata has no properties, so the equality on a stays open until
  // the record is read.
  EXPECT_EQ(eval_node_filter_on_metadata(f, {1, 0, 0.75f}), Truth::Undecided);
  NodeRecord r;
  r.weight = 0.75f;
  // The filter asks for int64 1 and the record holds uint64 1: numbers compare by value across
  // variants, while the text "1" below does not match.
  r.props["a"] = PropValue::uint64(1);
  EXPECT_TRUE(eval_node_filter_on_record(f, r));
  r.props["a"] = PropValue::string("1");
  EXPECT_FALSE(eval_node_filter_on_record(f, r));
}

}  // namespace node_filter_test
}  // namespace velstrand::query
