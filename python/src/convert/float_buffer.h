// Dense vectors read through the buffer protocol: a float32 or float64 numpy
// array, an array.array('f'/'d'), a memoryview of either, or any other
// exporter of one-dimensional native floats, copied without a Python object
// per element.
#pragma once

#include <Python.h>

#include <vector>

namespace velstrand::py {

// Fills `out` from the buffer `v` exports and returns true when that buffer
// is one-dimensional (any strides) with float32 or float64 items in native
// byte order; float64 items round to the nearest float32 as the element
// conversion does. Returns false, with no Python error set and `out`
// unchanged, for every other object, buffer shape or item type, and on
// interpreters before 3.11 (where the buffer interface is not part of the
// stable ABI the module is built for): the caller converts element by
// element instead. `dimensions`, when not null, takes the number of
// dimensions of the buffer `v` exports, and is left as it is when `v`
// exports none (or the interpreter cannot read it).
bool f32_buffer_value(PyObject* v, std::vector<float>& out, int* dimensions = nullptr);

// The number of dimensions of the buffer `v` exports; -1 when it exports
// none or the interpreter cannot read it (before 3.11). No Python error is
// left set.
int buffer_dimensions(PyObject* v);

}  // namespace velstrand::py
