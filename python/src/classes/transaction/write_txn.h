// The write-transaction class WriteTxn: the Python face of one engine
// WriteTxn. The object holds a slot with a mutex of its own over the
// engine transaction; commit and rollback empty it for good. A call that
// fails, by an error or by memory that ran out, leaves the engine
// transaction as it was (the engine's staging puts back what it touched),
// so a failed call never closes the slot to the calls after it. Every method
// but commit runs with the interpreter lock held for its whole length
// (staging and reads are in-memory work on the transaction's snapshot).
// Lock order: the interpreter lock before the slot mutex; commit unlocks the
// slot before it releases the interpreter lock. In a child made by fork()
// every method fails with the engine's fork error and a dropped
// transaction is kept for good, as the database object's slot is
// (engine_slot.h).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "binder/method_table.h"
#include "classes/database/engine_slot.h"
#include "classes/doc_texts.h"
#include "engine/txn/txn.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

struct TxnSlotBox {
  const pid_t owner_pid = current_process_id();
  std::mutex mu;
  std::optional<WriteTxn> txn;  // guarded by mu; empty once committed or rolled back
};

struct WriteTxnData {
  std::shared_ptr<TxnSlotBox> slot;
};

// A new WriteTxn object around an engine transaction.
PyResult<PyRef> make_write_txn(WriteTxn txn);

// Runs `fn(WriteTxn&)` (returning PyResult<T>) on the open transaction of
// the receiver, under the slot mutex: VelstrandError in a process other
// than the owner (checked first), VelstrandError "transaction is closed"
// for an empty slot.
template <typename Fn>
auto with_open_txn(PyObject* self, Fn&& fn) -> decltype(fn(std::declval<WriteTxn&>()));

TxnSlotBox& txn_slot_of(PyObject* self);

std::span<const MethodBinding> txn_staging_bindings();
std::span<const MethodBinding> txn_read_bindings();
std::span<const MethodBinding> txn_end_bindings();

// The 16 methods of WriteTxn, in table order. The type stubs
// (velstrand-stubs/__init__.pyi) must follow every change of a row; each
// row's doc text is the stub's docstring (doc_texts.h).
#define VS_METHOD(name, params, flags) {#name, params, VS_DOC_WriteTxn_##name, flags}
inline constexpr std::array<MethodSig, 16> kWriteTxnMethods{{
    VS_METHOD(upsert_node,
              "labels, key, *, props=None, weight=1.0, dense_vector=None, sparse_vector=None",
              kFastKw),
    VS_METHOD(upsert_node_as,
              "alias, labels, key, *, props=None, weight=1.0, dense_vector=None, "
              "sparse_vector=None",
              kFastKw),
    VS_METHOD(add_node_label, "target, label", kFastKw),
    VS_METHOD(remove_node_label, "target, label", kFastKw),
    VS_METHOD(upsert_edge,
              "from_ref, to_ref, label, *, props=None, weight=1.0, valid_from=None, valid_to=None",
              kFastKw),
    VS_METHOD(upsert_edge_as,
              "alias, from_ref, to_ref, label, *, props=None, weight=1.0, valid_from=None, "
              "valid_to=None",
              kFastKw),
    VS_METHOD(delete_node, "target", kFastKw),
    VS_METHOD(delete_edge, "target", kFastKw),
    VS_METHOD(invalidate_edge, "target, valid_to", kFastKw),
    VS_METHOD(stage, "operations", kFastKw),
    VS_METHOD(get_node, "target", kFastKw),
    VS_METHOD(get_edge, "target", kFastKw),
    VS_METHOD(get_node_by_key, "label, key", kFastKw),
    VS_METHOD(get_edge_by_triple, "from_ref, to_ref, label", kFastKw),
    VS_METHOD(commit, "", kNoArgs),
    VS_METHOD(rollback, "", kNoArgs),
}};
#undef VS_METHOD

// The rows' alias in the method files, as velstrand_table::T is
// Velstrand's (velstrand_methods.h).
namespace write_txn_table {
inline constexpr auto& T = kWriteTxnMethods;
}  // namespace write_txn_table

// --- template body ---

template <typename Fn>
auto with_open_txn(PyObject* self, Fn&& fn) -> decltype(fn(std::declval<WriteTxn&>())) {
  TxnSlotBox& box = txn_slot_of(self);
  if (auto forked = used_after_fork(box.owner_pid)) return fail(std::move(*forked));
  std::lock_guard guard(box.mu);
  if (!box.txn) return fail(raise_engine_error(EngineError::txn_closed()));
  return fn(*box.txn);
}

}  // namespace velstrand::py
