// Requests parsed once and kept beside a copy of the dictionary they came
// from.
#include "requests/request_memo.h"

#include <cstring>

namespace velstrand::py {

namespace {

// A copy keeps at most this many values and nesting levels; a larger
// request is parsed each time.
constexpr size_t kMaxItems = 256;
// Depth is 0 for the request itself and one more for each key, value or element inside a
// container. Values at depth 16 are still kept, and one at depth 17 makes the request too deep.
constexpr size_t kMaxDepth = 16;

// `held` has a UTF-8 form (RequestCopy::take made sure of it).
bool same_str(PyObject* held, PyObject* v) {
  // A str is immutable, so the same object means the same text and the byte comparison can be
  // skipped.
  if (held == v) return true;
  if (!PyUnicode_CheckExact(v)) return false;
  Py_ssize_t a = 0, b = 0;
  const char* x = PyUnicode_AsUTF8AndSize(held, &a);
  const char* y = PyUnicode_AsUTF8AndSize(v, &b);
  // A str with a lone surrogate has no UTF-8 form. It cannot equal the held one, and the pending
  // error must be cleared because a mismatch is not a failure.
  if (y == nullptr) {
    PyErr_Clear();
    return false;
  }
  return a == b && std::memcmp(x, y, static_cast<size_t>(a)) == 0;
}

bool int_bits(PyObject* v, uint64_t& out) {
  int overflow = 0;
  const long long x = PyLong_AsLongLongAndOverflow(v, &overflow);
  // -1 is both a valid result and the error mark, so only a pending error tells them apart. An int
  // outside the signed 64-bit range, such as 2**63, is reported as false.
  if (overflow != 0 || (x == -1 && PyErr_Occurred())) {
    PyErr_Clear();
    return false;
  }
  out = static_cast<uint64_t>(x);
  return true;
}

uint64_t float_bits(PyObject* v) {
  const double d = PyFloat_AsDouble(v);
  uint64_t bits = 0;
  // Comparing bits is stricter than ==: 0.0 and -0.0 differ, while a NaN matches one with the same
  // bits.
  std::memcpy(&bits, &d, sizeof bits);
  return bits;
}

}  // namespace

bool RequestCopy::take(PyObject* request) {
  items_.clear();
  if (!PyDict_CheckExact(request)) return false;
  if (take_value(request, 0)) return true;
  // A failed walk may have left part of the request behind. Emptying the items makes matches()
  // return false.
  items_.clear();
  return false;
}

// Flattens the request depth first, each container ahead of its contents. {"limit": 5} becomes
// three items: a Dict of size 1, the Str "limit" and the Int 5. match_value reads them back in
// this same order, so the two must change together.
bool RequestCopy::take_value(PyObject* v, size_t depth) {
  if (items_.size() >= kMaxItems || depth > kMaxDepth) return false;
  Item item;
  if (PyDict_CheckExact(v)) {
    item.kind = Kind::Dict;
    item.value = static_cast<uint64_t>(PyDict_Size(v));
    items_.push_back(std::move(item));
    Py_ssize_t pos = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(v, &pos, &key, &value)) {
      // Only exact built-in types are taken, so the walk runs no Python code that could alter the
      // dict during PyDict_Next.
      if (!PyUnicode_CheckExact(key) || !take_value(key, depth + 1) || !take_value(value, depth + 1)) return false;
    }
    return true;
  }
  if (PyList_CheckExact(v)) {
    item.kind = Kind::List;
    const Py_ssize_t n = PyList_Size(v);
    item.value = static_cast<uint64_t>(n);
    items_.push_back(std::move(item));
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (!take_value(PyList_GetItem(v, i), depth + 1)) return false;
    }
    return true;
  }
  if (PyUnicode_CheckExact(v)) {
    // A str without a UTF-8 form is left to the parse, which reports it.
    Py_ssize_t n = 0;
    if (PyUnicode_AsUTF8AndSize(v, &n) == nullptr) {
      PyErr_Clear();
      return false;
    }
    item.kind = Kind::Str;
    // Takes a reference, so the str outlives the caller's request and same_str can compare by
    // identity.
    item.str = PyRef::borrow(v);
  } else if (PyLong_CheckExact(v)) {
    item.kind = Kind::Int;
    if (!int_bits(v, item.value)) return false;
  } else if (PyFloat_CheckExact(v)) {
    item.kind = Kind::Float;
    item.value = float_bits(v);
  } else if (v == Py_True || v == Py_False || v == Py_None) {
    item.kind = v == Py_True ? Kind::True : v == Py_False ? Kind::False : Kind::None;
  } else {
    return false;
  }
  items_.push_back(std::move(item));
  return true;
}

bool RequestCopy::matches(PyObject* request) const {
  if (items_.empty() || !PyDict_CheckExact(request)) return false;
  size_t at = 0;
  // Every item must be used up as well. Dict entries are compared in insertion order, so equal
  // dicts built in another order do not match.
  return match_value(request, at) && at == items_.size();
}

bool RequestCopy::match_value(PyObject* v, size_t& at) const {
  if (at >= items_.size()) return false;
  // `at` is shared by the whole recursion and moves on by one for each value. After a mismatch its
  // position means nothing, as the false result goes straight up.
  const Item& item = items_[at++];
  switch (item.kind) {
    case Kind::Dict: {
      // Equal sizes are required first, so the loop below consumes exactly the items stored for
      // this dict.
      if (!PyDict_CheckExact(v) || static_cast<uint64_t>(PyDict_Size(v)) != item.value) return false;
      Py_ssize_t pos = 0;
      PyObject* key = nullptr;
      PyObject* value = nullptr;
      while (PyDict_Next(v, &pos, &key, &value)) {
        if (!match_value(key, at) || !match_value(value, at)) return false;
      }
      return true;
    }
    case Kind::List: {
      if (!PyList_CheckExact(v) || static_cast<uint64_t>(PyList_Size(v)) != item.value) return false;
      for (Py_ssize_t i = 0; i < static_cast<Py_ssize_t>(item.value); ++i) {
        if (!match_value(PyList_GetItem(v, i), at)) return false;
      }
      return true;
    }
    case Kind::Str: return same_str(item.str.get(), v);
    case Kind::Int: {
      uint64_t bits = 0;
      // The exact type test keeps 1, True and 1.0 apart. Python calls them equal, but the parsers
      // do not treat them alike.
      return PyLong_CheckExact(v) && int_bits(v, bits) && bits == item.value;
    }
    case Kind::Float: return PyFloat_CheckExact(v) && float_bits(v) == item.value;
    case Kind::True: return v == Py_True;
    case Kind::False: return v == Py_False;
    case Kind::None: return v == Py_None;
  }
  return false;
}

}  // namespace velstrand::py
