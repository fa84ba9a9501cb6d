#include "classes/result_object.h"

#include <array>

namespace velstrand::py {

PyResult<ResultMaker> ResultMaker::of(ClassId id) {
  PyTypeObject* type = PY_TRY(require_class_type(id));
  // The slots of the type last seen for each class, guarded by the
  // interpreter lock: a point read makes one object per call, and the slot
  // look-ups cost more than the allocation.
  struct Seen {
    PyTypeObject* type = nullptr;
    allocfunc alloc = nullptr;
    bool plain = false;
  };
  static std::array<Seen, kClassCount> seen;
  Seen& s = seen[static_cast<size_t>(id)];
  if (s.type != type) {
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    if (alloc == nullptr) alloc = PyType_GenericAlloc;
    s = Seen{type, alloc, alloc == PyType_GenericAlloc && (PyType_GetFlags(type) & Py_TPFLAGS_HAVE_GC) == 0};
  }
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
