// The call frames of the Velstrand reads: one counted call on the engine slot
// (SlotCall, engine_slot.h) around one pass of the read gate, so the whole
// engine part of a call works on one published view and the read is
// counted out before the call leaves the slot.
//
// call_read releases the interpreter lock for the engine part: the read may
// walk any amount of data. call_short_read keeps it: for reads of one record
// or one key (memtable probes and mapped segment reads of one record), where
// giving the lock up and taking it back costs more than the read. Neither
// waits for the interpreter lock while the slot counts the call.
#pragma once

#include <optional>
#include <type_traits>
#include <utility>

#include "classes/database/engine_slot.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_write_frame.h"
#include "engine/engine.h"
#include "errors.h"

namespace velstrand::py {

namespace read_frame_detail {

template <typename Fn>
using ReadOut = std::invoke_result_t<Fn&, const ReadView&>;

template <typename Fn>
ReadOut<Fn> read_on(DatabaseEngine& e, Fn& fn) {
  ReadGuard guard = VS_TRY(begin_read(e));
  return fn(guard.view());
}

template <typename Fn>
using PyReadOut = PyResult<typename ReadOut<Fn>::value_type>;

template <typename Out>
PyResult<typename Out::value_type> to_py(Out&& result) {
  using Value = typename Out::value_type;
  if (!result) return fail(raise_engine_error(result.error()));
  if constexpr (std::is_void_v<Value>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace read_frame_detail

// `fn(const ReadView&)` returns a Result<T> holding no Python object; the
// outcome is a PyResult<T> (an engine error as VelstrandError).
template <typename Fn>
auto call_read(PyObject* self, Fn&& fn) -> read_frame_detail::PyReadOut<Fn> {
  SlotCall call = PY_TRY(SlotCall::enter(*velstrand_slot(self)));
  read_frame_detail::ReadOut<Fn> result = [&] {
    GilRelease release;
    auto out = read_frame_detail::read_on(call.engine(), fn);
    call.leave();
    return out;
  }();
  return read_frame_detail::to_py(std::move(result));
}

// call_read for reads whose length shows only once the view is in hand (a
// listing walks as many postings as its label has): `pre()` runs first
// (the argument checks that come before the read), then `work(view)`
// estimates the read's length; up to `short_work`, `fn` runs with the
// interpreter lock held as in call_short_read, since handing the lock to
// other threads and taking it back costs more than a short walk, and
// beyond it released as in call_read. Either way the read and the count
// end before the lock is waited for.
template <typename Pre, typename Work, typename Fn>
auto call_sized_read(PyObject* self, uint64_t short_work, Pre&& pre, Work&& work, Fn&& fn)
    -> read_frame_detail::PyReadOut<Fn> {
  SlotCall call = PY_TRY(SlotCall::enter(*velstrand_slot(self)));
  read_frame_detail::ReadOut<Fn> result = [&]() -> read_frame_detail::ReadOut<Fn> {
    if (Result<void> checked = pre(); !checked) return Err(std::move(checked.error()));
    Result<ReadGuard> guard = begin_read(call.engine());
    if (!guard) return Err(std::move(guard.error()));
    std::optional<GilRelease> release;
    if (work(guard->view()) > short_work) release.emplace();
    auto out = fn(guard->view());
    guard->end();
    call.leave();
    return out;
  }();
  return read_frame_detail::to_py(std::move(result));
}

// call_read for engine reads that begin their own read (the queries over
// several labels): `fn(DatabaseEngine&)` runs on the slot's handle in
// place, as one counted call with the interpreter lock released, so
// concurrent readers share no mutex and no reference count on the way in.
template <typename Fn>
auto call_engine_read(PyObject* self, Fn&& fn)
    -> PyResult<typename std::invoke_result_t<Fn&, DatabaseEngine&>::value_type> {
  SlotCall call = PY_TRY(SlotCall::enter(*velstrand_slot(self)));
  std::invoke_result_t<Fn&, DatabaseEngine&> result = [&] {
    GilRelease release;
    auto out = fn(call.engine());
    call.leave();
    return out;
  }();
  return read_frame_detail::to_py(std::move(result));
}

// call_read with the interpreter lock held throughout (see above).
template <typename Fn>
auto call_short_read(PyObject* self, Fn&& fn) -> read_frame_detail::PyReadOut<Fn> {
  SlotCall call = PY_TRY(SlotCall::enter(*velstrand_slot(self)));
  read_frame_detail::ReadOut<Fn> result = read_frame_detail::read_on(call.engine(), fn);
  call.leave();
  return read_frame_detail::to_py(std::move(result));
}

}  // namespace velstrand::py
