// Transaction references and read-backs as Python dicts.
#include "convert/txn_to_py.h"

#include "convert/prop_to_py.h"
#include "convert/result_writers.h"

namespace velstrand::py {

namespace {

// The alias as a str; None for a slot or no local reference.
PyResult<PyRef> local_to_py(const std::optional<TxnLocalRef>& local) {
  // Tested first because the next line dereferences the optional.
  if (!local) return py_none();
  // get_if gives null when the reference holds something other than an alias; such a reference has
  // no text and falls through to None.
  if (const auto* alias = std::get_if<TxnAlias>(&*local)) return to_py(alias->text);
  return py_none();
}

// local_to_py takes an optional, so the reference is wrapped in a temporary one that is never
// empty; None here therefore means a reference without an alias.
PyResult<PyRef> local_ref_dict(const TxnLocalRef& local) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key_object(d.get(), "local", local_to_py(local)));
  return d;
}

}  // namespace

// Tests the variant's alternatives in turn, and the dict's keys tell which one was held: "id",
// "labels" with "key", or "local".
PyResult<PyRef> node_ref_to_py(const TxnNodeRef& ref) {
  if (const auto* id = std::get_if<NodeId>(&ref)) {
    PyRef d = PY_TRY(new_dict());
    PY_TRY(set_key(d.get(), "id", *id));
    return d;
  }
  if (const auto* key = std::get_if<TxnNodeKey>(&ref)) {
    PyRef d = PY_TRY(new_dict());
    // The reference holds one label but is shown as a list: label "User" with key "a" gives
    // {"labels": ["User"], "key": "a"}.
    PY_TRY(set_key(d.get(), "labels", std::vector<std::string>{key->label}));
    PY_TRY(set_key(d.get(), "key", key->key));
    return d;
  }
  // std::get throws if the variant holds another alternative, so a new kind of reference needs its
  // own branch above.
  return local_ref_dict(std::get<TxnLocalRef>(ref));
}

PyResult<PyRef> edge_ref_to_py(const TxnEdgeRef& ref) {
  if (const auto* id = std::get_if<EdgeId>(&ref)) {
    PyRef d = PY_TRY(new_dict());
    PY_TRY(set_key(d.get(), "id", *id));
    return d;
  }
  // Both ends are node references of any form, so "from" may be {"id": 7} while "to" is {"local":
  // "b"}.
  if (const auto* triple = std::get_if<TxnEdgeTripleRef>(&ref)) {
    PyRef d = PY_TRY(new_dict());
    PY_TRY(set_key_object(d.get(), "from", node_ref_to_py(triple->from)));
    PY_TRY(set_key_object(d.get(), "to", node_ref_to_py(triple->to)));
    PY_TRY(set_key(d.get(), "label", triple->label));
    return d;
  }
  return local_ref_dict(std::get<TxnLocalRef>(ref));
}

PyResult<PyRef> txn_node_to_py(const TxnNodeState& n) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "id", n.id));
  // The bare alias or None, not the nested {"local": ...} dict that the reference functions
  // return.
  PY_TRY(set_key_object(d.get(), "local", local_to_py(n.local)));
  PY_TRY(set_key(d.get(), "labels", n.labels));
  PY_TRY(set_key(d.get(), "key", n.key));
  PY_TRY(set_key_object(d.get(), "props", props_to_py_dict(n.props)));
  PY_TRY(set_key(d.get(), "created_at", n.created_at));
  PY_TRY(set_key(d.get(), "updated_at", n.updated_at));
  PY_TRY(set_key(d.get(), "weight", n.weight));
  PY_TRY(set_key(d.get(), "dense_vector", n.dense_vector));
  PY_TRY(set_key(d.get(), "sparse_vector", n.sparse_vector));
  return d;
}

PyResult<PyRef> txn_edge_to_py(const TxnEdgeState& e) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "id", e.id));
  PY_TRY(set_key_object(d.get(), "local", local_to_py(e.local)));
  // The ends are reference dicts, not plain ids, because an end may be named by key or by a local
  // alias. A failure in either conversion ends the build, and d releases the partly filled dict.
  PY_TRY(set_key_object(d.get(), "from", node_ref_to_py(e.from)));
  PY_TRY(set_key_object(d.get(), "to", node_ref_to_py(e.to)));
  PY_TRY(set_key(d.get(), "label", e.label));
  PY_TRY(set_key_object(d.get(), "props", props_to_py_dict(e.props)));
  PY_TRY(set_key(d.get(), "created_at", e.created_at));
  PY_TRY(set_key(d.get(), "updated_at", e.updated_at));
  PY_TRY(set_key(d.get(), "weight", e.weight));
  PY_TRY(set_key(d.get(), "valid_from", e.valid_from));
  PY_TRY(set_key(d.get(), "valid_to", e.valid_to));
  return d;
}

}  // namespace velstrand::py
