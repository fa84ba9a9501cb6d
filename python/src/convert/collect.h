// Collectors: walk a Python list or tuple from the first item to the last,
// convert each item, keep the order, and stop at the first failure (the
// items converted so far are dropped and no further item is looked at).
#pragma once

#include <Python.h>

#include <vector>

#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

// `convert(PyObject* item, size_t index)` returns PyResult<T>. Works on any
// sequence; the item is held for the length of its conversion.
template <typename T, typename Convert>
PyResult<std::vector<T>> collect_items(PyObject* seq, Convert&& convert) {
  Py_ssize_t n = PySequence_Size(seq);
  if (n < 0) return fail_pending();
  std::vector<T> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    if (!item) return fail_pending();
    out.push_back(PY_TRY(convert(item.get(), static_cast<size_t>(i))));
  }
  return out;
}

}  // namespace velstrand::py
