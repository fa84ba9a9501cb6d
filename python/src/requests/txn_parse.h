// Transaction references and operations from Python dicts. Presence decides
// the form of a reference (a key mapped to None is present); only the shape
// is checked here: whether an id, key, label or alias exists is the
// transaction's to decide. Unknown keys are ignored.
#pragma once

#include <Python.h>

#include <vector>

#include "errors.h"
#include "engine/txn/txn_types.h"

namespace velstrand::py {

PyResult<TxnNodeRef> parse_node_ref(PyObject* dict);
PyResult<TxnEdgeRef> parse_edge_ref(PyObject* dict);
// The elements of the list in order, or the first failure.
PyResult<std::vector<TxnOp>> parse_txn_operations(PyObject* list);

}  // namespace velstrand::py
