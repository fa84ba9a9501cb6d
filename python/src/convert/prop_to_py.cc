// Property values to Python: one PropValue, or a whole property map as a new
// dict whose keys come in the map's ascending byte order at every level.
#include "convert/prop_to_py.h"

#include <variant>

#include "convert/native_to_py.h"
#include "convert/prop_from_py.h"

namespace velstrand::py {

namespace {

// Rebuilds a stored property value as Python objects by recursion: value_to_py switches on the
// tag, and the map and array builders call it again for each element. `depth` is the number of
// containers entered so far. It grows by one only where value_to_py enters a container, and the
// two builders check it.
PyResult<PyRef> value_to_py(const PropValue& value, int depth);

PyResult<PyRef> map_to_py(const PropMap& map, int depth) {
  // Tested before anything is allocated. An array directly inside a props map arrives with depth
  // 2, since the map itself took level 1.
  if (depth > kMaxNestedContainers) return fail(value_too_deep());
  PyRef dict = PY_TRY(checked(PyDict_New()));
  for (const auto& [key, value] : map) {
    PyRef k = PY_TRY(to_py(key));
    PyRef v = PY_TRY(value_to_py(value, depth));
    // PyDict_SetItem takes references of its own, so `k` and `v` still release theirs at the end
    // of each pass.
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) != 0) return fail_pending();
  }
  return dict;
}

PyResult<PyRef> array_to_py(const PropArray& items, int depth) {
  if (depth > kMaxNestedContainers) return fail(value_too_deep());
  PyRef list = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(items.size()))));
  for (size_t i = 0; i < items.size(); ++i) {
    PyRef item = PY_TRY(value_to_py(items[i], depth));
    // PyList_SetItem takes over the reference, hence release(). The slots start out null, and a
    // list dropped half filled after a failed item is still freed correctly.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list;
}

PyResult<PyRef> value_to_py(const PropValue& value, int depth) {
  switch (value.tag()) {
    case PropTag::Null: return py_none();
    case PropTag::Bool: return py_bool(value.as_bool());
    case PropTag::Int: return to_py(value.as_int());
    case PropTag::UInt: return to_py(value.as_uint());
    case PropTag::Float: return to_py(value.as_float());
    case PropTag::String: return to_py(value.as_string());
    case PropTag::Bytes: {
      const PropBytes& b = value.as_bytes();
      return checked(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()),
                                               static_cast<Py_ssize_t>(b.size())));
    }
    case PropTag::Array: return array_to_py(value.as_array(), depth + 1);
    case PropTag::Map: return map_to_py(value.as_map(), depth + 1);
  }
  // Reached only by a tag that matches no case.
  return fail(ExcKind::SystemError, "unknown property value tag");
}

}  // namespace

PyResult<PyRef> prop_value_to_py(const PropValue& value) { return value_to_py(value, 0); }

// Starts at 1 because the props map is itself a container, while a single value starts at 0.
PyResult<PyRef> props_to_py_dict(const PropMap& props) { return map_to_py(props, 1); }

PyResult<PyRef> to_py(const PropMap& props) { return props_to_py_dict(props); }

PyResult<std::string> prop_value_repr(const PropValue& value) {
  PyRef obj = PY_TRY(prop_value_to_py(value));
  PyRef repr = PY_TRY(checked(PyObject_Repr(obj.get())));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &size);
  if (data == nullptr) return fail_pending();
  return std::string(data, static_cast<size_t>(size));
}

}  // namespace velstrand::py
