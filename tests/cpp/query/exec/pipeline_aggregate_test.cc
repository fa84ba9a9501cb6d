// The aggregate functions over fed value sequences: result kinds, the
// exactness and overflow boundaries, the domain checks of min and max, and
// the DISTINCT and collect caps at N and N + 1.
#include "query/exec/stages/pipeline_aggregate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace velstrand::query {
namespace pipeline_aggregate_test {

using F = GraphAggregateFunction;
using V = RowValue;

// Makes the kind of a result visible, so that 3, 3u and F3 are different answers and the table
// checks types as well as values.
std::string text(const RowValue& v) {
  switch (v.kind()) {
    case RowValueKind::Null: return "null";
    case RowValueKind::Bool: return v.as_bool() ? "true" : "false";
    case RowValueKind::Int: return std::to_string(v.as_int());
    case RowValueKind::UInt: return std::to_string(v.as_uint()) + "u";
    case RowValueKind::Float: {
      char buf[64];
      // Seventeen significant digits are enough to tell any two doubles apart, so a result that is
      // off by one rounding step fails the comparison. The value 1.0 prints as F1.
      std::snprintf(buf, sizeof buf, "F%.17g", v.as_float());
      return buf;
    }
    case RowValueKind::String: return "'" + v.as_string() + "'";
    case RowValueKind::List: {
      std::string out = "[";
      // out holds just the opening bracket before the first element, so a size above 1 means that
      // a separator is due.
      for (const auto& e : v.as_list()) out += (out.size() > 1 ? ", " : "") + text(e);
      return out + "]";
    }
    default: return "?";
  }
}

// The result text, or the first error's message.
std::string run(F f, bool distinct, std::vector<V> values, AggregateLimits limits = {100, 100},
                bool counts_rows = false) {
  AggregateAccumulator acc(f, distinct, counts_rows);
  for (V& v : values) {
    // The limits go in with each value, and the first refusal ends the run, so finish() is reached
    // only after all values were accepted.
    auto r = acc.add(std::move(v), limits);
    if (!r) return r.error().message();
  }
  auto out = acc.finish();
  return out ? text(*out) : out.error().message();
}

TEST(PipelineAggregate, FunctionTable) {
  // Two of these make 2^63, one more than int64 can hold, while two of the negated value make
  // exactly -2^63, the minimum, and must succeed. Adding -1 to that then overflows.
  const int64_t p62 = int64_t{1} << 62;
  // 2^53 + 1 is the smallest positive integer that a double cannot represent, so converting it for
  // a float sum would lose the last unit.
  const int64_t p53p1 = (int64_t{1} << 53) + 1;
  const double nan = std::nan("");
  struct Case {
    F f;
    bool distinct;
    std::vector<V> in;
    std::string out;
  };
  // Numerically equal values of different kinds are one DISTINCT value, and the first seen stands
  // for them: 2, 2.0 and 3 sum to the integer 5, because 2.0 never reaches the sum. Min also keeps
  // the first of equals, so 2, 1.0, 1 gives F1. A uint64 of 2^63 is refused by sum but fine for
  // avg, where it converts exactly. In the last max case 2^64 - 1 must lose to 2^64, although
  // converting it to double would make them equal.
  const Case cases[] = {
      {F::Count, false, {V::int64(1), V::null(), V::string("a")}, "2u"},
      {F::Count, false, {}, "0u"},
      {F::Count, true, {V::int64(1), V::float64(1.0), V::uint64(1), V::int64(2), V::null()}, "2u"},
      {F::Sum, false, {V::int64(1), V::uint64(2)}, "3"},
      {F::Sum, false, {V::int64(1), V::float64(0.5)}, "F1.5"},
      {F::Sum, false, {V::null(), V::null()}, "null"},
      {F::Sum, false, {V::int64(p62), V::int64(p62)}, "graph pipeline sum overflow"},
      {F::Sum, false, {V::int64(-p62), V::int64(-p62)}, std::to_string(std::numeric_limits<int64_t>::min())},
      {F::Sum, false, {V::int64(-p62), V::int64(-p62), V::int64(-1)}, "graph pipeline sum overflow"},
      {F::Sum, false, {V::uint64(uint64_t{1} << 63)}, "graph pipeline sum unsigned value does not fit signed output"},
      {F::Sum, false, {V::float64(1.0), V::uint64(uint64_t{1} << 63)},
       "graph pipeline sum unsigned value does not fit signed output"},
      {F::Sum, false, {V::int64(p53p1), V::float64(1.0)},
       "graph pipeline sum integer input cannot represent integer value exactly as float"},
      {F::Sum, false, {V::float64(1.0), V::int64(p53p1)},
       "graph pipeline aggregate integer input cannot represent integer value exactly as float"},
      {F::Sum, false, {V::float64(1.0), V::uint64(uint64_t{p53p1})},
       "graph pipeline sum unsigned input cannot represent integer value exactly as float"},
      {F::Sum, false, {V::float64(nan)}, "graph pipeline aggregate sum input must be finite"},
      {F::Sum, false, {V::int64(1), V::float64(nan)}, "graph pipeline aggregate sum input must be finite"},
      {F::Sum, false, {V::float64(1.0), V::float64(nan)}, "graph pipeline aggregate aggregate float input must be finite"},
      {F::Sum, false, {V::float64(1e308), V::float64(1e308)}, "graph pipeline aggregate sum result must be finite"},
      {F::Sum, false, {V::string("x")}, "graph pipeline sum accepts numeric inputs only"},
      {F::Sum, false, {V::float64(1.0), V::boolean(true)}, "graph pipeline sum accepts numeric inputs only"},
      {F::Sum, true, {V::int64(2), V::float64(2.0), V::int64(3)}, "5"},
      {F::Avg, false, {V::int64(1), V::int64(2)}, "F1.5"},
      {F::Avg, false, {}, "null"},
      {F::Avg, false, {V::uint64(uint64_t{1} << 63)}, "F9.2233720368547758e+18"},
      {F::Avg, false, {V::uint64((uint64_t{1} << 63) + 1)},
       "graph pipeline aggregate unsigned input cannot represent unsigned integer value exactly as float"},
      {F::Avg, false, {V::float64(1e308), V::float64(1e308)}, "graph pipeline aggregate avg result must be finite"},
      {F::Avg, false, {V::boolean(true)}, "graph pipeline avg accepts numeric inputs only"},
      {F::Min, false, {V::int64(2), V::float64(1.0), V::int64(1)}, "F1"},
      {F::Max, false, {V::string("b"), V::string("a")}, "'b'"},
      {F::Max, false, {V::boolean(false), V::boolean(true)}, "true"},
      {F::Max, false, {V::boolean(true), V::int64(1)},
       "graph pipeline min/max cannot mix incompatible numeric and non-numeric domains"},
      {F::Max, false, {V::boolean(true), V::string("x")}, "graph pipeline min/max cannot mix incompatible value domains"},
      {F::Min, false, {V::bytes({1})}, "graph pipeline min/max support numeric, string, and bool inputs only"},
      {F::Min, false, {V::float64(nan)}, "graph pipeline aggregate min/max input must be finite"},
      {F::Min, false, {V::null()}, "null"},
      {F::Max, false, {V::uint64(std::numeric_limits<uint64_t>::max()), V::float64(1.8446744073709552e19)},
       "F1.8446744073709552e+19"},
      {F::Collect, false, {V::int64(1), V::null(), V::int64(1)}, "[1, 1]"},
      {F::Collect, false, {}, "[]"},
      {F::Collect, true, {V::int64(1), V::float64(1.0), V::int64(2)}, "[1, 2]"},
      {F::Collect, true, {V::float64(nan)}, "graph pipeline non-finite floats are not valid in canonical keys"},
  };
  for (const Case& c : cases) {
    // The subtraction gives the row's index in the table. It works because cases is a plain array
    // and c is a reference into it, not a copy.
    EXPECT_EQ(run(c.f, c.distinct, c.in), c.out) << static_cast<int>(c.f) << " case " << (&c - cases);
  }
}

TEST(PipelineAggregate, CountOfRowsCountsNulls) {
  // The last argument switches from counting values to counting rows, so two nulls give 2u;
  // without it, count skips nulls.
  EXPECT_EQ(run(F::Count, false, {V::null(), V::null()}, {100, 100}, true), "2u");
}

TEST(PipelineAggregate, CapsPassAtTheLimitAndFailPastIt) {
  // The second limit is max_collect_items. Two items fill a cap of 2 and pass, and the third add
  // fails.
  EXPECT_EQ(run(F::Collect, false, {V::int64(1), V::int64(2)}, {100, 2}), "[1, 2]");
  EXPECT_EQ(run(F::Collect, false, {V::int64(1), V::int64(2), V::int64(3)}, {100, 2}),
            "graph pipeline collect exceeded max_collect_items 2");
  // Repeats of a DISTINCT value are not new values.
  EXPECT_EQ(run(F::Count, true, {V::int64(1), V::int64(2), V::int64(1)}, {2, 100}), "2u");
  // The first limit caps DISTINCT values under the name max_groups, and it applies even though
  // count collects nothing.
  EXPECT_EQ(run(F::Count, true, {V::int64(1), V::int64(2), V::int64(3)}, {2, 100}),
            "graph pipeline aggregate DISTINCT exceeded max_groups 2");
}

TEST(PipelineAggregate, ReportsDistinctValuesAndCollectedItems) {
  AggregateAccumulator acc(F::Collect, true, false);
  // The second 3 is a repeat, so four adds leave three distinct values and three collected items.
  for (int64_t v : {3, 1, 3, 2}) ASSERT_TRUE(acc.add(V::int64(v), {100, 100}));
  EXPECT_EQ(acc.distinct_values(), 3u);
  EXPECT_EQ(acc.collected_items(), 3u);
  // The items come out in the order first seen, 3, 1, 2, and are not sorted.
  EXPECT_EQ(text(acc.finish().value()), "[3, 1, 2]");
}

}  // namespace pipeline_aggregate_test
}  // namespace velstrand::query
