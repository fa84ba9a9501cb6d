// Property values from Python: py_to_prop_value converts one object,
// py_dict_to_props a whole props dict. Both run with the interpreter lock
// held and keep no reference to their input.
//
// The order of tests is part of the interface: None, booleans (NumPy's
// included), integers within signed 64 bits, anything a float conversion
// accepts (so larger ints become Float), str, bytes, list, dict. An int
// beyond the floats is refused with OverflowError, any other value with
// TypeError; either names the property of the props dict that holds it.
//
// Nesting is bounded by the depth budget of the stored form: a value (or a
// props dict with its values) with more than kMaxNestedContainers maps and
// arrays one inside the other is refused with ValueError, so that a
// pathological input cannot exhaust the native stack and nothing reaches the
// engine that it could not store.
#pragma once

#include <Python.h>

#include "core/prop_codec.h"
#include "core/prop_value.h"
#include "errors.h"

namespace velstrand::py {

// The stored form's depth budget: entering a container takes one level and
// the last level cannot be entered, so at most 1023 containers nest. A props
// map counts as one.
inline constexpr int kMaxNestedContainers = static_cast<int>(kPropDecodeDepthBudget) - 1;

// "property value nests more than 1023 maps and arrays"
PyFail value_too_deep();

PyResult<PropValue> py_to_prop_value(PyObject* obj);

// A null `dict` gives the empty map; the caller has checked that a non-null
// `dict` is a dict.
PyResult<PropMap> py_dict_to_props(PyObject* dict);

// The items of a Python list, each through py_to_prop_value, in order.
PyResult<PropArray> collect_prop_value_list(PyObject* list);

}  // namespace velstrand::py
