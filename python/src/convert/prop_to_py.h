// Property values to Python: one PropValue, or a whole property map as a new
// dict whose keys come in the map's ascending byte order at every level.
// Int and UInt both become int. Nesting is bounded as on the way in.
#pragma once

#include <Python.h>

#include <string>

#include "core/prop_value.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

PyResult<PyRef> prop_value_to_py(const PropValue& value);
PyResult<PyRef> props_to_py_dict(const PropMap& props);
// Python's repr of the converted value, e.g. 'abc', 18446744073709551615, nan.
PyResult<std::string> prop_value_repr(const PropValue& value);

}  // namespace velstrand::py
