// Velstrand.begin_write_txn.
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/transaction/write_txn.h"
#include "gil.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// The handle is a clone taken from the slot, so a close running at the same time cannot pull the
// engine away while the transaction starts.
PyResult<PyRef> begin_write_txn_body(PyObject* self) {
  EngineHandle handle = PY_TRY(velstrand_engine(self));
  // The lambda bounds the lock release: GilRelease ends when it returns, so raising the error and
  // building the Python object below both run with the lock held.
  Result<WriteTxn> txn = [&] {
    GilRelease release;
    Result<WriteTxn> begun = begin_write_txn(handle);
    // After a concurrent close this clone can be the last handle, and dropping that shuts the
    // engine down. Since handle belongs to the outer scope, without this reset it would be dropped
    // with the interpreter lock held.
    handle.reset();  // the transaction holds its own handle
    return begun;
  }();
  if (!txn) return fail(raise_engine_error(txn.error()));
  return make_write_txn(std::move(*txn));
}

const MethodBinding kWriteTxnMethodBindings[] = {
    bind_noargs<T, method_index(T, "begin_write_txn"), &begin_write_txn_body>(),
};

}  // namespace

std::span<const MethodBinding> write_txn_method_bindings() { return kWriteTxnMethodBindings; }

}  // namespace velstrand::py
