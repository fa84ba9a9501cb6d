// Range domains and range values: the numeric bounds and cursors of
// property-range finds. A range value is an Int, a UInt or a finite Float,
// and its domain ("int", "uint", "float") is derived from that variant.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "core/prop_value.h"
#include "errors.h"

namespace velstrand::py {

enum class RangeDomain : uint8_t { Int, UInt, Float };

const char* range_domain_name(RangeDomain domain);

// Exactly "int", "uint" or "float"; else ValueError "Invalid range value type
// annotation '{}'. Must be 'int', 'uint', or 'float'."
PyResult<RangeDomain> parse_range_domain(std::string_view text);

// The Python number as a value of `domain`. A bool is refused in every domain;
// the interpreter's own conversion errors pass unchanged.
PyResult<PropValue> range_value_from_py(PyObject* obj, RangeDomain domain);

// The domain of a stored value; `subject` names it in the ValueError
// "{} must use Int, UInt, or finite Float values".
PyResult<RangeDomain> check_range_value_kind(const PropValue& value, const char* subject);

}  // namespace velstrand::py
