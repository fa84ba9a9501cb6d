// Errors of the binding. A failed conversion or call carries a PyFail back to
// the method's entry function, which raises it. A PyFail is either pending
// (the interpreter's error indicator already holds the exception) or deferred
// (an exception kind and a message, no Python object), so that it can be
// built while the interpreter lock is released.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "util/engine_error.h"
#include "util/result.h"

namespace velstrand::py {

enum class ExcKind : uint8_t {
  TypeError,
  ValueError,
  IndexError,
  OverflowError,
  RuntimeError,
  SystemError,
  AttributeError,
  NotImplementedError,
  MemoryError,
  VelstrandError,
};

class PyFail {
 public:
  // The interpreter's error indicator holds the exception.
  static PyFail pending() { return PyFail(true, ExcKind::SystemError, {}); }
  static PyFail make(ExcKind kind, std::string message) {
    return PyFail(false, kind, std::move(message));
  }

  bool is_pending() const { return pending_; }
  ExcKind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // Raises the exception into the interpreter; needs the interpreter lock. A
  // pending failure whose indicator turned out empty becomes SystemError.
  void raise() const;

 private:
  PyFail(bool pending, ExcKind kind, std::string message)
      : pending_(pending), kind_(kind), message_(std::move(message)) {}
  bool pending_;
  ExcKind kind_;
  std::string message_;
};

template <typename T = void>
using PyResult = std::expected<T, PyFail>;

inline std::unexpected<PyFail> fail(PyFail f) { return std::unexpected(std::move(f)); }
inline std::unexpected<PyFail> fail_pending() { return std::unexpected(PyFail::pending()); }
inline std::unexpected<PyFail> fail(ExcKind kind, std::string message) {
  return std::unexpected(PyFail::make(kind, std::move(message)));
}
inline std::unexpected<PyFail> type_error(std::string m) { return fail(ExcKind::TypeError, std::move(m)); }
inline std::unexpected<PyFail> value_error(std::string m) { return fail(ExcKind::ValueError, std::move(m)); }
inline std::unexpected<PyFail> overflow_error(std::string m) {
  return fail(ExcKind::OverflowError, std::move(m));
}
inline std::unexpected<PyFail> index_error(std::string m) { return fail(ExcKind::IndexError, std::move(m)); }

// The exception type object of a kind (a borrowed reference). VelstrandError
// is created on first use.
PyObject* exception_type(ExcKind kind);

// The module's exception type, created at most once per process.
PyObject* create_velstrand_error_type();

// The deferred VelstrandError carrying an engine error's display text.
PyFail raise_engine_error(const EngineError& error);
PyFail velstrand_error_from_string(std::string message);
PyFail velstrand_error_from_str(const char* message);
// RuntimeError "Lock poisoned: ..."; the caller releases the lock first.
PyFail lock_poisoned_error();

// "Database is closed", the binding's text for an emptied engine slot.
inline constexpr const char* kDatabaseClosedText = "Database is closed";

// Replaces a pending TypeError by a TypeError naming the argument, with the
// original exception as its cause; other pending exceptions stay as they are.
PyFail wrap_argument_type_error(const char* name);
// As wrap_argument_type_error, for OverflowError as well.
PyFail wrap_argument_error(const char* name);
// As wrap_argument_error for a value that `what` names ("field 'valid_to'",
// "node query limit"): the OverflowError of an integer out of range, or also
// a TypeError with `type_too`, re-raised as the same type with the message
// "{what}: {message}" and the first error as its cause; other failures stay
// as they are. Pending and deferred failures alike; needs the interpreter
// lock.
PyFail name_conversion_error(PyFail failure, std::string_view what, bool type_too = false);
// name_conversion_error for the method argument `name`, TypeErrors too:
// "argument '{name}': {message}".
PyFail name_argument_error(PyFail failure, const char* name);
// name_conversion_error for the dict field `key`: "field '{key}': {message}".
PyFail name_field_error(PyFail failure, std::string_view key);

// The failure of one element of a request (an item of a batch, "edges[1]")
// re-raised as "{where}: {message}" with the first error as its cause,
// when it is a TypeError, ValueError or OverflowError of exactly that
// class; other failures stay as they are. Needs the interpreter lock.
PyFail name_place_error(PyFail failure, std::string_view where);
// name_place_error for item `index` of the list `list_name`: "{list_name}[{index}]".
PyFail name_item_error(PyFail failure, std::string_view list_name, size_t index);

// The standard wrong-type TypeError: "'{type}' object cannot be converted to
// '{what}'" (what: str, bool, dict, list, tuple, Sequence).
PyFail wrong_type(PyObject* value, const char* what);

// The pending exception, taken out of the interpreter's indicator and
// normalized (value may be null only if the interpreter failed to make it).
struct FetchedException {
  PyObject* type = nullptr;  // each owned; released by the destructor
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  FetchedException();
  FetchedException(const FetchedException&) = delete;
  FetchedException& operator=(const FetchedException&) = delete;
  ~FetchedException();
  // Gives up the value; the caller owns the returned reference.
  PyObject* release_value();
};

// The `__name__` of the object's type, or a pending failure.
PyResult<std::string> type_name_of(PyObject* value);

}  // namespace velstrand::py

#define PY_TRY(expr) VS_TRY(expr)
