// The ClassDef of a result class made of a getter table and a repr.
#pragma once

#include "classes/class_registry.h"
#include "classes/results/result_object.h"

namespace velstrand::py {

template <ClassId Id, typename Data>
ClassDef result_class_def(PyGetSetDef* getset, reprfunc repr) {
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&result_dealloc<Data>)},
      {Py_tp_getset, getset},
      {Py_tp_repr, reinterpret_cast<void*>(repr)},
      {0, nullptr},
  };
  return ClassDef{static_cast<int>(sizeof(ResultObject<Data>)), slots};
}

}  // namespace velstrand::py
