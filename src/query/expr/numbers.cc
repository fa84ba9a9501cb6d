/*
 * Turns numeric row values into property values, canonical numbers and doubles. The first two
 * report a non-number as nullopt, the canonical form being built from the property value, while
 * the conversion to double fails with an error when an integer would be rounded.
 */
#include "query/expr/numbers.h"

#include <bit>

#include "query/expr/value_errors.h"

namespace velstrand::query {

namespace {

// A double holds an integer exactly when its significant bits fit 53.
bool magnitude_fits_double(uint64_t m) {
  // The span from highest to lowest set bit must fit: 2^53 + 1 spans 54 bits and fails, 2^53 + 2
  // spans 53 and passes.
  return m == 0 || 64 - std::countl_zero(m) - std::countr_zero(m) <= 53;
}

}  // namespace

std::optional<PropValue> row_number_prop_value(const RowValue& value) {
  switch (value.kind()) {
    case RowValueKind::Int: return PropValue::int64(value.as_int());
    case RowValueKind::UInt: return PropValue::uint64(value.as_uint());
    case RowValueKind::Float: return PropValue::float64(value.as_float());
    default: return std::nullopt;
  }
}

std::optional<CanonicalNumber> row_canonical_number(const RowValue& value) {
  const std::optional<PropValue> number = row_number_prop_value(value);
  if (!number) return std::nullopt;
  return canonical_number(*number);
}

Result<double> exact_float_of(const RowValue& value, std::string_view int_context, std::string_view uint_context) {
  switch (value.kind()) {
    case RowValueKind::Int: {
      const int64_t i = value.as_int();
      // Negating in unsigned arithmetic keeps INT64_MIN defined: its magnitude 2^63 has one
      // significant bit and converts exactly.
      const uint64_t m = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
      if (!magnitude_fits_double(m)) return Err(inexact_integer_float_error(int_context));
      return static_cast<double>(i);
    }
    case RowValueKind::UInt:
      if (!magnitude_fits_double(value.as_uint())) return Err(inexact_unsigned_float_error(uint_context));
      return static_cast<double>(value.as_uint());
    // Any kind but Int and UInt is read as a float here, so callers must pass a number.
    default: return value.as_float();
  }
}

}  // namespace velstrand::query
