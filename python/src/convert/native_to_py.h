// Conversion of native field values into new Python objects: the one place
// that decides how an integer, float, text, list or pair becomes Python.
// A stored 32-bit float is widened to a double exactly.
#pragma once

#include <Python.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/prop_value.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

inline PyResult<PyRef> checked(PyObject* obj) {
  if (obj == nullptr) return fail_pending();
  return PyRef::steal(obj);
}

inline PyResult<PyRef> to_py(uint64_t v) { return checked(PyLong_FromUnsignedLongLong(v)); }
inline PyResult<PyRef> to_py(int64_t v) { return checked(PyLong_FromLongLong(v)); }
inline PyResult<PyRef> to_py(uint32_t v) { return checked(PyLong_FromUnsignedLong(v)); }
inline PyResult<PyRef> to_py(uint8_t v) { return checked(PyLong_FromUnsignedLong(v)); }
inline PyResult<PyRef> to_py(double v) { return checked(PyFloat_FromDouble(v)); }
inline PyResult<PyRef> to_py(float v) { return checked(PyFloat_FromDouble(static_cast<double>(v))); }
inline PyResult<PyRef> to_py(bool v) { return py_bool(v); }
inline PyResult<PyRef> to_py(std::string_view v) {
  return checked(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), nullptr));
}
inline PyResult<PyRef> to_py(const std::string& v) { return to_py(std::string_view(v)); }
inline PyResult<PyRef> to_py(const char* v) { return to_py(std::string_view(v)); }

PyResult<PyRef> to_py(const PropMap& props);

// A dict of str to str, in ascending key order.
inline PyResult<PyRef> to_py(const std::map<std::string, std::string>& m) {
  PyRef dict = PY_TRY(checked(PyDict_New()));
  for (const auto& [k, v] : m) {
    PyRef key = PY_TRY(to_py(k));
    PyRef value = PY_TRY(to_py(v));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return fail_pending();
  }
  return dict;
}

// A dict of str to int, in the hash map's (unspecified) iteration order.
inline PyResult<PyRef> to_py(const absl::flat_hash_map<std::string, uint64_t>& m) {
  PyRef dict = PY_TRY(checked(PyDict_New()));
  for (const auto& [k, v] : m) {
    PyRef key = PY_TRY(to_py(k));
    PyRef value = PY_TRY(to_py(v));
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) != 0) return fail_pending();
  }
  return dict;
}

// Declared before the definitions so that each template sees the other.
template <typename T>
PyResult<PyRef> to_py(const std::vector<T>& items);
template <typename T>
PyResult<PyRef> to_py(const std::optional<T>& v);
PyResult<PyRef> to_py(const std::pair<uint32_t, float>& p);

template <typename T>
PyResult<PyRef> to_py(const std::optional<T>& v) {
  if (!v) return py_none();
  return to_py(*v);
}

inline PyResult<PyRef> to_py(const std::pair<uint32_t, float>& p) {
  PyRef first = PY_TRY(to_py(p.first));
  PyRef second = PY_TRY(to_py(p.second));
  PyRef tuple = PY_TRY(checked(PyTuple_New(2)));
  PyTuple_SetItem(tuple.get(), 0, first.release());
  PyTuple_SetItem(tuple.get(), 1, second.release());
  return tuple;
}

// A new list of the converted elements, in order.
template <typename T>
PyResult<PyRef> to_py(const std::vector<T>& items) {
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef item = PY_TRY(to_py(items[i]));
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

}  // namespace velstrand::py
