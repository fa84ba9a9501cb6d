// Numeric property range bounds: their check before anything is read, the
// verdict that a range can match nothing, and their form in index order.
#include "engine/find/range_bounds.h"

#include <cmath>

namespace velstrand {

namespace {

EngineError not_a_numeric_bound() {
  return EngineError::invalid_operation("range bound must be a finite numeric scalar");
}

}  // namespace

Result<CanonicalNumber> normalize_range_value(const PropValue& value) {
  // Tested before the conversion so that NaN and the infinities get their own message; other
  // values without a canonical number get the general one.
  if (const double* f = std::get_if<double>(&value.v); f != nullptr && !std::isfinite(*f)) {
    return Err(EngineError::invalid_operation("non-finite float is not valid for numeric range bounds"));
  }
  auto n = canonical_number(value);
  if (!n) return Err(not_a_numeric_bound());
  return *n;
}

Result<NumericRangeSortKey> range_bound_key(const PropValue& value) {
  auto key = numeric_range_sort_key(value);
  if (!key) {
    // Runs only when no key could be made, to report the more exact error; a value that passes it
    // still fails on the next line.
    VS_TRY(normalize_range_value(value));
    return Err(not_a_numeric_bound());
  }
  return *key;
}

Result<ValidatedRange> validate_range_bounds(const std::optional<ValueBound>& lower,
                                             const std::optional<ValueBound>& upper,
                                             const PropValue* resume_value) {
  std::optional<CanonicalNumber> lo;
  std::optional<CanonicalNumber> hi;
  if (lower) lo = VS_TRY(normalize_range_value(lower->value));
  if (!lower && !upper) {
    return Err(EngineError::invalid_operation("range query requires at least one finite numeric bound"));
  }
  if (upper) hi = VS_TRY(normalize_range_value(upper->value));
  // The resume value is only checked to be a finite number, not compared with the bounds.
  if (resume_value != nullptr) VS_TRY(normalize_range_value(*resume_value));
  ValidatedRange out;
  if (lo && hi) {
    const int c = compare_canonical_numbers(*lo, *hi);
    // 5 to 3 is empty; 5 to 5 is empty when either end is exclusive and otherwise matches 5. With
    // one bound missing this is not reached.
    out.empty = c > 0 || (c == 0 && (lower->exclusive || upper->exclusive));
  }
  return out;
}

Result<std::optional<EncodedRangeBound>> encode_range_bounds(const std::optional<ValueBound>& bound) {
  // A missing bound is a success holding an empty optional, which keeps an open end distinct from
  // a rejected value.
  if (!bound) return std::optional<EncodedRangeBound>();
  const NumericRangeSortKey key = VS_TRY(range_bound_key(bound->value));
  // The flag is inverted here: the encoded bound stores true for inclusive.
  return std::optional<EncodedRangeBound>(EncodedRangeBound{key, !bound->exclusive});
}

}  // namespace velstrand
