// The common form of the result classes.
#include "classes/result_object.h"

namespace velstrand::py {

// Looks up a class's type and allocator, keeps them in the `seen_` slot for the class id and
// returns a maker built from them.
PyResult<ResultMaker> ResultMaker::look_up(ClassId id) {
  PyTypeObject* type = PY_TRY(require_class_type(id));
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  if (alloc == nullptr) alloc = PyType_GenericAlloc;
  Seen& s = seen_[static_cast<size_t>(id)];
  // Plain requires the generic allocator and a type without the GC flag; either a custom tp_alloc
  // or GC support rules it out.
  s = Seen{type, alloc, alloc == PyType_GenericAlloc && (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) == 0};
  return ResultMaker(s.type, s.alloc, s.plain);
}

PyResult<PyObject*> alloc_instance(ClassId id) {
  const ResultMaker maker = PY_TRY(ResultMaker::of(id));
  return maker.allocate();
}

freefunc instance_free(PyTypeObject* type) {
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  return free_fn == nullptr ? PyObject_Free : free_fn;
}

}  // namespace velstrand::py
