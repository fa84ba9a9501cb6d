// Entry point of the extension module `velstrand`.
#include <Python.h>

#include <atomic>

namespace {

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "velstrand",  // m_name
    "",           // m_doc
    0,            // m_size
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

std::atomic<int64_t> g_interpreter_id{-1};
PyObject* g_module = nullptr;           // filled once, never emptied
PyObject* g_velstrand_error = nullptr;  // filled once, never emptied

// Appends `name` to the module's __all__ (creating it) and sets the attribute.
int add_member(PyObject* module, const char* name, PyObject* value) {
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (all == nullptr) {
    PyErr_Clear();
    all = PyList_New(0);
    if (all == nullptr) return -1;
    if (PyObject_SetAttrString(module, "__all__", all) != 0) {
      Py_DECREF(all);
      return -1;
    }
  }
  if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  PyObject* text = PyUnicode_FromString(name);
  int rc = text == nullptr ? -1 : PyList_Append(all, text);
  Py_XDECREF(text);
  Py_DECREF(all);
  if (rc != 0) return -1;
  return PyObject_SetAttrString(module, name, value);
}

PyObject* create_velstrand_error_type() {
  if (g_velstrand_error == nullptr) {
    g_velstrand_error =
        PyErr_NewExceptionWithDoc("velstrand.VelstrandError", nullptr, PyExc_Exception, nullptr);
  }
  return g_velstrand_error;
}

int register_module_contents(PyObject* module) {
  PyObject* err = create_velstrand_error_type();
  if (err == nullptr) return -1;
  return add_member(module, "VelstrandError", err);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velstrand(void) {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  int64_t expected = -1;
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "velstrand does not support sub-interpreters");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* module = PyModule_Create2(&g_module_def, 3);
  if (module == nullptr) return nullptr;
  if (register_module_contents(module) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
  g_module = module;
  Py_INCREF(g_module);
  return module;
}
