// The six aggregate functions. The composed message families are built by
// the helpers at the top; each is spelled once.
#include "query/exec/stages/pipeline_aggregate.h"

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "core/value_keys.h"
#include "query/expr/numbers.h"
#include "query/expr/value_errors.h"

namespace velstrand::query {

namespace {

EngineError aggregate_error(std::string text) { return EngineError::invalid_operation(std::move(text)); }

// "graph pipeline aggregate {} must be finite"
EngineError aggregate_not_finite_error(std::string_view what) {
  // The check behind this error sits at every place a float enters or leaves a total: on input,
  // after each addition and on the final mean. `what` names which of these failed.
  return must_be_finite_error(fmt::format("graph pipeline aggregate {}", what));
}
// "graph pipeline {} accepts numeric inputs only"
EngineError numeric_only_error(std::string_view context) {
  return aggregate_error(fmt::format("graph pipeline {} accepts numeric inputs only", context));
}
EngineError unsigned_sum_error() {
  return aggregate_error("graph pipeline sum unsigned value does not fit signed output");
}

// Compared as unsigned before any cast to int64_t, so a UInt that passes keeps its value when
// cast.
constexpr uint64_t kMaxSignedAsUnsigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

Result<double> finite_sum_result(double r) {
  // Two finite doubles can still add up to infinity: 1e308 + 1e308 fails here and is not stored.
  if (!std::isfinite(r)) return Err(aggregate_not_finite_error("sum result"));
  return r;
}

// Keeps values without an order here, such as lists, out of min and max. It runs before the first
// value is stored, so a group with a single bad value fails as well.
bool is_min_max_input(const RowValue& v) {
  switch (v.kind()) {
    case RowValueKind::Bool:
    case RowValueKind::Int:
    case RowValueKind::UInt:
    case RowValueKind::String:
    case RowValueKind::Float: return true;
    default: return false;
  }
}

// -1, 0 or 1 for two accepted min/max inputs, or the domain error.
Result<int> min_max_compare(const RowValue& a, const RowValue& b) {
  // Numbers of different variants meet here by exact value, so Int 7 and UInt 7 compare as 0. Both
  // sides must have passed is_min_max_input and the finite check in feed_min_max.
  if (a.is_number() && b.is_number()) {
    return compare_canonical_numbers(*row_canonical_number(a), *row_canonical_number(b));
  }
  if (a.is_number() || b.is_number()) {
    return Err(aggregate_error("graph pipeline min/max cannot mix incompatible numeric and non-numeric domains"));
  }
  if (a.kind() != b.kind()) {
    return Err(aggregate_error("graph pipeline min/max cannot mix incompatible value domains"));
  }
  if (a.kind() == RowValueKind::Bool) return static_cast<int>(a.as_bool()) - static_cast<int>(b.as_bool());
  // With numbers, mixed kinds and Bool handled above, only two strings remain. compare() promises
  // just a sign, hence the mapping to -1, 0 or 1.
  const int c = a.as_string().compare(b.as_string());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

// `context` does more than fill the error text: "avg" also selects the wider UInt range. UInt 2^63
// is a valid avg input, because a double holds it exactly, but "sum" refuses it, as it does any
// unsigned value above the largest int64_t. The same refusal stands in the integer path of
// feed_sum, so a large UInt fails whether it comes before or after the first float.
Result<double> aggregate_input_to_float(const RowValue& value, std::string_view context) {
  switch (value.kind()) {
    case RowValueKind::Int: return exact_float_of(value, "graph pipeline aggregate integer input");
    case RowValueKind::UInt:
      if (context == "avg") return exact_float_of(value, "graph pipeline aggregate unsigned input");
      if (value.as_uint() > kMaxSignedAsUnsigned) return Err(unsigned_sum_error());
      return exact_float_of(RowValue::int64(static_cast<int64_t>(value.as_uint())),
                            "graph pipeline sum unsigned input");
    case RowValueKind::Float:
      if (!std::isfinite(value.as_float())) return Err(aggregate_not_finite_error("aggregate float input"));
      return value.as_float();
    default: return Err(numeric_only_error(context));
  }
}

AggregateAccumulator::AggregateAccumulator(GraphAggregateFunction function, bool distinct, bool counts_rows)
    : function_(function), distinct_(distinct), counts_rows_(counts_rows) {}

std::vector<AggregateAccumulator> new_aggregate_accumulators(std::span<const AggregateCallShape> calls) {
  std::vector<AggregateAccumulator> out;
  out.reserve(calls.size());
  for (const AggregateCallShape& c : calls) out.emplace_back(c.function, c.distinct, c.counts_rows);
  return out;
}

// Null handling comes first, then DISTINCT, then the function itself. For the arguments 1, Null, 1
// a count with an argument gives 2, its DISTINCT form gives 1, and a call that counts rows gives
// 3.
Result<void> AggregateAccumulator::add(RowValue value, const AggregateLimits& limits) {
  if (value.is_null() && !counts_rows_) return {};
  if (distinct_) {
    CanonicalValue key = VS_TRY(build_canonical_value(value));
    // Repeats are dropped before the cap is tested. With max_groups 2, the values 1, 2, 1 pass,
    // and only a third different value fails.
    if (distinct_seen_.contains(key)) return {};
    if (distinct_seen_.size() >= limits.max_groups) {
      return Err(aggregate_error(
          fmt::format("graph pipeline aggregate DISTINCT exceeded max_groups {}", limits.max_groups)));
    }
    distinct_seen_.insert(std::move(key));
  }
  return feed(std::move(value), limits);
}

// Sets the count instead of adding to it, so a second call would replace the first. The limit
// matches add(): exactly max_groups values pass, one more fails. distinct_seen_ stays empty on
// this path, which is why the number is also kept in absorbed_distinct_ for distinct_values().
Result<void> AggregateAccumulator::absorb_distinct_count(uint64_t distinct, const AggregateLimits& limits) {
  if (distinct > limits.max_groups) {
    return Err(aggregate_error(
        fmt::format("graph pipeline aggregate DISTINCT exceeded max_groups {}", limits.max_groups)));
  }
  absorbed_distinct_ = distinct;
  count_ = distinct;
  return {};
}

Result<void> AggregateAccumulator::feed(RowValue value, const AggregateLimits& limits) {
  switch (function_) {
    case GraphAggregateFunction::Count:
      // Count never looks at the value; add() has already dropped what must not be counted.
      if (count_ == std::numeric_limits<uint64_t>::max()) {
        return Err(aggregate_error("graph pipeline count overflow"));
      }
      ++count_;
      return {};
    case GraphAggregateFunction::Sum: return feed_sum(value);
    case GraphAggregateFunction::Avg: return feed_avg(value);
    case GraphAggregateFunction::Min:
    case GraphAggregateFunction::Max: return feed_min_max(std::move(value));
    case GraphAggregateFunction::Collect:
      if (collected_.size() >= limits.max_collect_items) {
        return Err(aggregate_error(
            fmt::format("graph pipeline collect exceeded max_collect_items {}", limits.max_collect_items)));
      }
      collected_.push_back(std::move(value));
      return {};
  }
  return {};
}

Result<void> AggregateAccumulator::feed_sum(const RowValue& value) {
  // Once a float has been seen the sum never goes back to integers. Later integers are converted
  // one by one, and one that a double cannot hold exactly, such as 2^53 + 1, ends the sum.
  if (sum_state_ == SumState::Float) {
    const double x = VS_TRY(aggregate_input_to_float(value, "sum"));
    float_sum_ = VS_TRY(finite_sum_result(x + float_sum_));
    return {};
  }
  switch (value.kind()) {
    case RowValueKind::Int:
    case RowValueKind::UInt: {
      int64_t v = 0;
      if (value.kind() == RowValueKind::Int) {
        v = value.as_int();
      } else {
        if (value.as_uint() > kMaxSignedAsUnsigned) return Err(unsigned_sum_error());
        v = static_cast<int64_t>(value.as_uint());
      }
      // Empty is kept apart from an integer sum of 0, so finish() can return Null when nothing was
      // fed and 0 for inputs such as 5 and -5.
      if (sum_state_ == SumState::Empty) {
        int_sum_ = v;
        sum_state_ = SumState::Int;
        return {};
      }
      int64_t r = 0;
      // The addition goes into a local, so int_sum_ keeps its old value when the result does not
      // fit.
      if (__builtin_add_overflow(int_sum_, v, &r)) return Err(aggregate_error("graph pipeline sum overflow"));
      int_sum_ = r;
      return {};
    }
    case RowValueKind::Float: {
      double base = 0.0;
      // The state is Empty or Int here. An Int total moves to double once: 3, 4, 0.5 gives 7, then
      // 7.5 in Float state. From Empty the float itself becomes the sum, with no addition.
      if (sum_state_ == SumState::Int) {
        base = VS_TRY(exact_float_of(RowValue::int64(int_sum_), "graph pipeline sum integer input"));
      }
      if (!std::isfinite(value.as_float())) return Err(aggregate_not_finite_error("sum input"));
      float_sum_ = sum_state_ == SumState::Int ? VS_TRY(finite_sum_result(base + value.as_float())) : value.as_float();
      sum_state_ = SumState::Float;
      return {};
    }
    default: return Err(numeric_only_error("sum"));
  }
}

Result<void> AggregateAccumulator::feed_avg(const RowValue& value) {
  const double x = VS_TRY(aggregate_input_to_float(value, "avg"));
  // The sum and the count change only after both checks pass, so they always describe the same
  // inputs. Inputs 1, 2, 6 leave 9 and 3, and finish() returns 3.
  const double s = x + float_sum_;
  if (!std::isfinite(s)) return Err(aggregate_not_finite_error("avg result"));
  if (count_ == std::numeric_limits<uint64_t>::max()) return Err(aggregate_error("graph pipeline avg count overflow"));
  float_sum_ = s;
  ++count_;
  return {};
}

Result<void> AggregateAccumulator::feed_min_max(RowValue value) {
  // A NaN has no place in an order, so it is refused before it can become current_ or reach
  // min_max_compare.
  if (value.kind() == RowValueKind::Float && !std::isfinite(value.as_float())) {
    return Err(aggregate_not_finite_error("min/max input"));
  }
  if (!is_min_max_input(value)) {
    return Err(aggregate_error("graph pipeline min/max support numeric, string, and bool inputs only"));
  }
  if (!has_current_) {
    current_ = std::move(value);
    has_current_ = true;
    return {};
  }
  const int c = VS_TRY(min_max_compare(value, current_));
  // The comparison is strict, so the first of equal values stays: Int 7 followed by UInt 7 returns
  // Int 7.
  if (function_ == GraphAggregateFunction::Min ? c < 0 : c > 0) current_ = std::move(value);
  return {};
}

bool AggregateAccumulator::absorb(const IntegerAggregatePart& part) {
  // A part holds totals, not the single values, so repeats cannot be recognised in it. Collect is
  // refused below for the same reason.
  if (distinct_) return false;
  constexpr __int128 kExactDouble = static_cast<__int128>(1) << 53;
  switch (function_) {
    case GraphAggregateFunction::Count: {
      uint64_t total = 0;
      // The total is formed in a local, so an overflow returns false with count_ untouched. A part
      // of 5 rows with 3 non-null arguments adds 5 when rows are counted, otherwise 3.
      if (__builtin_add_overflow(count_, counts_rows_ ? part.rows : part.values, &total)) return false;
      count_ = total;
      return true;
    }
    case GraphAggregateFunction::Sum:
    case GraphAggregateFunction::Avg: {
      // Rows that were all Null must not move sum_state_ out of Empty, or the sum would become 0
      // instead of Null.
      if (part.values == 0) return true;
      const __int128 bound = function_ == GraphAggregateFunction::Sum
                                 ? static_cast<__int128>(std::numeric_limits<int64_t>::max())
                                 : kExactDouble;
      // Magnitudes are bounded, not the sum, because 5 and -5 cancel to 0 while a partial sum
      // reaches 5. Testing part.magnitude alone first keeps the 128-bit addition after it small
      // enough not to overflow.
      if (part.magnitude > bound || absorbed_magnitude_ + part.magnitude > bound) return false;
      if (function_ == GraphAggregateFunction::Sum) {
        // In Float state finish() reads float_sum_, so anything added to int_sum_ would be lost.
        if (sum_state_ == SumState::Float) return false;
        absorbed_magnitude_ += part.magnitude;
        int_sum_ = static_cast<int64_t>(static_cast<__int128>(int_sum_) + part.sum);
        sum_state_ = SumState::Int;
        return true;
      }
      absorbed_magnitude_ += part.magnitude;
      // Every partial sum is an integer of magnitude at most 2^53: each
      // addition is exact, in any order.
      float_sum_ += static_cast<double>(static_cast<int64_t>(part.sum));
      count_ += part.values;
      return true;
    }
    case GraphAggregateFunction::Min:
    case GraphAggregateFunction::Max: {
      if (part.values == 0) return true;
      // A value fed by add() carries no id to order equal values by.
      if (has_current_ && !absorbed_end_) return false;
      const bool least = function_ == GraphAggregateFunction::Min;
      const IntegerExtreme& x = least ? part.min : part.max;
      // On equal values the smaller id wins, whichever part arrives first. For min, UInt 7 at id
      // 40 followed by Int 7 at id 12 ends as Int 7. current_ is rebuilt in the variant the
      // winning row stored.
      if (!absorbed_end_ || (least ? absorbed_end_->yields_to<true>(x) : absorbed_end_->yields_to<false>(x))) {
        absorbed_end_ = x;
        current_ = x.is_unsigned ? RowValue::uint64(static_cast<uint64_t>(x.value))
                                 : RowValue::int64(static_cast<int64_t>(x.value));
        has_current_ = true;
      }
      return true;
    }
    case GraphAggregateFunction::Collect: return false;
  }
  return false;
}

Result<RowValue> AggregateAccumulator::finish() {
  // distinct_values() counts this set, so it has to be read before finishing.
  distinct_seen_.clear();
  switch (function_) {
    case GraphAggregateFunction::Count: return RowValue::uint64(count_);
    case GraphAggregateFunction::Sum:
      switch (sum_state_) {
        case SumState::Empty: return RowValue::null();
        case SumState::Int: return RowValue::int64(int_sum_);
        case SumState::Float: return RowValue::float64(VS_TRY(finite_sum_result(float_sum_)));
      }
      return RowValue::null();
    case GraphAggregateFunction::Avg: {
      // With no non-null input the average is Null, which also keeps the division below away from
      // zero.
      if (count_ == 0) return RowValue::null();
      const double n = VS_TRY(exact_float_of(RowValue::uint64(count_), "graph pipeline avg count"));
      const double mean = float_sum_ / n;
      if (!std::isfinite(mean)) return Err(aggregate_not_finite_error("avg result"));
      return RowValue::float64(mean);
    }
    case GraphAggregateFunction::Min:
    case GraphAggregateFunction::Max: return has_current_ ? std::move(current_) : RowValue::null();
    case GraphAggregateFunction::Collect: return RowValue::list(std::move(collected_));
  }
  return RowValue::null();
}

}  // namespace velstrand::query
