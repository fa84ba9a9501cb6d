// The three classes that Python code may construct: TraversalCursor (where a
// traversal continues), PropertyRangeCursor (where a property-range listing
// continues) and PropertyRangeBound (a lower or upper bound of a range find).
#pragma once

#include <Python.h>

#include <cstdint>

#include "core/prop_value.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

struct TraversalCursorData {
  uint32_t depth = 0;
  uint64_t last_node_id = 0;
};

struct RangeCursorData {
  uint64_t node_id = 0;
  PropValue value;  // Int, UInt or finite Float
};

struct RangeBoundData {
  bool inclusive = true;
  PropValue value;  // Int, UInt or finite Float
};

PyResult<PyRef> make_traversal_cursor(TraversalCursorData data);
PyResult<PyRef> make_property_range_cursor(RangeCursorData data);

// The fields of an instance (or subclass instance) of the class; nothing
// when `obj` is not one.
const TraversalCursorData* traversal_cursor_data(PyObject* obj);
const RangeCursorData* property_range_cursor_data(PyObject* obj);
const RangeBoundData* property_range_bound_data(PyObject* obj);

}  // namespace velstrand::py
