// Exact numeric helpers of the value rules: the decomposition of a row
// value's number and its exact conversion to a float.
#pragma once

#include <optional>
#include <string_view>

#include "core/value_keys.h"
#include "query/expr/graph_value.h"
#include "util/result.h"

namespace velstrand::query {

// An Int, UInt or Float as the property value of the same variant, for the
// number keys written over property values; none for anything else.
std::optional<PropValue> row_number_prop_value(const RowValue& value);

// The exact form of an Int, UInt or finite Float; none for anything else.
std::optional<CanonicalNumber> row_canonical_number(const RowValue& value);

// An Int, UInt or Float as a double. A Float is taken as it is; an integer
// only when the double equals it exactly, else "{} cannot represent integer
// value exactly as float" (or its unsigned form) filled with the context.
Result<double> exact_float_of(const RowValue& value, std::string_view int_context, std::string_view uint_context);
inline Result<double> exact_float_of(const RowValue& value, std::string_view context) {
  return exact_float_of(value, context, context);
}

}  // namespace velstrand::query
