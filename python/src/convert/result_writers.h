// Writers of result dictionaries and lists. Python dicts keep insertion
// order, so a result's key order is the order of its builder's set_key
// calls. A failed conversion or insertion leaves the key out and returns the
// failure; the builder then drops the whole dict (PyRef releases it).
#pragma once

#include <Python.h>

#include <utility>
#include <vector>

#include "convert/interned_keys.h"
#include "convert/native_to_py.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

// Inserts an already made object under the interned `key`; the dict keeps
// its own reference.
inline PyResult<void> set_key_object(PyObject* dict, const char* key, PyRef value) {
  if (!value) return fail_pending();
  PyRef k = PY_TRY(key_object(key));
  if (PyDict_SetItem(dict, k.get(), value.get()) != 0) return fail_pending();
  return {};
}

inline PyResult<void> set_key_object(PyObject* dict, const char* key, PyResult<PyRef> value) {
  if (!value) return fail(std::move(value.error()));
  return set_key_object(dict, key, std::move(*value));
}

// Converts `value` with to_py (ints, floats, texts, optionals as None,
// lists, sparse pairs as 2-tuples) and inserts it.
template <typename T>
PyResult<void> set_key(PyObject* dict, const char* key, const T& value) {
  return set_key_object(dict, key, to_py(value));
}

// A list holding the given objects, in order.
inline PyResult<PyRef> list_from_objects(std::vector<PyRef> items) {
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), items[i].release());
  }
  return list;
}

inline PyResult<PyRef> new_dict() { return checked(PyDict_New()); }

// The keys of a dict that one builder fills with the same keys in the same
// order on every call. Once it has seen the first such dict, new_dict()
// copies a dict of those keys (each None), so that setting a key replaces a
// value in a table of the final size instead of growing the table key by
// key; the copy keeps the key order. Only for builders whose keys never
// depend on the call. Touched only under the interpreter lock; the template
// lives as long as the process, like the interned keys.
class DictShape {
 public:
  PyResult<PyRef> new_dict() const { return checked(template_ != nullptr ? PyDict_Copy(template_) : PyDict_New()); }

  // Takes the keys of `built` on the first call; does nothing after that.
  PyResult<void> learn(PyObject* built) {
    if (template_ != nullptr) return {};
    PyRef keys = PY_TRY(checked(PyDict_Copy(built)));
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t at = 0;
    // Replacing the value of a key the walk has reached leaves the walk valid.
    while (PyDict_Next(keys.get(), &at, &key, &value)) {
      if (PyDict_SetItem(keys.get(), key, Py_None) != 0) return fail_pending();
    }
    template_ = keys.release();
    return {};
  }

 private:
  PyObject* template_ = nullptr;
};

}  // namespace velstrand::py
