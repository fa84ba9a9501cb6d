// Entry point of the extension module `velstrand`: single-phase
// initialisation in the first interpreter that imports it, and registration
// of its members in a fixed order (the function scrub_path, the 52 classes,
// the exception VelstrandError), which is also the order of `__all__`.
#include <Python.h>

#include <array>
#include <atomic>
#include <cstdint>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "binder/arg_convert.h"
#include "binder/method_table.h"
#include "binder/param_spec.h"
#include "classes/class_registry.h"
#include "classes/doc_texts.h"
#include "classes/results/scrub_results.h"
#include "convert/py_values.h"
#include "gil.h"
#include "scrub/directory_audit.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

namespace {

// The import path runs from PyInit_velstrand through init_module to register_module_contents,
// which passes each member to add_member. init_module ties the process to one interpreter, returns
// the cached module on later calls, and fills the cache only once registration has succeeded. A
// scrub_path call reads its path and options while holding the interpreter lock, runs the engine
// scan without it, and builds the Python report after taking it back. C API steps signal failure
// by -1 or null with an exception pending.
PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "velstrand",  // m_name
    "",           // m_doc
    0,            // m_size
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// -1 means no interpreter has claimed the module yet. init_module rejects an id of -1 before the
// exchange, so the marker is never stored as a real id.
std::atomic<int64_t> g_interpreter_id{-1};
// Holds a strong reference of its own. It is read and written after the interpreter check, so a
// second interpreter never reaches it.
PyObject* g_module = nullptr;  // filled once, never emptied

// Appends `name` to the module's __all__ (creating it) and sets the attribute.
int add_member(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // A failed lookup is taken as "no list yet", the case of the first member; its exception must
    // be cleared before more C API calls are made.
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) return -1;
    if (PyObject_SetAttrString(module, "__all__", all.get()) != 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    PyErr_SetString(PyExc_TypeError, "__all__ must be a list");
    return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) != 0) return -1;
  // The attribute takes its own reference, so the caller still owns the one it passed in.
  return PyObject_SetAttrString(module, name, value);
}

// Position 0 here is also the index given to bind_method and the one read as defs[0] in
// add_scrub_path; the three must change together.
constexpr std::array<MethodSig, 1> kModuleFunctions{{
    {"scrub_path", "path, **kwargs", VS_DOC_module_scrub_path, kVarKw},
}};

// In the order of ScrubPathOptions, which is the order of the error message.
constexpr std::array<const char*, 3> kScrubOptionNames{
    "validate_wal", "include_orphan_segments", "check_manifest_stability"};

// Every key is checked before any value is read; the first unknown one in
// the dict's order is reported.
PyResult<ScrubPathOptions> parse_scrub_options(PyObject* kwargs) {
  ScrubPathOptions options;
  if (kwargs == nullptr || PyDict_Size(kwargs) == 0) return options;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    bool known = false;
    for (const char* name : kScrubOptionNames) {
      // The comparison requires a str, so the type check comes first; a key of another type stays
      // unknown.
      if (PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0) known = true;
    }
    if (!known) {
      std::string key_text = PY_TRY(str_value(key));
      return value_error(fmt::format("Unknown option '{}'. Valid options: {}", key_text,
                                     fmt::join(kScrubOptionNames, ", ")));
    }
  }
  // Paired by index with kScrubOptionNames, whose size bounds the loop below. A new option needs
  // an entry in both arrays, or the loop would run past this one.
  bool* fields[] = {&options.validate_wal, &options.include_orphan_segments,
                    &options.check_manifest_stability};
  for (size_t i = 0; i < kScrubOptionNames.size(); ++i) {
    // The reference is borrowed, and an absent key leaves the default of ScrubPathOptions in
    // place.
    if (PyObject* v = PyDict_GetItemString(kwargs, kScrubOptionNames[i])) {
      *fields[i] = PY_TRY(bool_value(v));
    }
  }
  return options;
}

PyResult<PyRef> scrub_path_body(PyObject* /*module*/, const BoundArgs& args) {
  std::string path = PY_TRY(arg_path(args, 0));
  ScrubPathOptions options = PY_TRY(parse_scrub_options(args.kwargs()));
  // The lambda uses a std::string and plain options from this frame, no Python objects. The lock
  // is held again once without_gil returns or throws, which the error and report lines below
  // depend on.
  auto report = without_gil([&] { return scrub_database_path(default_env(), path, options); });
  if (!report) return fail(raise_engine_error(report.error()));
  return make_database_scrub_report(*report);
}

int add_scrub_path(PyObject* module) {
  // A function object keeps a pointer to its PyMethodDef, so the table must outlive it; being
  // static, it is also built just once.
  static PyMethodDef* defs = build_method_defs(
      kModuleFunctions, std::array{bind_method<kModuleFunctions, 0, &scrub_path_body>()},
      /*class_methods=*/false);
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  PyRef fn = PyRef::steal(PyCMethod_New(&defs[0], module, module_name.get(), nullptr));
  if (!fn) return -1;
  PyRef name = PyRef::steal(PyObject_GetAttrString(fn.get(), "__name__"));
  if (!name) return -1;
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "function __name__ must be a str");
    return -1;
  }
  // The text lives inside `name`, which must therefore stay alive until add_member returns.
  const char* name_text = PyUnicode_AsUTF8AndSize(name.get(), nullptr);
  if (name_text == nullptr) return -1;
  return add_member(module, name_text, fn.get());
}

int register_module_contents(PyObject* module) {
  if (add_scrub_path(module) != 0) return -1;
  // Casting the counter to ClassId requires the ids to run from 0 to kClassCount - 1 without gaps.
  for (size_t i = 0; i < kClassCount; ++i) {
    auto id = static_cast<ClassId>(i);
    PyTypeObject* type = class_type(id);
    if (type == nullptr) return -1;
    if (add_member(module, class_name(id), reinterpret_cast<PyObject*>(type)) != 0) return -1;
  }
  PyObject* err = create_velstrand_error_type();
  if (err == nullptr) return -1;
  return add_member(module, "VelstrandError", err);
}

PyObject* init_module() {
  int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id == -1) return nullptr;
  int64_t expected = -1;
  // The first call swaps -1 for its id, say 0. A later call with id 0 fails the swap but finds
  // expected == 0 and goes on; one with id 3 finds 0 and is refused. The claim stays even if
  // registration fails, so a retry must come from the same interpreter.
  if (!g_interpreter_id.compare_exchange_strong(expected, id) && expected != id) {
    PyErr_SetString(PyExc_ImportError, "velstrand does not support sub-interpreters");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyRef module = PyRef::steal(PyModule_Create2(&g_module_def, 3));
  if (!module) return nullptr;
  if (register_module_contents(module.get()) != 0) {
    // A null return without a pending exception would break the import protocol, so one is set
    // here if no step did.
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "velstrand registration failed");
    return nullptr;
  }
  // Cached after registration, so a half-filled module is dropped instead of being handed out
  // later. The extra reference belongs to the cache, the released one to the caller.
  g_module = module.get();
  Py_INCREF(g_module);
  return module.release();
}

}  // namespace

}  // namespace velstrand::py

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_velstrand(void) {
  // No C++ exception may unwind into the interpreter's C frames. std::bad_alloc derives from
  // std::exception and has to be caught before it.
  try {
    return velstrand::py::init_module();
  } catch (const std::bad_alloc&) {
    velstrand::py::raise_out_of_memory();
  } catch (const std::exception& e) {
    velstrand::py::raise_internal_failure(e.what());
  } catch (...) {
    velstrand::py::raise_internal_failure("unknown exception");
  }
  return nullptr;
}
