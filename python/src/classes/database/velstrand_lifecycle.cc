// Velstrand.open, close, __enter__ and __exit__.
#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/results/result_object.h"
#include "requests/open_options.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// The whole open runs with the interpreter lock held.
PyResult<PyRef> open_body(PyObject* /*cls*/, const BoundArgs& a) {
  // Path and options are both converted before the engine is opened, so a bad argument leaves
  // nothing to close.
  std::string path = PY_TRY(arg_path(a, 0));
  DbOptions options = PY_TRY(parse_open_options(a.kwargs()));
  Result<EngineHandle> engine = open_engine(path, options);
  if (!engine) return fail(raise_engine_error(engine.error()));
  // The Python object holds the engine through a shared slot; close and __exit__ reach it by way
  // of that slot.
  auto slot = std::make_shared<EngineSlot>();
  slot->engine = std::move(*engine);
  return make_result(ClassId::Velstrand, VelstrandData{std::move(slot)});
}

PyResult<PyRef> close_body(PyObject* self, const BoundArgs& a) {
  bool force = false;
  // Without an argument the close is not forced.
  if (a.get(0) != nullptr) force = PY_TRY(arg_bool(a, 0));
  PY_TRY(close_engine_handle(velstrand_slot(self), force));
  return py_none();
}

// Returns the same object with a new reference, so the name bound by a with statement is the
// opened database itself.
PyResult<PyRef> enter_body(PyObject* self) { return PyRef::borrow(self); }

PyResult<PyRef> exit_body(PyObject* self, const BoundArgs& /*a*/) {
  PY_TRY(close_engine_handle(velstrand_slot(self), false));
  // Returning False lets an exception from the with block carry on. If the unforced close fails,
  // its own error is raised instead.
  return py_bool(false);
}

const MethodBinding kLifecycleMethodBindings[] = {
    bind_method<T, method_index(T, "open"), &open_body>(),
    bind_method<T, method_index(T, "close"), &close_body>(),
    bind_noargs<T, method_index(T, "__enter__"), &enter_body>(),
    bind_method<T, method_index(T, "__exit__"), &exit_body>(),
};

}  // namespace

std::span<const MethodBinding> lifecycle_method_bindings() { return kLifecycleMethodBindings; }

}  // namespace velstrand::py
