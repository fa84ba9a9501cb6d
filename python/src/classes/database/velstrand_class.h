// The database class Velstrand: one field, the shared engine slot.
#pragma once

#include <Python.h>

#include <span>

#include "binder/method_table.h"
#include "classes/database/engine_slot.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

struct VelstrandData {
  EngineSlotRef slot;
};

// The slot of a Velstrand object (the receiver of its methods).
const EngineSlotRef& velstrand_slot(PyObject* self);

// A clone of the receiver's engine handle (see engine_handle).
PyResult<EngineHandle> velstrand_engine(PyObject* self);

// Method bodies attached to the Velstrand table, one group per file.
std::span<const MethodBinding> lifecycle_method_bindings();
std::span<const MethodBinding> write_txn_method_bindings();
std::span<const MethodBinding> admin_method_bindings();
std::span<const MethodBinding> scrub_method_bindings();
std::span<const MethodBinding> schema_method_bindings();
std::span<const MethodBinding> index_method_bindings();
std::span<const MethodBinding> gql_method_bindings();
std::span<const MethodBinding> single_write_method_bindings();
std::span<const MethodBinding> batch_write_method_bindings();
std::span<const MethodBinding> binary_write_method_bindings();
std::span<const MethodBinding> point_read_method_bindings();
std::span<const MethodBinding> label_method_bindings();
std::span<const MethodBinding> listing_method_bindings();
std::span<const MethodBinding> find_method_bindings();
std::span<const MethodBinding> query_method_bindings();
std::span<const MethodBinding> graph_row_method_bindings();
std::span<const MethodBinding> vector_method_bindings();
std::span<const MethodBinding> neighbor_method_bindings();
std::span<const MethodBinding> graph_walk_method_bindings();
std::span<const MethodBinding> path_method_bindings();
std::span<const MethodBinding> analytics_method_bindings();

}  // namespace velstrand::py
