// The call frame of the Velstrand methods that hand one piece of work to the
// engine: the caller converts every argument first (so an argument error wins
// over a closed database and nothing is sent), then call_engine takes the
// engine handle, runs `fn` with the interpreter lock released, gives the
// handle back still without the lock, and raises an engine error only once
// the lock is held again.
#pragma once

#include <type_traits>
#include <utility>

#include "classes/database/engine_slot.h"
#include "classes/database/velstrand_class.h"
#include "errors.h"

namespace velstrand::py {

// `fn(DatabaseEngine&)` returns a Result<T> holding no Python object; the
// outcome is a PyResult<T> (an engine error as VelstrandError).
template <typename Fn>
auto call_engine(PyObject* self, Fn&& fn)
    -> PyResult<typename std::invoke_result_t<Fn&, DatabaseEngine&>::value_type> {
  using Value = typename std::invoke_result_t<Fn&, DatabaseEngine&>::value_type;
  EngineHandle handle = PY_TRY(velstrand_engine(self));
  auto result = with_engine(std::move(handle), fn);
  if (!result) return fail(raise_engine_error(result.error()));
  if constexpr (std::is_void_v<Value>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace velstrand::py
