// Conversions of one Python value into a native scalar or text, with the
// binding's standard failures.
#include "convert/py_values.h"

#include <fmt/format.h>

#include <cfloat>
#include <cmath>
#include <limits>

#include "convert/float_buffer.h"
#include "py_ref.h"

namespace velstrand::py {

// Reads Python objects into native text, numbers and vectors, returning either the value or a
// failure. Many of the C API converters used here signal an error with -1, which is also a legal
// result, so the code asks PyErr_Occurred before treating it as one. fail_pending passes on the
// interpreter's own exception, while the other failures replace it with the binding's wording. The
// vector readers size the sequence first and then send items through the scalar readers, and the
// extract functions add a bool check and the argument's name.
bool utf8_of(PyObject* s, std::string_view& text) {
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(s, &size);
  if (data == nullptr) {
    PyErr_Clear();
    return false;
  }
  // The view points into the UTF-8 form kept by the str object, so it must not outlive `s`. On
  // failure `text` is left as it was.
  text = std::string_view(data, static_cast<size_t>(size));
  return true;
}

PyFail integer_range_error() {
  return PyFail::make(ExcKind::OverflowError, "out of range integral type conversion attempted");
}

PyResult<std::string_view> str_view_value(PyObject* v) {
  if (!PyUnicode_Check(v)) return fail(wrong_type(v, "str"));
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(v, &size);
  if (data == nullptr) return fail_pending();
  return std::string_view(data, static_cast<size_t>(size));
}

PyResult<std::string> str_value(PyObject* v) {
  return std::string(PY_TRY(str_view_value(v)));
}

PyResult<bool> bool_value(PyObject* v) {
  if (!PyBool_Check(v)) return fail(wrong_type(v, "bool"));
  // True and False are single objects, so comparing identity is enough.
  return v == Py_True;
}

PyResult<uint64_t> u64_value(PyObject* v) {
  if (PyLong_CheckExact(v)) {
    // An exact int is its own index.
    unsigned long long r = PyLong_AsUnsignedLongLong(v);
    // The error value equals 2^64-1, so 18446744073709551615 gets here with no exception pending
    // and is returned as a number.
    if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_pending();
    return static_cast<uint64_t>(r);
  }
  // PyLong_AsUnsignedLongLong does not call __index__ itself, so other types are turned into an
  // int first. A float fails here with TypeError.
  PyRef index = PyRef::steal(PyNumber_Index(v));
  if (!index) return fail_pending();
  unsigned long long r = PyLong_AsUnsignedLongLong(index.get());
  if (r == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail_pending();
  return static_cast<uint64_t>(r);
}

PyResult<int64_t> i64_value(PyObject* v) {
  long long r = PyLong_AsLongLong(v);
  if (r == -1 && PyErr_Occurred()) return fail_pending();
  return static_cast<int64_t>(r);
}

PyResult<uint32_t> u32_value(PyObject* v) {
  PyRef index = PyRef::steal(PyNumber_Index(v));
  if (!index) return fail_pending();
  int overflow = 0;
  long long r = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  // An int beyond 64 bits also gives -1, but with `overflow` set and no exception pending, so it
  // must fall through to the range test below.
  if (r == -1 && overflow == 0 && PyErr_Occurred()) return fail_pending();
  // 4294967295 passes. 4294967296, -1 and 2**70 all get the same range error, the last through
  // `overflow`.
  if (overflow != 0 || r < 0 || r > std::numeric_limits<uint32_t>::max()) {
    return fail(integer_range_error());
  }
  return static_cast<uint32_t>(r);
}

PyResult<double> f64_value(PyObject* v) {
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) return fail_pending();
  return d;
}

float round_to_f32(double d) {
  // 2^128 - 2^103: the midpoint between the largest finite float and 2^128;
  // it and everything above round to infinity.
  constexpr double kOverflow = 3.4028235677973366e38;
  // The comparison comes before the cast because converting a double far outside the float range
  // is undefined. 1e39 gives infinity and -1e39 negative infinity. NaN fails the comparison and
  // stays NaN through the cast.
  if (std::fabs(d) >= kOverflow) return std::copysign(std::numeric_limits<float>::infinity(), d);
  return static_cast<float>(d);
}

// Stricter than round_to_f32: 3.4028235e38 lies just above FLT_MAX, so it is refused here although
// it would round down to FLT_MAX.
bool is_finite_f32(double d) { return std::isfinite(d) && std::fabs(d) <= double(FLT_MAX); }

PyResult<float> f32_value(PyObject* v) { return round_to_f32(PY_TRY(f64_value(v))); }

PyResult<void> require_dict(PyObject* v) {
  if (!PyDict_Check(v)) return fail(wrong_type(v, "dict"));
  return {};
}

PyResult<void> require_list(PyObject* v) {
  if (!PyList_Check(v)) return fail(wrong_type(v, "list"));
  return {};
}

PyResult<void> require_tuple(PyObject* v) {
  if (!PyTuple_Check(v)) return fail(wrong_type(v, "tuple"));
  return {};
}

namespace {

PyFail not_one_dimensional() {
  return PyFail::make(ExcKind::TypeError, "a vector must be one-dimensional, not a sequence of sequences");
}

// An item of a vector that is itself a sequence of items: a list, a tuple,
// or an exporter of a buffer of one or more dimensions.
bool is_row(PyObject* item) {
  // A buffer of zero dimensions is not a row, so an item exporting one is still read as a number.
  return PyList_Check(item) || PyTuple_Check(item) || buffer_dimensions(item) >= 1;
}

PyResult<Py_ssize_t> sequence_size(PyObject* v) {
  // A str passes PySequence_Check, so it has to be excluded separately.
  if (PyUnicode_Check(v) || !PySequence_Check(v)) return fail(wrong_type(v, "Sequence"));
  Py_ssize_t n = PySequence_Size(v);
  if (n < 0) return fail_pending();
  return n;
}

}  // namespace

PyResult<std::vector<float>> f32_list_value(PyObject* v) {
  Py_ssize_t n = PY_TRY(sequence_size(v));
  std::vector<float> out;
  int dimensions = 1;
  // The whole-buffer read comes first; the loop below serves sequences it did not take.
  if (f32_buffer_value(v, out, &dimensions)) return out;
  // Item by item, the rows of a matrix would be refused as numbers, in the
  // words of the rows' own type (or, where that type converts a row of one
  // item, taken).
  if (dimensions > 1) return fail(not_one_dimensional());
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // `n` was read once, before the loop. If converting an item runs code that shortens the
    // sequence, this call fails and its exception is passed on.
    PyRef item = PyRef::steal(PySequence_GetItem(v, i));
    if (!item) return fail_pending();
    // The exact float and int tests come first so that ordinary items skip the buffer query in
    // is_row.
    if (!PyFloat_CheckExact(item.get()) && !PyLong_CheckExact(item.get()) && is_row(item.get())) {
      return fail(not_one_dimensional());
    }
    out.push_back(PY_TRY(f32_value(item.get())));
  }
  return out;
}

PyResult<std::vector<std::pair<uint32_t, float>>> sparse_pairs_value(PyObject* v) {
  Py_ssize_t n = PY_TRY(sequence_size(v));
  std::vector<std::pair<uint32_t, float>> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(v, i));
    if (!item) return fail_pending();
    PY_TRY(require_tuple(item.get()));
    Py_ssize_t len = PyTuple_Size(item.get());
    if (len != 2) {
      return value_error(fmt::format("expected tuple of length 2, but got tuple of length {}", len));
    }
    // A borrowed reference, kept alive by `item`. The length test above guarantees that both
    // positions exist.
    PyObject* index_obj = PyTuple_GetItem(item.get(), 0);
    long long index = PyLong_AsLongLong(index_obj);
    if (index == -1 && PyErr_Occurred()) {
      // An index beyond 64 bits is reworded so that 2**70 and 2**32 fail alike. Other exceptions,
      // such as the TypeError for a str index, pass through unchanged.
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) return fail_pending();
      PyErr_Clear();
      return fail(integer_range_error());
    }
    if (index < 0 || index > std::numeric_limits<uint32_t>::max()) {
      return fail(integer_range_error());
    }
    float weight = PY_TRY(f32_value(PyTuple_GetItem(item.get(), 1)));
    out.emplace_back(static_cast<uint32_t>(index), weight);
  }
  return out;
}

PyResult<void> reject_bool_as_integer(PyObject* v, std::string_view name) {
  // bool is a subclass of int, so without this test True would be read as 1.
  if (PyBool_Check(v)) return type_error(fmt::format("{} must be an integer, not bool", name));
  return {};
}

PyResult<int64_t> extract_i64_not_bool(PyObject* v, std::string_view name) {
  PY_TRY(reject_bool_as_integer(v, name));
  return named_value(name, [&] { return i64_value(v); });
}

PyResult<uint8_t> extract_u8_not_bool(PyObject* v, std::string_view name) {
  PY_TRY(reject_bool_as_integer(v, name));
  return named_value(name, [&]() -> PyResult<uint8_t> {
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (r == -1 && overflow == 0 && PyErr_Occurred()) return fail_pending();
    // 255 passes; 256 and -1 are refused. named_value then adds the argument's name to the error.
    if (overflow != 0 || r < 0 || r > 255) return fail(integer_range_error());
    return static_cast<uint8_t>(r);
  });
}

PyResult<float> check_finite_f32(double d, std::string_view name) {
  // The range test precedes the cast, so NaN, infinities and 1e39 are refused instead of being
  // stored as non-finite floats.
  if (!is_finite_f32(d)) return value_error(fmt::format("{} must be a finite f32 number", name));
  return static_cast<float>(d);
}

PyResult<float> extract_finite_f32(PyObject* v, std::string_view name) {
  PY_TRY(reject_bool_as_integer(v, name));
  double d = PyFloat_AsDouble(v);
  if (d == -1.0 && PyErr_Occurred()) {
    // Whatever the float conversion raised is dropped and replaced by one ValueError, even the
    // OverflowError for an int such as 10**400.
    PyErr_Clear();
    return value_error(fmt::format("{} must be a number", name));
  }
  return check_finite_f32(d, name);
}

}  // namespace velstrand::py
