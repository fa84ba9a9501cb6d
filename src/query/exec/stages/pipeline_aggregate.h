// The accumulators of an aggregating Project stage: one per group and per
// aggregate call, fed one argument value per row and finished once.
//
// Sums stay exact signed integers until a float arrives, and the integer
// total must then be exactly a double; a float total must stay finite; an
// integer a double cannot hold exactly is refused rather than rounded. Min
// and max compare numbers of any variant by exact value and refuse to
// compare across unrelated domains. Every failure is InvalidOperation and
// ends the stage: no partial aggregate is ever reported.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "query/expr/canonical_key.h"
#include "query/expr/graph_expr.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::query {

struct AggregateLimits {
  uint64_t max_groups = 0;         // values of one DISTINCT call in one group
  uint64_t max_collect_items = 0;  // items of one collect list
};

// One end of a run's integers: the value, whether it was stored as an
// unsigned integer, and the smallest id of a row holding it. Min and max
// keep the first of equal values they meet in id order, and Int 7 and
// UInt 7 are equal but not the same result.
struct IntegerExtreme {
  __int128 value = 0;
  bool is_unsigned = false;
  uint64_t at = 0;

  // Whether `x` replaces this end: further out, or as far and met first.
  template <bool Least>
  bool yields_to(const IntegerExtreme& x) const {
    if (x.value != value) return Least ? x.value < value : x.value > value;
    return x.at < at;
  }
};

// What a run of rows adds to one call when every argument is an integer
// (Int or UInt) or Null: the rows, the non-null arguments, their sum and
// the sum of their magnitudes, their least and greatest. Runs read apart
// (id ranges on several threads) are absorbed one after another.
struct IntegerAggregatePart {
  uint64_t rows = 0;
  uint64_t values = 0;
  // Exact for any number of values, each of them below 2^64 in magnitude.
  __int128 sum = 0;
  __int128 magnitude = 0;

  void add_row() { ++rows; }
  // A non-null argument of any kind, for a count.
  void add_non_null() { ++values; }
  void add_int(int64_t v, uint64_t at) { add({v, false, at}); }
  void add_uint(uint64_t v, uint64_t at) { add({v, true, at}); }
  // The same without the least and greatest, which then stay unset: for
  // the parts of count, sum and avg, which never read them. Kept apart
  // because the ends' compares cost a whole-label scan more than the sum.
  void add_summed(__int128 v) {
    ++values;
    sum += v;
    magnitude += v < 0 ? -v : v;
  }
  // Takes the rows of `other` as if they had been added here.
  void merge(const IntegerAggregatePart& other) {
    if (other.values != 0) keep_ends(other.min, other.max);
    rows += other.rows;
    values += other.values;
    sum += other.sum;
    magnitude += other.magnitude;
  }

  // Meaningful once `values` is above 0.
  IntegerExtreme min;
  IntegerExtreme max;

 private:
  void add(const IntegerExtreme& x) {
    keep_ends(x, x);
    add_summed(x.value);
  }
  void keep_ends(const IntegerExtreme& least, const IntegerExtreme& greatest) {
    if (values == 0 || min.yields_to<true>(least)) min = least;
    if (values == 0 || max.yields_to<false>(greatest)) max = greatest;
  }
};

class AggregateAccumulator {
 public:
  // `counts_rows`: a call without argument (count(*)), which counts every
  // row; a call with one ignores the rows whose argument is Null.
  AggregateAccumulator(GraphAggregateFunction function, bool distinct, bool counts_rows);

  // One row's argument value (anything, for a call that counts rows).
  // DISTINCT calls feed each canonical value once: "graph pipeline
  // aggregate DISTINCT exceeded max_groups {}" for a new one past the cap,
  // the canonical key error for a value without one.
  Result<void> add(RowValue value, const AggregateLimits& limits);

  // Takes `part` as if its rows had been fed one by one through add(), on
  // an accumulator fed by absorb() alone; false (nothing changed) where the
  // outcome could differ: a DISTINCT or collect call, or sums whose
  // magnitudes so far pass what the row-by-row sum keeps exact (2^53 for
  // avg, the largest i64 for sum). Below those bounds no row-by-row step
  // could have failed or rounded, so the order of the parts is free.
  bool absorb(const IntegerAggregatePart& part);

  // A DISTINCT count fed by this alone, of `distinct` values known to be
  // distinct and non-null: what add() of each of them would give, the
  // max_groups refusal included.
  Result<void> absorb_distinct_count(uint64_t distinct, const AggregateLimits& limits);

  // The result: count UInt; sum Null, Int or Float; avg Null or Float;
  // min and max Null or the kept value; collect a List (empty when nothing
  // was fed). Finishing consumes the accumulator.
  Result<RowValue> finish();

  // What the stage reports: the DISTINCT values seen, the items collected.
  uint64_t distinct_values() const { return distinct_seen_.size() + absorbed_distinct_; }
  uint64_t collected_items() const { return collected_.size(); }

 private:
  Result<void> feed(RowValue value, const AggregateLimits& limits);
  Result<void> feed_sum(const RowValue& value);
  Result<void> feed_avg(const RowValue& value);
  Result<void> feed_min_max(RowValue value);

  enum class SumState : uint8_t { Empty, Int, Float };

  GraphAggregateFunction function_;
  bool distinct_;
  bool counts_rows_;
  std::set<CanonicalValue, CanonicalValueLess> distinct_seen_;
  uint64_t absorbed_distinct_ = 0;
  uint64_t count_ = 0;  // count and avg
  SumState sum_state_ = SumState::Empty;
  int64_t int_sum_ = 0;
  double float_sum_ = 0.0;  // sum in Float state, and avg
  bool has_current_ = false;  // min and max
  RowValue current_;
  std::vector<RowValue> collected_;
  __int128 absorbed_magnitude_ = 0;
  // Min and max fed by absorb(): the current value, with the id it is first met at.
  std::optional<IntegerExtreme> absorbed_end_;
};

// The accumulators of a stage's calls, in call order.
struct AggregateCallShape {
  GraphAggregateFunction function = GraphAggregateFunction::Count;
  bool distinct = false;
  bool counts_rows = false;
};
std::vector<AggregateAccumulator> new_aggregate_accumulators(std::span<const AggregateCallShape> calls);

// An Int, UInt or finite Float as the double a float sum ("sum") or an
// average ("avg") adds, exactly or not at all.
Result<double> aggregate_input_to_float(const RowValue& value, std::string_view context);

}  // namespace velstrand::query
