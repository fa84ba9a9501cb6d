// The rules in which node and edge filters differ, run through the one
// normalization core side by side.
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "query/expr/filter_expr.h"
#include "query/node_query_test_util.h"

namespace velstrand::query {
namespace filter_sides_test {

using K = FilterKind;
using node_query_test_util::op;

// Sets only the kind and the key; every other field keeps its FilterExpr default. The default key
// is non-empty because an empty one makes a property kind fail normalization, as the "property
// context" case relies on. Kinds that read no key are built with "".
FilterExpr leaf(K kind, std::string key = "x") {
  FilterExpr f;
  f.kind = kind;
  f.key = std::move(key);
  return f;
}
FilterExpr in(std::vector<PropValue> values) {
  FilterExpr f = leaf(K::PropertyIn);
  f.values = std::move(values);
  return f;
}
FilterExpr weight(float lo, float hi, bool lo_inc, bool hi_inc) {
  FilterExpr f = leaf(K::WeightRange, "");
  f.weight_lower = lo;
  f.weight_upper = hi;
  f.lower_inclusive = lo_inc;
  f.upper_inclusive = hi_inc;
  return f;
}

// The kind a filter normalizes to, or the error message.
using Outcome = std::variant<K, std::string>;

// On success only the kind of the normalized root is kept, so a case cannot notice a change in
// children, keys or bounds. On failure the exact message is compared.
Outcome outcome(const FilterExpr& f, FilterSide side) {
  auto r = normalize_filter(f, side);
  if (!r) return r.error().message();
  return r->kind;
}

TEST(FilterSides, RulesThatDiffer) {
  FilterExpr valid_at = leaf(K::ValidAt, "");
  FilterExpr key = leaf(K::KeyEquals, "k");
  FilterExpr updated = leaf(K::UpdatedAtRange, "");
  struct Case {
    const char* name;
    FilterExpr filter;
    Outcome node;
    Outcome edge;
  };
  // Two rows show rewriting rather than rejection. In "in beside missing" both children use key
  // "x", which cannot hold 1 or 2 and also be missing; the edge side folds that to AlwaysFalse
  // while the node side keeps the And. In "weight flags" the node side honours the open lower
  // bound, so (2, 2] is empty, whereas the edge side reads [2, 2], which still admits 2.
  const Case cases[] = {
      {"empty in", in({}), std::string("property in filters must contain at least one value"), K::AlwaysFalse},
      {"in beside missing", op(K::And, {in({PropValue::int64(1), PropValue::int64(2)}), leaf(K::PropertyMissing)}),
       K::And, K::AlwaysFalse},
      {"key leaf", key, K::KeyEquals, std::string("edge filter has an unknown kind")},
      {"validity leaf", valid_at, std::string("node filter has an unknown kind"), K::ValidAt},
      {"weight flags", weight(2.0f, 2.0f, false, true), K::AlwaysFalse, K::WeightRange},
      {"empty and", op(K::And, {}), std::string("and filters must contain at least one child"),
       std::string("edge and filters must contain at least one child")},
      {"not arity", op(K::Not, {}), std::string("not filters require exactly one child"),
       std::string("edge not filters require exactly one child")},
      {"updated-at bounds", updated, std::string("updated-at range filters require at least one bound"),
       std::string("edge updated-at range filters require at least one bound")},
      {"property context", leaf(K::PropertyExists, ""),
       std::string("property exists filter property key must be non-empty"),
       std::string("edge property exists filter property key must be non-empty")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(c.filter, FilterSide::Node), c.node) << c.name;
    EXPECT_EQ(outcome(c.filter, FilterSide::Edge), c.edge) << c.name;
  }
}

// An edge weight range is closed whatever flags a caller set, and the
// evaluation of the normalized leaf agrees.
TEST(FilterSides, EdgeWeightRangeIsClosed) {
  // Both flags are passed as open, so the endpoints 2 and 3 can match below only if normalization
  // or evaluation disregards them.
  FilterExpr n = normalize_edge_filter(weight(2.0f, 3.0f, false, false)).value();
  EdgeMetadataFacts m;
  for (float w : {2.0f, 3.0f}) {
    m.weight = w;
    EXPECT_EQ(eval_edge_filter_on_metadata(n, m), Truth::Yes) << w;
  }
  // NaN compares false against both bounds, so it must give a definite No even though the range is
  // closed.
  m.weight = std::nanf("");
  EXPECT_EQ(eval_edge_filter_on_metadata(n, m), Truth::No);

  // The node side keeps the flags: the range is (2, 3], so weight 2 is out and weight 3 is in. The
  // weight is the third member of the facts initializer.
  FilterExpr node = normalize_node_filter(weight(2.0f, 3.0f, false, true)).value();
  EXPECT_EQ(eval_node_filter_on_metadata(node, {1, 0, 2.0f}), Truth::No);
  EXPECT_EQ(eval_node_filter_on_metadata(node, {1, 0, 3.0f}), Truth::Yes);
}

}  // namespace filter_sides_test
}  // namespace velstrand::query
