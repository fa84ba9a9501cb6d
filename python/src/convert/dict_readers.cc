// Readers of request dictionaries.
#include "convert/dict_readers.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "convert/interned_keys.h"
#include "convert/py_values.h"

namespace velstrand::py {

// Reads typed values out of a request dict in layers: this lookup separates a missing key (empty
// PyRef) from a failed lookup (pending Python error), dict_opt_object then folds None into
// missing, and the typed readers convert what is left. A reader's result is therefore a failure,
// an empty optional or a value. Callers need the interpreter lock, and a real dict, which
// coerce_request provides.
PyResult<PyRef> dict_get_item(PyObject* dict, const char* key) {
  PyRef k = PY_TRY(key_object(key));
  PyObject* v = PyDict_GetItemWithError(dict, k.get());
  if (v == nullptr && PyErr_Occurred()) return fail_pending();
  return PyRef::borrow(v);
}

// A key stored with the value None counts as present here, unlike in the dict_opt readers.
PyResult<bool> dict_has_key(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_get_item(dict, key));
  return static_cast<bool>(v);
}

PyResult<PyRef> dict_opt_object(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_get_item(dict, key));
  if (v.get() == Py_None) return PyRef();
  return v;
}

PyResult<std::optional<std::string>> dict_opt_str(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::optional<std::string>();
  return std::optional<std::string>(PY_TRY(str_value(v.get())));
}

PyResult<std::vector<std::string>> str_sequence_value(PyObject* v) {
  // A str is itself a sequence, so without this test "ab" would be read as the list "a", "b".
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return fail(wrong_type(v, "Sequence"));
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return fail_pending();
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // The item is a new reference, fetched by index on each pass; if the sequence has shrunk since
    // its size was taken, the fetch fails and that error is returned.
    PyRef item = PyRef::steal(PySequence_GetItem(v, i));
    if (!item) return fail_pending();
    out.push_back(PY_TRY(str_value(item.get())));
  }
  return out;
}

PyResult<std::optional<std::vector<std::string>>> dict_opt_str_list(PyObject* dict,
                                                                    const char* key) {
  using Out = std::optional<std::vector<std::string>>;
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  // A missing key or None gives no list, whereas an empty sequence gives a list with no items.
  if (!v) return Out();
  return Out(PY_TRY(str_sequence_value(v.get())));
}

// Takes Python's bool and numpy's scalar bool; other truthy or falsy objects, such as the ints 0
// and 1, are refused.
PyResult<bool> bool_like_value(PyObject* v) {
  if (PyBool_Check(v)) return v == Py_True;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(v));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = PyRef::steal(PyObject_GetAttrString(type, "__name__"));
  if (!module || !name) {
    // The failed attribute lookup left an error pending, which must go before the wrong-type
    // failure takes its place.
    PyErr_Clear();
    return fail(wrong_type(v, "bool"));
  }
  // The type is matched by module and name, so numpy need not be imported; its scalar bool is
  // called "bool_" or "bool" depending on the release.
  bool numpy_bool = PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
                    PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
                    (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
                     PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
  if (!numpy_bool) return fail(wrong_type(v, "bool"));
  int truth = PyObject_IsTrue(v);
  if (truth < 0) return fail_pending();
  return truth != 0;
}

PyResult<std::optional<bool>> dict_opt_bool(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::optional<bool>();
  return std::optional<bool>(PY_TRY(bool_like_value(v.get())));
}

PyResult<std::optional<uint64_t>> dict_opt_u64(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::optional<uint64_t>();
  return std::optional<uint64_t>(
      PY_TRY(named_field(key, [&] { return u64_value(v.get()); })));
}

PyResult<std::optional<int64_t>> dict_opt_i64(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) return std::optional<int64_t>();
  return std::optional<int64_t>(
      PY_TRY(named_field(key, [&] { return i64_value(v.get()); })));
}

PyResult<std::string> dict_req_str(PyObject* dict, const char* key) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  // None is refused just like a missing key; an empty str is not tested for here.
  if (!v) return value_error(fmt::format("{} is required", key));
  return str_value(v.get());
}

// The match is exact and case-sensitive: "Outgoing" is refused.
PyResult<EdgeDirection> parse_direction(std::string_view text) {
  if (text == "outgoing") return EdgeDirection::Outgoing;
  if (text == "incoming") return EdgeDirection::Incoming;
  if (text == "both") return EdgeDirection::Both;
  return value_error(fmt::format(
      "Invalid direction '{}'. Must be 'outgoing', 'incoming', or 'both'.", text));
}

PyResult<uint8_t> parse_schema_value_type(PyObject* item) {
  // A name's position is the code returned, from 0 for "bool" to 8 for "map", so reordering or
  // inserting names changes the codes. The error text below repeats the list and has to be kept in
  // step.
  static constexpr std::array<std::string_view, 9> kNames{
      "bool", "int", "uint", "float", "number", "string", "bytes", "array", "map"};
  std::string text = PY_TRY(str_value(item));
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == text) return static_cast<uint8_t>(i);
  }
  return value_error(fmt::format(
      "schema value type must be one of bool, int, uint, float, number, string, bytes, array, "
      "map; got '{}'",
      text));
}

PyResult<PyRef> coerce_request(PyObject* obj, const char* not_a_request) {
  // A dict, subclasses included, is passed through as the same object, not a copy.
  if (PyDict_Check(obj)) return PyRef::borrow(obj);
  PyRef method = PyRef::steal(PyObject_GetAttrString(obj, "to_dict"));
  if (!method) {
    // Only a missing to_dict means the object is no request; another exception raised during the
    // lookup reaches the caller unchanged.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fail_pending();
    PyErr_Clear();
    return type_error(not_a_request);
  }
  PyRef result = PyRef::steal(PyObject_CallObject(method.get(), nullptr));
  if (!result) return fail_pending();
  if (!PyDict_Check(result.get())) return fail(wrong_type(result.get(), "dict"));
  return result;
}

}  // namespace velstrand::py
