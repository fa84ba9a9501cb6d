// The write-transaction class WriteTxn: the Python face of one engine WriteTxn.
#include "classes/transaction/write_txn.h"

#include <vector>

#include "classes/class_defs.h"
#include "classes/results/admin_results.h"
#include "classes/results/result_object.h"
#include "gil.h"

namespace velstrand::py {

TxnSlotBox& txn_slot_of(PyObject* self) { return *data_of<WriteTxnData>(self).slot; }

PyResult<PyRef> make_write_txn(WriteTxn txn) {
  auto box = std::make_shared<TxnSlotBox>();
  box->txn.emplace(std::move(txn));
  return make_result(ClassId::WriteTxn, WriteTxnData{std::move(box)});
}

namespace {

using write_txn_table::T;

// Takes the transaction out of the slot, leaving it empty for good.
PyResult<WriteTxn> take_txn(PyObject* self) {
  TxnSlotBox& box = txn_slot_of(self);
  if (auto forked = used_after_fork(box.owner_pid)) return fail(std::move(*forked));
  std::lock_guard guard(box.mu);
  if (!box.txn) return fail(raise_engine_error(EngineError::txn_closed()));
  WriteTxn txn = std::move(*box.txn);
  box.txn.reset();
  return txn;
}

TxnCommitResultData commit_result_data(TxnCommitResult&& r) {
  TxnCommitResultData d;
  d.node_ids = std::move(r.node_ids);
  d.edge_ids = std::move(r.edge_ids);
  for (const auto& [local, id] : r.node_locals) {
    if (const auto* alias = std::get_if<TxnAlias>(&local)) d.node_aliases.emplace(alias->text, id);
  }
  for (const auto& [local, id] : r.edge_locals) {
    if (const auto* alias = std::get_if<TxnAlias>(&local)) d.edge_aliases.emplace(alias->text, id);
  }
  return d;
}

PyResult<PyRef> commit_body(PyObject* self) {
  WriteTxn txn = PY_TRY(take_txn(self));
  PyResult<TxnCommitResultData> outcome = [&]() -> PyResult<TxnCommitResultData> {
    GilRelease release;
    Result<TxnCommitResult> r = commit_write_txn(txn);
    // What is left of the transaction (its snapshot and engine handle) goes
    // before the lock is taken back: releasing the handle may close the engine.
    { WriteTxn spent = std::move(txn); }
    if (!r) return fail(raise_engine_error(r.error()));
    return commit_result_data(std::move(*r));
  }();
  if (!outcome) return fail(std::move(outcome.error()));
  return make_txn_commit_result(std::move(*outcome));
}

PyResult<PyRef> rollback_body(PyObject* self) {
  WriteTxn txn = PY_TRY(take_txn(self));
  Result<void> r = rollback_write_txn(txn);
  if (!r) return fail(raise_engine_error(r.error()));
  return py_none();
}

const MethodBinding kEndBindings[] = {
    bind_noargs<T, method_index(T, "commit"), &commit_body>(),
    bind_noargs<T, method_index(T, "rollback"), &rollback_body>(),
};

// A transaction dropped while open is discarded with everything staged; its
// engine handle may be the last one, in which case the engine shuts down
// on the forced path here. In a forked child the transaction is kept.
void write_txn_dealloc(PyObject* self) {
  std::shared_ptr<TxnSlotBox>& box = data_of<WriteTxnData>(self).slot;
  if (box && box->owner_pid != current_process_id()) {
    new std::shared_ptr<TxnSlotBox>(std::move(box));
  }
  result_dealloc<WriteTxnData>(self);
}

std::vector<MethodBinding> all_bindings() {
  std::vector<MethodBinding> out;
  for (auto group : {txn_staging_bindings(), txn_read_bindings(), txn_end_bindings()}) {
    out.insert(out.end(), group.begin(), group.end());
  }
  return out;
}

}  // namespace

std::span<const MethodBinding> txn_end_bindings() { return kEndBindings; }

ClassDef write_txn_class_def() {
  static std::vector<MethodBinding> bindings = all_bindings();
  static PyMethodDef* methods = build_method_defs(kWriteTxnMethods, bindings);
  static PyType_Slot slots[] = {
      {Py_tp_dealloc, reinterpret_cast<void*>(&write_txn_dealloc)},
      {Py_tp_methods, methods},
      {0, nullptr},
  };
  return {static_cast<int>(sizeof(ResultObject<WriteTxnData>)), slots};
}

}  // namespace velstrand::py
