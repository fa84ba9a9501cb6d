// The call frame of the Velstrand reads: call_engine (velstrand_write_frame.h)
// around one pass of the read gate, so the whole engine part of a call works
// on one published view and the read is counted out before the engine
// handle is given back.
#pragma once

#include <type_traits>
#include <utility>

#include "classes/velstrand_write_frame.h"
#include "engine/engine.h"

namespace velstrand::py {

// `fn(const ReadView&)` returns a Result<T> holding no Python object.
template <typename Fn>
auto call_read(PyObject* self, Fn&& fn) {
  using Out = std::invoke_result_t<Fn&, const ReadView&>;
  return call_engine(self, [&fn](DatabaseEngine& e) -> Out {
    ReadGuard guard = VS_TRY(begin_read(e));
    return fn(guard.view());
  });
}

}  // namespace velstrand::py
