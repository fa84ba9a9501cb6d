// Numeric property range bounds: their check before anything is read, the
// verdict that a range can match nothing, and their form in index order.
//
// A bound's value must be an Int, a UInt or a finite Float; variants
// compare by exact value, so Int 1, UInt 1 and Float 1.0 are one bound and
// -0.0 is zero. A bound is a ValueBound (its `exclusive` flag is the
// inverse of the bound's inclusiveness).
#pragma once

#include <optional>

#include "core/prop_value.h"
#include "core/value_keys.h"
#include "util/result.h"

namespace velstrand {

struct ValidatedRange {
  // True when no number can lie in the range.
  bool empty = false;
};

// One bound in index order: the 24-byte numeric range key of its value.
struct EncodedRangeBound {
  NumericRangeSortKey key{};
  bool inclusive = true;
};

// InvalidOperation, checked in this order: the lower bound's value; "range
// query requires at least one finite numeric bound" without either bound;
// the upper bound's value; the resume value. A value fails with "range
// bound must be a finite numeric scalar" (any non-number, Bool included)
// or "non-finite float is not valid for numeric range bounds".
Result<ValidatedRange> validate_range_bounds(const std::optional<ValueBound>& lower,
                                             const std::optional<ValueBound>& upper,
                                             const PropValue* resume_value = nullptr);

// The exact form of one bound value, or the error above.
Result<CanonicalNumber> normalize_range_value(const PropValue& value);

// The sort key of one bound or resume value; a value that is not a finite
// number gets the error of normalize_range_value.
Result<NumericRangeSortKey> range_bound_key(const PropValue& value);

// A bound's key; absent stays absent. A bound that is not a finite number
// (validate_range_bounds refuses those first) is refused with the error of
// normalize_range_value.
Result<std::optional<EncodedRangeBound>> encode_range_bounds(const std::optional<ValueBound>& bound);

}  // namespace velstrand
