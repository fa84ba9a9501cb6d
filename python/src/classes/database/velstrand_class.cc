// The database class Velstrand: one field, the shared engine slot.
#include "classes/database/velstrand_class.h"

#include <vector>

#include "classes/class_defs.h"
#include "classes/database/velstrand_methods.h"
#include "classes/results/result_object.h"

namespace velstrand::py {

const EngineSlotRef& velstrand_slot(PyObject* self) { return data_of<VelstrandData>(self).slot; }

PyResult<EngineHandle> velstrand_engine(PyObject* self) { return engine_handle(*velstrand_slot(self)); }

namespace {

// Dropping an object that was never closed releases the slot's handle; the
// engine shuts down on the forced path when that was its last user handle.
// In a forked child the slot is kept instead (release_engine_slot).
void velstrand_dealloc(PyObject* self) {
  release_engine_slot(data_of<VelstrandData>(self).slot);
  result_dealloc<VelstrandData>(self);
}

std::vector<MethodBinding> all_bindings() {
  std::vector<MethodBinding> out;
  for (auto group : {lifecycle_method_bindings(), write_txn_method_bindings(),
                     admin_method_bindings(),
                     schema_method_bindings(),
                     index_method_bindings(),
                     single_write_method_bindings(),
                     batch_write_method_bindings(),
                     binary_write_method_bindings(),
                     point_read_method_bindings(),
                     label_method_bindings(),
                     listing_method_bindings(),
                     find_method_bindings(),
                     query_method_bindings(),
                     graph_row_method_bindings(),
                     vector_method_bindings(),
                     scrub_method_bindings(),
                     neighbor_method_bindings(),
                     graph_walk_method_bindings(),
                     path_method_bindings(),
                     analytics_method_bindings(),
                     gql_method_bindings()}) {
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

}  // namespace

ClassDef velstrand_class_def() {
  static std::vector<MethodBinding> bindings = all_bindings();
  static PyMethodDef* methods = build_method_defs(kVelstrandMethods, bindings);
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&velstrand_dealloc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  return {static_cast<int>(sizeof(ResultObject<VelstrandData>)), slots};
}

}  // namespace velstrand::py
