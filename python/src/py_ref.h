// PyRef: one owned reference to a Python object. Every Python object the
// binding creates or borrows for longer than one call is held in one, so that
// error paths release what they built without bookkeeping.
#pragma once

#include <Python.h>

#include <utility>

namespace velstrand::py {

class PyRef {
 public:
  PyRef() = default;
  // Takes over a new reference (may be null).
  static PyRef steal(PyObject* obj) { return PyRef(obj); }
  // Adds a reference to a borrowed object (may be null).
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      PyObject* old = std::exchange(obj_, std::exchange(other.obj_, nullptr));
      Py_XDECREF(old);
    }
    return *this;
  }
  ~PyRef() { Py_XDECREF(obj_); }

  PyObject* get() const { return obj_; }
  // Gives up ownership; the caller owns the returned reference.
  PyObject* release() { return std::exchange(obj_, nullptr); }
  void reset() {
    PyObject* old = std::exchange(obj_, nullptr);
    Py_XDECREF(old);
  }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

// A new reference to None, True or False.
inline PyRef py_none() { return PyRef::borrow(Py_None); }
inline PyRef py_bool(bool b) { return PyRef::borrow(b ? Py_True : Py_False); }

}  // namespace velstrand::py
