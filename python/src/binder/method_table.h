// Method tables and their entry functions. Every method of a class is
// declared once in a constexpr table of MethodSig (name, parameter list,
// further doc text, flags); the table fixes the order, the calling convention
// and the text signature. A method body is attached by index through one of
// the entry templates below, which bind the arguments to the declared
// parameters and guard the body: a PyFail is raised, and a C++ exception
// becomes SystemError instead of unwinding into the interpreter.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <exception>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "binder/param_spec.h"
#include "util/thread_storage.h"
#include "errors.h"
#include "py_ref.h"

namespace velstrand::py {

inline constexpr int kFastKw = METH_FASTCALL | METH_KEYWORDS;
inline constexpr int kNoArgs = METH_NOARGS;
inline constexpr int kStaticVarKw = METH_VARARGS | METH_KEYWORDS | METH_STATIC;
inline constexpr int kVarKw = METH_VARARGS | METH_KEYWORDS;

struct MethodSig {
  const char* name;
  const char* params;  // the declared parameters, without "$self"
  const char* doc;     // further doc text after the signature block, or ""
  int flags;
};

template <size_t N>
consteval size_t method_index(const std::array<MethodSig, N>& table, std::string_view name) {
  for (size_t i = 0; i < N; ++i) {
    if (std::string_view(table[i].name) == name) return i;
  }
  throw "method not in table";
}

using MethodBody = PyResult<PyRef> (*)(PyObject* self, const BoundArgs& args);
using NoArgsBody = PyResult<PyRef> (*)(PyObject* self);

// A method body attached to a table row.
struct MethodBinding {
  size_t index;
  PyCFunction entry;
};

// Reports an internal failure (a C++ exception or a broken invariant) as a
// Python exception.
void raise_internal_failure(const char* what);
// An allocation that failed is the caller's MemoryError: the call's work
// was unwound, its locks released, and the database serves the next call.
void raise_out_of_memory();

// Runs `fn` (returning PyResult<PyRef>) and turns its outcome into the
// CPython return convention.
template <typename Fn>
PyObject* guarded_call(Fn&& fn) noexcept {
  // A caller's thread as well: its first throw (of an allocation that
  // failed) must not need memory of its own.
  if (!claim_thread_local_storage()) {
    raise_out_of_memory();
    return nullptr;
  }
  try {
    PyResult<PyRef> result = fn();
    if (result) {
      if (*result) return result->release();
      PyFail::pending().raise();
      return nullptr;
    }
    result.error().raise();
    return nullptr;
  } catch (const std::bad_alloc&) {
    raise_out_of_memory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown exception");
  }
  return nullptr;
}

// As guarded_call for slots that return an int (-1 on error).
template <typename Fn>
int guarded_int(Fn&& fn) noexcept {
  if (!claim_thread_local_storage()) {
    raise_out_of_memory();
    return -1;
  }
  try {
    PyResult<int> result = fn();
    if (result) return *result;
    result.error().raise();
  } catch (const std::bad_alloc&) {
    raise_out_of_memory();
  } catch (const std::exception& e) {
    raise_internal_failure(e.what());
  } catch (...) {
    raise_internal_failure("unknown exception");
  }
  return -1;
}

template <const auto& Table, size_t I>
const ParamSpec& param_spec() {
  static const ParamSpec spec = ParamSpec::parse(Table[I].name, Table[I].params);
  return spec;
}

template <const auto& Table, size_t I, MethodBody Body>
PyObject* fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded_call([&]() -> PyResult<PyRef> {
    BoundArgs bound(param_spec<Table, I>());
    PY_TRY(bound.bind_fastcall(args, nargs, kwnames));
    return Body(self, bound);
  });
}

// The body of a call made of exactly the declared positional arguments.
using PositionalBody = PyResult<PyRef> (*)(PyObject* self, PyObject* const* args);

// fastcall_entry for a method with N parameters whose plain calls -- N
// positional arguments, no keywords -- skip the binding: they go straight
// to `Plain`, which converts the arguments as `Body` does (the same checks,
// the same errors). Every other call is bound and runs `Body`.
template <const auto& Table, size_t I, size_t N, PositionalBody Plain, MethodBody Body>
PyObject* positional_fastcall_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
  if (nargs == static_cast<Py_ssize_t>(N) && kwnames == nullptr) {
    return guarded_call([&]() -> PyResult<PyRef> { return Plain(self, args); });
  }
  return fastcall_entry<Table, I, Body>(self, args, nargs, kwnames);
}

template <const auto& Table, size_t I, MethodBody Body>
PyObject* varargs_entry(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded_call([&]() -> PyResult<PyRef> {
    BoundArgs bound(param_spec<Table, I>());
    PY_TRY(bound.bind_tuple(args, kwargs));
    return Body(self, bound);
  });
}

template <NoArgsBody Body>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
  return guarded_call([&]() -> PyResult<PyRef> { return Body(self); });
}

template <const auto& Table, size_t I, MethodBody Body>
MethodBinding bind_method() {
  static_assert(Table[I].flags == kFastKw || Table[I].flags == kVarKw ||
                    Table[I].flags == kStaticVarKw,
                "method with parameters");
  if constexpr (Table[I].flags == kFastKw) {
    return {I, reinterpret_cast<PyCFunction>(
                   reinterpret_cast<void (*)()>(&fastcall_entry<Table, I, Body>))};
  } else {
    return {I, reinterpret_cast<PyCFunction>(
                   reinterpret_cast<void (*)()>(&varargs_entry<Table, I, Body>))};
  }
}

template <const auto& Table, size_t I, size_t N, PositionalBody Plain, MethodBody Body>
MethodBinding bind_positional_method() {
  static_assert(Table[I].flags == kFastKw, "a fast-call method");
  return {I, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                 &positional_fastcall_entry<Table, I, N, Plain, Body>))};
}

template <const auto& Table, size_t I, NoArgsBody Body>
MethodBinding bind_noargs() {
  static_assert(Table[I].flags == kNoArgs, "method without parameters");
  return {I, &noargs_entry<Body>};
}

// The doc string of a table row: "name($self, params)\n--\n\n" and the doc
// text ("$self" only for methods of a class that are not static).
std::string method_doc(const MethodSig& sig, bool class_methods);

// Builds the PyMethodDef array (null-terminated, kept for the life of the
// process) of the rows that have a body, in table order. Validates every
// row's declaration; throws std::invalid_argument for a bad table.
// `class_methods` is false for the functions of a module.
PyMethodDef* build_method_defs(std::span<const MethodSig> table,
                               std::span<const MethodBinding> bindings,
                               bool class_methods = true);

}  // namespace velstrand::py
