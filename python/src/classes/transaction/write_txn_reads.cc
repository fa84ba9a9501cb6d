// The reads of WriteTxn: a node or an edge as the transaction sees it, its
// own staged writes over its snapshot. Nothing found gives None.
#include "binder/arg_convert.h"
#include "classes/transaction/write_txn.h"
#include "convert/txn_to_py.h"
#include "requests/txn_parse.h"

namespace velstrand::py {

namespace {

using write_txn_table::T;

// Runs `read` under the slot mutex and converts its result only after with_open_txn has returned
// and the mutex is free. State must be named by the caller; the kind of read is deduced.
template <typename State, typename Read>
PyResult<PyRef> read_through(PyObject* self, Read&& read,
                             PyResult<PyRef> (*to_python)(const State&)) {
  std::optional<State> state =
      PY_TRY(with_open_txn(self, [&](WriteTxn& txn) -> PyResult<std::optional<State>> {
        Result<std::optional<State>> r = read(txn);
        // A failed read raises, while a read that finds nothing is a success with an empty
        // optional and becomes None further down.
        if (!r) return fail(raise_engine_error(r.error()));
        return std::move(*r);
      }));
  if (!state) return py_none();
  return to_python(*state);
}

// The dict check comes before the parse, so a target of the wrong type is reported as such. Both
// happen before the slot is locked.
PyResult<PyRef> get_node_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_dict(a, 0));
  TxnNodeRef ref = PY_TRY(parse_node_ref(a.get(0)));
  return read_through<TxnNodeState>(
      self, [&](const WriteTxn& txn) { return txn_read_node(txn, ref); }, &txn_node_to_py);
}

PyResult<PyRef> get_edge_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_dict(a, 0));
  TxnEdgeRef ref = PY_TRY(parse_edge_ref(a.get(0)));
  return read_through<TxnEdgeState>(
      self, [&](const WriteTxn& txn) { return txn_read_edge(txn, ref); }, &txn_edge_to_py);
}

PyResult<PyRef> get_node_by_key_body(PyObject* self, const BoundArgs& a) {
  std::string label = PY_TRY(arg_str(a, 0));
  std::string key = PY_TRY(arg_str(a, 1));
  return read_through<TxnNodeState>(
      self, [&](const WriteTxn& txn) { return txn_read_node_by_key(txn, label, key); },
      &txn_node_to_py);
}

// The types of both references and the label are checked before either reference is parsed. A
// label that is not a string is therefore reported ahead of a malformed `from_ref` dict.
PyResult<PyRef> get_edge_by_triple_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_dict(a, 0));
  PY_TRY(arg_dict(a, 1));
  std::string label = PY_TRY(arg_str(a, 2));
  TxnNodeRef from = PY_TRY(parse_node_ref(a.get(0)));
  TxnNodeRef to = PY_TRY(parse_node_ref(a.get(1)));
  return read_through<TxnEdgeState>(
      self, [&](const WriteTxn& txn) { return txn_get_edge_by_triple(txn, from, to, label); },
      &txn_edge_to_py);
}

// Each body is tied to its row of kWriteTxnMethods by name, and the index is a template argument,
// so it is resolved at compile time. The names must follow the table when a row is renamed.
const MethodBinding kTxnReadBindings[] = {
    bind_method<T, method_index(T, "get_node"), &get_node_body>(),
    bind_method<T, method_index(T, "get_edge"), &get_edge_body>(),
    bind_method<T, method_index(T, "get_node_by_key"), &get_node_by_key_body>(),
    bind_method<T, method_index(T, "get_edge_by_triple"), &get_edge_by_triple_body>(),
};

}  // namespace

// The span views a static array and stays valid after the call.
std::span<const MethodBinding> txn_read_bindings() { return kTxnReadBindings; }

}  // namespace velstrand::py
