// Transaction references and read-backs as Python dicts. The reference
// dicts have the shapes the WriteTxn methods accept, so a returned reference
// can be passed back; a slot shows as {"local": None}. In the read-back
// dicts every key is always present, an absent field being None.
#pragma once

#include "errors.h"
#include "engine/txn/txn_types.h"
#include "py_ref.h"

namespace velstrand::py {

PyResult<PyRef> node_ref_to_py(const TxnNodeRef& ref);
PyResult<PyRef> edge_ref_to_py(const TxnEdgeRef& ref);
PyResult<PyRef> txn_node_to_py(const TxnNodeState& node);
PyResult<PyRef> txn_edge_to_py(const TxnEdgeState& edge);

}  // namespace velstrand::py
