// Snapshots, the nesting refusal and the literal number rule.
#include "requests/graph_parse_support.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

#include "convert/arg_errors.h"
#include "convert/dict_readers.h"
#include "convert/py_values.h"
#include "requests/request_conventions.h"

namespace velstrand::py {

namespace {

// Clears a failed attempt's TypeError or OverflowError (it only means "not
// this kind"); false, with the error kept, for any other exception.
bool clear_attempt_failure() {
  // Call only with an exception set; PyErr_ExceptionMatches needs one to compare with.
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

// Exact built-in containers and texts have no __index__ or __float__.
bool plainly_not_a_number(PyObject* v) {
  // Only exact types qualify, since a subclass of str or list may define __index__ or __float__
  // and must go through the attempts.
  return PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyDict_CheckExact(v) || PyList_CheckExact(v) ||
         PyTuple_CheckExact(v);
}

}  // namespace

// Joins with one space: "q" and "left" give "q left".
std::string sub_path(std::string_view context, std::string_view part) {
  std::string out;
  out.reserve(context.size() + 1 + part.size());
  out.append(context);
  out.push_back(' ');
  out.append(part);
  return out;
}

std::string item_path(std::string_view context, size_t index) {
  // The largest 64-bit index has 20 digits, so the buffer suffices and the error code of to_chars
  // is not read.
  char digits[24];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), index).ptr;
  std::string out;
  // The 2 is for the brackets: "q" with index 3 gives "q[3]".
  out.reserve(context.size() + 2 + static_cast<size_t>(end - digits));
  out.append(context);
  out.push_back('[');
  out.append(digits, end);
  out.push_back(']');
  return out;
}

namespace {

// The items of a list's own storage (not a subclass's __iter__), each held.
// Nothing between reading the length and the last item runs Python code, so
// the items are those of one moment.
std::vector<PyRef> list_items(PyObject* list) {
  const Py_ssize_t n = PyList_Size(list);
  std::vector<PyRef> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyRef::borrow(PyList_GetItem(list, i)));
  return out;
}

}  // namespace

PyResult<std::vector<PyRef>> sequence_snapshot(PyObject* value) {
  if (PyList_Check(value)) return list_items(value);
  // A tuple or other iterable is first copied into a new list. This may run the object's own
  // iterator and fail, which is why it is done before any item is taken.
  PyRef held = PyRef::steal(PySequence_List(value));
  if (!held) return fail_pending();
  return list_items(held.get());
}

PyResult<std::vector<PyRef>> list_snapshot(PyObject* value) {
  // Narrower than sequence_snapshot: a tuple is refused here but accepted there.
  PY_TRY(require_list(value));
  return sequence_snapshot(value);
}

PyResult<std::vector<std::pair<PyRef, PyRef>>> dict_snapshot(PyObject* dict) {
  // PyDict_Items builds a new list of pairs in the dict's order, so later changes to the dict do
  // not reach the caller's loop.
  PyRef items = PyRef::steal(PyDict_Items(dict));
  if (!items) return fail_pending();
  Py_ssize_t n = PyList_Size(items.get());
  std::vector<std::pair<PyRef, PyRef>> out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* pair = PyList_GetItem(items.get(), i);
    out.emplace_back(PyRef::borrow(PyTuple_GetItem(pair, 0)), PyRef::borrow(PyTuple_GetItem(pair, 1)));
  }
  return out;
}

PyResult<void> check_nesting(size_t level, std::string_view context) {
  // The limit itself is still accepted; only a level above it is refused.
  if (level > query::kMaxRequestNesting) {
    return value_error(fmt::format("{} nests deeper than {} levels", context, query::kMaxRequestNesting));
  }
  return {};
}

// Reads the entries once so that each option need not be looked up through Python. If any entry
// does not qualify, walked_ stays false and value() falls back to lookups for all options.
OptionDict::OptionDict(PyObject* dict) : dict_(dict) {
  // Every limits dict names fewer options than this; a larger one is left
  // to the lookups rather than searched entry by entry for each option.
  constexpr Py_ssize_t kMostWalked = 32;
  const Py_ssize_t n = PyDict_Size(dict);
  if (n > kMostWalked) return;
  entries_.reserve(static_cast<size_t>(n));
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* v = nullptr;
  while (PyDict_Next(dict, &pos, &key, &v)) {
    std::string_view text;
    // Reading None, a bool or an exact int runs no Python code, so reading one option cannot
    // change another and the stored entries keep matching the dict.
    const bool inert = v == Py_None || PyBool_Check(v) || PyLong_CheckExact(v);
    if (!inert || !PyUnicode_CheckExact(key) || !utf8_of(key, text)) {
      // Entries already stored are dropped too, so no half-filled list remains beside the lookups.
      entries_.clear();
      return;
    }
    // The key is held along with its text because the view points into storage that belongs to the
    // key.
    entries_.push_back(Entry{PyRef::borrow(key), PyRef::borrow(v), text});
  }
  walked_ = true;
}

PyResult<PyRef> OptionDict::value(const char* key) const {
  if (!walked_) return dict_opt_object(dict_, key);
  const std::string_view text(key);
  for (const Entry& e : entries_) {
    // None gives an empty reference just like a missing key, the same answer as the lookup path.
    if (e.text == text) return e.value.get() == Py_None ? PyRef() : PyRef::borrow(e.value.get());
  }
  return PyRef();
}

PyResult<void> OptionDict::read_u64(const char* key, uint64_t& field) const {
  PyRef v = PY_TRY(value(key));
  // The field is left untouched when the option is missing or None, so the default set by the
  // caller stands; a failed conversion also returns before the assignment.
  if (!v) return {};
  PY_TRY(reject_bool_as_integer(v.get(), key));
  field = PY_TRY(named_value(key, [&] { return u64_value(v.get()); }));
  return {};
}

PyResult<void> OptionDict::read_bool(const char* key, bool& field) const {
  PyRef v = PY_TRY(value(key));
  if (v) field = PY_TRY(bool_like_value(v.get()));
  return {};
}

PyResult<void> OptionDict::read_u8(const char* key, uint8_t& field) const {
  PyRef v = PY_TRY(value(key));
  if (v) field = PY_TRY(extract_u8_not_bool(v.get(), key));
  return {};
}

PyResult<std::optional<::velstrand::EdgeDirection>> dict_opt_direction(PyObject* dict) {
  using Out = std::optional<::velstrand::EdgeDirection>;
  PyRef v = PY_TRY(dict_opt_object(dict, "direction"));
  if (!v) return Out();
  std::string text = PY_TRY(str_value(v.get()));
  return Out(static_cast<::velstrand::EdgeDirection>(PY_TRY(parse_direction(text))));
}

PyResult<uint8_t> dict_req_hops(PyObject* dict, const char* key, std::string_view context) {
  PyRef v = PY_TRY(dict_opt_object(dict, key));
  if (!v) {
    // Every key other than "min_hops" gets the max_hops message, so the function suits only those
    // two keys.
    return fail(std::string_view(key) == "min_hops" ? err_requires_min_hops(context) : err_requires_max_hops(context));
  }
  return extract_u8_not_bool(v.get(), fmt::format("{} {}", context, key));
}

// Sorts a value into negative integer, non-negative integer, float or no number, and a non-number
// is not an error: the kind stays None and the caller tries other types. Bools must be taken out
// beforehand, as True would give UInt 1.
PyResult<LiteralNumber> literal_number(PyObject* v) {
  LiteralNumber out;
  if (plainly_not_a_number(v)) return out;
  long long i = PyLong_AsLongLong(v);
  // -1 is both a real value and the error mark, so only a set exception tells them apart.
  if (!(i == -1 && PyErr_Occurred())) {
    if (i < 0) {
      out.kind = LiteralNumber::Kind::Int;
      out.i = i;
    } else {
      out.kind = LiteralNumber::Kind::UInt;
      out.u = static_cast<uint64_t>(i);
    }
    return out;
  }
  // Has to be read before the exception is cleared; it separates an integer too big for long long
  // from a value that is no integer.
  const bool too_large = PyErr_ExceptionMatches(PyExc_OverflowError);
  if (!clear_attempt_failure()) return fail_pending();
  if (too_large) {
    PyRef index = PyRef::steal(PyNumber_Index(v));
    if (!index) {
      if (!clear_attempt_failure()) return fail_pending();
    } else {
      // Covers 2**63 to 2**64 - 1. A larger integer, or one below -2**63, fails here as well and
      // goes on to the float attempt, so 2**64 becomes 18446744073709551616.0.
      unsigned long long u = PyLong_AsUnsignedLongLong(index.get());
      if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
        out.kind = LiteralNumber::Kind::UInt;
        out.u = u;
        return out;
      }
      if (!clear_attempt_failure()) return fail_pending();
    }
  }
  double d = PyFloat_AsDouble(v);
  if (!(d == -1.0 && PyErr_Occurred())) {
    out.kind = LiteralNumber::Kind::Float;
    out.f = d;
    return out;
  }
  // An integer too large even for a double, such as 10**400, overflows here and is returned with
  // kind None, like a value that is not a number.
  if (!clear_attempt_failure()) return fail_pending();
  return out;
}

}  // namespace velstrand::py
