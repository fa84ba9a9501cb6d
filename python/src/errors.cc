// Errors of the binding.
#include "errors.h"

#include <utility>

#include <fmt/format.h>

#include "py_ref.h"

namespace velstrand::py {

namespace {

PyObject* g_velstrand_error = nullptr;  // filled once, never emptied

}  // namespace

PyObject* create_velstrand_error_type() {
  if (g_velstrand_error == nullptr) {
    g_velstrand_error =
        PyErr_NewExceptionWithDoc("velstrand.VelstrandError", nullptr, PyExc_Exception, nullptr);
  }
  return g_velstrand_error;
}

PyObject* exception_type(ExcKind kind) {
  switch (kind) {
    case ExcKind::TypeError: return PyExc_TypeError;
    case ExcKind::ValueError: return PyExc_ValueError;
    case ExcKind::IndexError: return PyExc_IndexError;
    case ExcKind::OverflowError: return PyExc_OverflowError;
    case ExcKind::RuntimeError: return PyExc_RuntimeError;
    case ExcKind::SystemError: return PyExc_SystemError;
    case ExcKind::AttributeError: return PyExc_AttributeError;
    case ExcKind::NotImplementedError: return PyExc_NotImplementedError;
    case ExcKind::MemoryError: return PyExc_MemoryError;
    case ExcKind::VelstrandError: {
      PyObject* type = create_velstrand_error_type();
      // Without the type no engine error could be reported at all.
      return type != nullptr ? type : PyExc_SystemError;
    }
  }
  return PyExc_SystemError;
}

void PyFail::raise() const {
  if (pending_) {
    if (PyErr_Occurred() == nullptr) {
      PyErr_SetString(PyExc_SystemError, "error return without exception set");
    }
    return;
  }
  PyObject* type = exception_type(kind_);
  PyRef text = PyRef::steal(
      PyUnicode_DecodeUTF8(message_.data(), static_cast<Py_ssize_t>(message_.size()), "replace"));
  if (!text) return;
  PyErr_SetObject(type, text.get());
}

PyFail raise_engine_error(const EngineError& error) {
  std::string text;
  format_engine_error(error, text);
  // Memory the engine's own threads ran out of is the caller's MemoryError,
  // as it is when the calling thread runs out.
  const ExcKind kind = error.is(EngineErrorKind::OutOfMemory) ? ExcKind::MemoryError : ExcKind::VelstrandError;
  return PyFail::make(kind, std::move(text));
}

PyFail velstrand_error_from_string(std::string message) {
  return PyFail::make(ExcKind::VelstrandError, std::move(message));
}

PyFail velstrand_error_from_str(const char* message) {
  return PyFail::make(ExcKind::VelstrandError, message);
}

PyFail lock_poisoned_error() {
  return PyFail::make(ExcKind::RuntimeError,
                      "Lock poisoned: poisoned lock: another task failed inside");
}

FetchedException::FetchedException() {
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
}

FetchedException::~FetchedException() {
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
}

PyObject* FetchedException::release_value() { return std::exchange(value, nullptr); }

namespace {

// The pending exception re-raised as "{what}: {message}" of the class
// `base`, with the first as its cause.
PyFail rewrap_pending(std::string_view what, PyObject* base) {
  FetchedException fetched;
  PyRef value_ref = PyRef::steal(fetched.release_value());
  PyRef text = PyRef::steal(value_ref ? PyObject_Str(value_ref.get()) : nullptr);
  if (!text) return PyFail::pending();
  const std::string prefix = std::string(what) + ": ";
  PyRef message = PyRef::steal(PyUnicode_FromFormat("%s%U", prefix.c_str(), text.get()));
  if (!message) return PyFail::pending();
  PyRef wrapped = PyRef::steal(PyObject_CallFunctionObjArgs(base, message.get(), nullptr));
  if (!wrapped) return PyFail::pending();
  // SetCause steals the reference it is given.
  PyException_SetCause(wrapped.get(), value_ref.release());
  PyErr_SetObject(base, wrapped.get());
  return PyFail::pending();
}

// The pending exception, when it is a TypeError (with `type_too`) or an
// OverflowError (with `overflow_too`), re-raised as "{what}: {message}".
PyFail wrap_pending(std::string_view what, bool type_too, bool overflow_too) {
  // The wrapper is of the base class: a subclass raised by user code (an
  // __index__, say) may not be constructible from one message.
  if (type_too && PyErr_ExceptionMatches(PyExc_TypeError)) return rewrap_pending(what, PyExc_TypeError);
  if (overflow_too && PyErr_ExceptionMatches(PyExc_OverflowError)) {
    return rewrap_pending(what, PyExc_OverflowError);
  }
  return PyFail::pending();
}

}  // namespace

PyFail wrap_argument_type_error(const char* name) {
  return wrap_pending(fmt::format("argument '{}'", name), true, false);
}
PyFail wrap_argument_error(const char* name) {
  return wrap_pending(fmt::format("argument '{}'", name), true, true);
}

PyFail name_argument_error(PyFail failure, const char* name) {
  return name_conversion_error(std::move(failure), fmt::format("argument '{}'", name), true);
}

PyFail name_field_error(PyFail failure, std::string_view key) {
  return name_conversion_error(std::move(failure), fmt::format("field '{}'", key));
}

PyFail name_conversion_error(PyFail failure, std::string_view what, bool type_too) {
  if (!failure.is_pending()) {
    const bool named = failure.kind() == ExcKind::OverflowError ||
                       (type_too && failure.kind() == ExcKind::TypeError);
    if (!named) return failure;
    failure.raise();
  }
  return wrap_pending(what, type_too, true);
}

PyFail name_place_error(PyFail failure, std::string_view where) {
  if (!failure.is_pending()) {
    const ExcKind kind = failure.kind();
    if (kind != ExcKind::TypeError && kind != ExcKind::ValueError && kind != ExcKind::OverflowError) {
      return failure;
    }
    failure.raise();
  }
  // Only the exact classes: a subclass (a UnicodeEncodeError, one that user
  // code raised) keeps its class and its message.
  PyObject* type = PyErr_Occurred();
  for (PyObject* base : {PyExc_TypeError, PyExc_ValueError, PyExc_OverflowError}) {
    if (type == base) return rewrap_pending(where, base);
  }
  return PyFail::pending();
}

PyFail name_item_error(PyFail failure, std::string_view list_name, size_t index) {
  return name_place_error(std::move(failure), fmt::format("{}[{}]", list_name, index));
}

PyResult<std::string> type_name_of(PyObject* value) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value)),
                                                   "__name__"));
  if (!name) return fail_pending();
  if (!PyUnicode_Check(name.get())) {
    return type_error("type __name__ must be a str");
  }
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(name.get(), &size);
  if (data == nullptr) return fail_pending();
  return std::string(data, static_cast<size_t>(size));
}

PyFail wrong_type(PyObject* value, const char* what) {
  auto name = type_name_of(value);
  if (!name) return name.error();
  return PyFail::make(ExcKind::TypeError, fmt::format("'{}' object cannot be converted to '{}'", *name, what));
}

}  // namespace velstrand::py
