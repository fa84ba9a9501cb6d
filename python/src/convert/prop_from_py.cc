// Property values from Python: py_to_prop_value converts one object,
// py_dict_to_props a whole props dict.
#include "convert/prop_from_py.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "py_ref.h"

namespace velstrand::py {

namespace {

// `prop`, when not null, is the property whose value holds `obj`: a
// refusal names it.
PyResult<PropValue> convert(PyObject* obj, int depth, const std::string* prop);

// The refusal of a value that has no stored form, naming `prop` when
// there is one. An int has one unless it is beyond every float.
PyResult<PropValue> unsupported(PyObject* obj, const std::string* prop) {
  const std::string where = prop == nullptr ? std::string() : fmt::format("property '{}': ", *prop);
  if (PyLong_Check(obj)) {
    return overflow_error(fmt::format(
        "{}integer out of range: a property stores integers from -2**63 to 2**63-1 as they are and "
        "larger ones as the nearest 64-bit float, up to about 1.8e308",
        where));
  }
  std::string name = PY_TRY(type_name_of(obj));
  return type_error(fmt::format("{}Unsupported property value type: {}", where, name));
}

// NumPy's boolean scalar, recognised by its type's module and name so that
// NumPy is not needed to build or import the module.
bool is_numpy_bool(PyObject* obj) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  if (!module || !PyUnicode_Check(module.get())) {
    PyErr_Clear();
    return false;
  }
  if (PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

PyResult<PropValue> from_str(PyObject* obj, bool* encoded) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) {
    PyErr_Clear();
    *encoded = false;
    return PropValue::null();
  }
  *encoded = true;
  return PropValue::string(std::string(data, static_cast<size_t>(size)));
}

PyResult<PropValue> from_bytes(PyObject* obj) {
  char* data = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(obj, &data, &size) != 0) return fail_pending();
  PropBytes bytes(static_cast<size_t>(size));
  if (size > 0) std::memcpy(bytes.data(), data, static_cast<size_t>(size));
  return PropValue::bytes(std::move(bytes));
}

PyResult<PropArray> from_list(PyObject* list, int depth, const std::string* prop) {
  if (depth > kMaxNestedContainers) return fail(value_too_deep());
  Py_ssize_t size = PyList_Size(list);
  if (size < 0) return fail_pending();
  PropArray items;
  items.reserve(static_cast<size_t>(size));
  // The list may shrink under Python code that an item's conversion runs;
  // PyList_GetItem then reports the index instead of reading freed memory.
  for (Py_ssize_t i = 0; i < PyList_Size(list); ++i) {
    PyRef item = PyRef::borrow(PyList_GetItem(list, i));
    if (!item) return fail_pending();
    items.push_back(PY_TRY(convert(item.get(), depth, prop)));
  }
  return items;
}

// `props_map`: `dict` is a props dict, whose keys name the properties.
PyResult<PropMap> from_dict(PyObject* dict, int depth, const std::string* prop, bool props_map) {
  if (depth > kMaxNestedContainers) return fail(value_too_deep());
  PropMap map;
  Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject* key_obj = nullptr;
  PyObject* value_obj = nullptr;
  while (PyDict_Next(dict, &pos, &key_obj, &value_obj)) {
    // Held while Python code run by the conversion could drop them.
    PyRef key = PyRef::borrow(key_obj);
    PyRef value = PyRef::borrow(value_obj);
    if (!PyUnicode_Check(key.get())) {
      if (prop == nullptr) return fail(wrong_type(key.get(), "str"));
      std::string name = PY_TRY(type_name_of(key.get()));
      return type_error(fmt::format("property '{}': map keys must be strings, not '{}'", *prop, name));
    }
    Py_ssize_t key_size = 0;
    const char* key_data = PyUnicode_AsUTF8AndSize(key.get(), &key_size);
    if (key_data == nullptr) return fail_pending();
    std::string key_text(key_data, static_cast<size_t>(key_size));
    PropValue v = PY_TRY(convert(value.get(), depth, props_map ? &key_text : prop));
    if (PyDict_Size(dict) != size) {
      return fail(ExcKind::RuntimeError, "dictionary changed size during iteration");
    }
    // Dicts built in key order are common; appending with a hint saves the
    // search. A key that is not past the last one takes the general path
    // (a repeated key: the later value wins).
    if (map.empty() || map.rbegin()->first < key_text) {
      map.emplace_hint(map.end(), std::move(key_text), std::move(v));
    } else {
      map.insert_or_assign(std::move(key_text), std::move(v));
    }
  }
  return map;
}

PyResult<PropValue> from_int(PyObject* obj, const std::string* prop) {
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
  if (overflow == 0) {
    if (v == -1 && PyErr_Occurred()) return fail_pending();
    return PropValue::int64(v);
  }
  double d = PyLong_AsDouble(obj);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return unsupported(obj, prop);
  }
  return PropValue::float64(d);
}

PyResult<PropValue> convert(PyObject* obj, int depth, const std::string* prop) {
  // Exact built-in types first: they cannot match an earlier test of the
  // general order below, so skipping to their own test changes no result.
  if (obj == Py_None) return PropValue::null();
  if (PyBool_Check(obj)) return PropValue::boolean(obj == Py_True);
  if (PyLong_CheckExact(obj)) return from_int(obj, prop);
  if (PyFloat_CheckExact(obj)) return PropValue::float64(PyFloat_AsDouble(obj));
  if (PyUnicode_CheckExact(obj)) {
    bool encoded = false;
    PropValue v = PY_TRY(from_str(obj, &encoded));
    if (encoded) return v;
    return unsupported(obj, prop);
  }
  if (PyBytes_CheckExact(obj)) return from_bytes(obj);
  if (PyList_CheckExact(obj)) return PropValue::array(PY_TRY(from_list(obj, depth + 1, prop)));
  if (PyDict_CheckExact(obj)) return PropValue::map(PY_TRY(from_dict(obj, depth + 1, prop, false)));

  // The general order, for subclasses and foreign types.
  if (is_numpy_bool(obj)) {
    int truth = PyObject_IsTrue(obj);
    if (truth < 0) return fail_pending();
    return PropValue::boolean(truth != 0);
  }
  long long as_int = PyLong_AsLongLong(obj);
  if (!(as_int == -1 && PyErr_Occurred())) return PropValue::int64(as_int);
  PyErr_Clear();
  double as_float = PyFloat_AsDouble(obj);
  if (!(as_float == -1.0 && PyErr_Occurred())) return PropValue::float64(as_float);
  PyErr_Clear();
  if (PyUnicode_Check(obj)) {
    bool encoded = false;
    PropValue v = PY_TRY(from_str(obj, &encoded));
    if (encoded) return v;
  }
  if (PyBytes_Check(obj)) return from_bytes(obj);
  if (PyList_Check(obj)) return PropValue::array(PY_TRY(from_list(obj, depth + 1, prop)));
  if (PyDict_Check(obj)) return PropValue::map(PY_TRY(from_dict(obj, depth + 1, prop, false)));
  return unsupported(obj, prop);
}

}  // namespace

PyFail value_too_deep() {
  return PyFail::make(ExcKind::ValueError,
                      fmt::format("property value nests more than {} maps and arrays",
                                  kMaxNestedContainers));
}

PyResult<PropValue> py_to_prop_value(PyObject* obj) { return convert(obj, 0, nullptr); }

PyResult<PropMap> py_dict_to_props(PyObject* dict) {
  if (dict == nullptr) return PropMap{};
  return from_dict(dict, 1, nullptr, true);
}

PyResult<PropArray> collect_prop_value_list(PyObject* list) { return from_list(list, 1, nullptr); }

}  // namespace velstrand::py
