// The staging methods of WriteTxn. Every argument is converted before the
// transaction is looked at, so a malformed argument is reported even on a
// closed transaction and nothing is staged.
#include <fmt/format.h>

#include "binder/arg_convert.h"
#include "classes/transaction/txn_label_ops.h"
#include "classes/transaction/write_txn.h"
#include "convert/prop_from_py.h"
#include "convert/txn_to_py.h"
#include "requests/request_conventions.h"
#include "requests/txn_parse.h"

namespace velstrand::py {

namespace {

using write_txn_table::T;

// Carries an engine failure over into a raised Python error; success passes through as an empty
// result.
PyResult<void> stage_error(const Result<void>& r) {
  if (!r) return fail(raise_engine_error(r.error()));
  return {};
}

// A reference argument: it must be a dict (the argument's TypeError), then
// it is parsed.
PyResult<TxnNodeRef> node_ref_arg(const BoundArgs& a, size_t i) {
  PY_TRY(arg_dict(a, i));
  return parse_node_ref(a.get(i));
}

PyResult<TxnEdgeRef> edge_ref_arg(const BoundArgs& a, size_t i) {
  PY_TRY(arg_dict(a, i));
  return parse_edge_ref(a.get(i));
}

// upsert_node and upsert_node_as share everything after the alias; `first`
// is the index of `labels`.
PyResult<TxnUpsertNode> node_upsert_args(const BoundArgs& a, size_t first, const char* context,
                                         bool require_labels) {
  // Indices are relative to `first`: upsert_node has labels at 0 and sparse_vector at 5,
  // upsert_node_as has them at 1 and 6. They must match the parameter order in kWriteTxnMethods.
  TxnUpsertNode op;
  op.key = PY_TRY(arg_str(a, first + 1));
  // Only the type is checked here; the contents are converted last, after the other arguments have
  // passed.
  PyObject* props = PY_TRY(arg_opt_dict(a, first + 2));
  op.weight = PY_TRY(arg_weight(a, first + 3));
  op.dense_vector = PY_TRY(arg_opt_f32_list(a, first + 4));
  op.sparse_vector = PY_TRY(arg_opt_sparse(a, first + 5));
  // The conversion order decides which error is seen when several arguments are bad: a wrong
  // weight is reported before wrong labels, although labels come first in the signature.
  op.labels = PY_TRY(extract_labels_arg(a.get(first), context));
  // upsert_node builds its reply from the first label, so it cannot go on without one. The alias
  // form replies with the alias and lets an empty list through.
  if (require_labels && op.labels.empty()) {
    return value_error(fmt::format("{} must not be empty", context));
  }
  op.props = PY_TRY(py_dict_to_props(props));
  return op;
}

// Stages an upsert and answers `reply`, made first: a reply that cannot be
// made must not follow a staged operation.
PyResult<PyRef> stage_upsert(PyObject* self, TxnOp op, PyResult<PyRef> reply) {
  PyRef out = PY_TRY(std::move(reply));
  // The operation is moved into the engine call. If the slot is closed or belongs to another
  // process, the lambda does not run and the prepared reply is dropped with the error.
  PY_TRY(with_open_txn(self, [&](WriteTxn& txn) -> PyResult<void> {
    auto r = stage_txn_op_auto(txn, std::move(op));
    if (!r) return fail(raise_engine_error(r.error()));
    return {};
  }));
  return out;
}

PyResult<PyRef> upsert_node_body(PyObject* self, const BoundArgs& a) {
  TxnUpsertNode op = PY_TRY(node_upsert_args(a, 0, "transaction upsert_node labels", true));
  // Must be built before `op` is moved away. The reference names the node by its first label and
  // key: labels ["A", "B"] with key "k" answer with A and k.
  PyResult<PyRef> reply = node_ref_to_py(TxnNodeKey{op.labels.front(), op.key});
  return stage_upsert(self, std::move(op), std::move(reply));
}

PyResult<PyRef> upsert_node_as_body(PyObject* self, const BoundArgs& a) {
  std::string alias = PY_TRY(arg_str(a, 0));
  TxnUpsertNode op = PY_TRY(node_upsert_args(a, 1, "transaction upsert_node_as labels", false));
  // The operation gets a copy, so the string itself can be moved into the reply regardless of the
  // order in which the call's arguments are evaluated.
  op.alias = alias;
  return stage_upsert(self, std::move(op), node_ref_to_py(TxnNodeRef(txn_alias(std::move(alias)))));
}

// upsert_edge and upsert_edge_as; `first` is the index of `from_ref`.
PyResult<TxnUpsertEdge> edge_upsert_args(const BoundArgs& a, size_t first) {
  // Both endpoints are type-checked first but parsed only after the label, weight and validity
  // bounds. A malformed reference dict is thus reported after a bad value in one of those.
  PY_TRY(arg_dict(a, first));
  PY_TRY(arg_dict(a, first + 1));
  TxnUpsertEdge op;
  op.label = PY_TRY(arg_str(a, first + 2));
  PyObject* props = PY_TRY(arg_opt_dict(a, first + 3));
  op.weight = PY_TRY(arg_weight(a, first + 4));
  // Each bound is optional on its own, and they are not compared with each other here.
  op.valid_from = PY_TRY(arg_opt_i64(a, first + 5));
  op.valid_to = PY_TRY(arg_opt_i64(a, first + 6));
  op.from = PY_TRY(parse_node_ref(a.get(first)));
  op.to = PY_TRY(parse_node_ref(a.get(first + 1)));
  op.props = PY_TRY(py_dict_to_props(props));
  return op;
}

PyResult<PyRef> upsert_edge_body(PyObject* self, const BoundArgs& a) {
  TxnUpsertEdge op = PY_TRY(edge_upsert_args(a, 0));
  // Copies the endpoints and the label while `op` still holds them; the next line moves it away.
  PyResult<PyRef> reply = edge_ref_to_py(TxnEdgeTripleRef{op.from, op.to, op.label});
  return stage_upsert(self, std::move(op), std::move(reply));
}

// The alias shifts the other arguments by one, so `from_ref` is at index 1 and `valid_to` at 7.
PyResult<PyRef> upsert_edge_as_body(PyObject* self, const BoundArgs& a) {
  std::string alias = PY_TRY(arg_str(a, 0));
  TxnUpsertEdge op = PY_TRY(edge_upsert_args(a, 1));
  op.alias = alias;
  return stage_upsert(self, std::move(op), edge_ref_to_py(TxnEdgeRef(txn_alias(std::move(alias)))));
}

// For operations that answer None. There is no reply to prepare, so staging is the only step that
// can fail here.
PyResult<PyRef> stage_plain(PyObject* self, TxnOp op) {
  PY_TRY(with_open_txn(self, [&](WriteTxn& txn) -> PyResult<void> {
    return stage_error(stage_txn_op(txn, std::move(op), std::nullopt, std::nullopt));
  }));
  return py_none();
}

PyResult<PyRef> delete_node_body(PyObject* self, const BoundArgs& a) {
  TxnNodeRef target = PY_TRY(node_ref_arg(a, 0));
  return stage_plain(self, TxnDeleteNode{std::move(target)});
}

PyResult<PyRef> delete_edge_body(PyObject* self, const BoundArgs& a) {
  TxnEdgeRef target = PY_TRY(edge_ref_arg(a, 0));
  return stage_plain(self, TxnDeleteEdge{std::move(target)});
}

// `valid_to` is converted before the target dict is parsed, so a bad timestamp argument is
// reported ahead of a malformed reference.
PyResult<PyRef> invalidate_edge_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_dict(a, 0));
  int64_t valid_to = PY_TRY(arg_i64(a, 1));
  TxnEdgeRef target = PY_TRY(parse_edge_ref(a.get(0)));
  return stage_plain(self, TxnInvalidateEdge{std::move(target), valid_to});
}

// Shared by add_node_label and remove_node_label. The answer is True when an upsert was staged and
// False when the labels already were as asked; False is not an error.
PyResult<PyRef> label_change(PyObject* self, const BoundArgs& a, bool add) {
  PY_TRY(arg_dict(a, 0));
  std::string label = PY_TRY(arg_str(a, 1));
  TxnNodeRef target = PY_TRY(parse_node_ref(a.get(0)));
  // The read of the node and the staging of its new labels run under one hold of the slot mutex,
  // so no other call on this transaction can come between them.
  bool staged = PY_TRY(with_open_txn(self, [&](WriteTxn& txn) -> PyResult<bool> {
    Result<bool> r = add ? txn_stage_label_added(txn, target, label)
                         : txn_stage_label_removed(txn, target, label);
    if (!r) return fail(raise_engine_error(r.error()));
    return *r;
  }));
  return py_bool(staged);
}

PyResult<PyRef> add_node_label_body(PyObject* self, const BoundArgs& a) {
  return label_change(self, a, true);
}

PyResult<PyRef> remove_node_label_body(PyObject* self, const BoundArgs& a) {
  return label_change(self, a, false);
}

// The whole list is parsed before the slot is locked, so a malformed third operation keeps the
// first two from being staged as well. The engine then receives the list in one call.
PyResult<PyRef> stage_body(PyObject* self, const BoundArgs& a) {
  PY_TRY(arg_list(a, 0));
  std::vector<TxnOp> ops = PY_TRY(parse_txn_operations(a.get(0)));
  PY_TRY(with_open_txn(self, [&](WriteTxn& txn) -> PyResult<void> {
    return stage_error(stage_txn_ops(txn, std::move(ops)));
  }));
  return py_none();
}

// Holds the staging rows only; reads and the two ending methods have groups of their own, which
// write_txn.cc joins into one list. A new staging method needs a table row and an entry here.
const MethodBinding kTxnStagingBindings[] = {
    bind_method<T, method_index(T, "upsert_node"), &upsert_node_body>(),
    bind_method<T, method_index(T, "upsert_node_as"), &upsert_node_as_body>(),
    bind_method<T, method_index(T, "add_node_label"), &add_node_label_body>(),
    bind_method<T, method_index(T, "remove_node_label"), &remove_node_label_body>(),
    bind_method<T, method_index(T, "upsert_edge"), &upsert_edge_body>(),
    bind_method<T, method_index(T, "upsert_edge_as"), &upsert_edge_as_body>(),
    bind_method<T, method_index(T, "delete_node"), &delete_node_body>(),
    bind_method<T, method_index(T, "delete_edge"), &delete_edge_body>(),
    bind_method<T, method_index(T, "invalidate_edge"), &invalidate_edge_body>(),
    bind_method<T, method_index(T, "stage"), &stage_body>(),
};

}  // namespace

std::span<const MethodBinding> txn_staging_bindings() { return kTxnStagingBindings; }

}  // namespace velstrand::py
