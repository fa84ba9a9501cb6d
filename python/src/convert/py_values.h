// Conversions of one Python value into a native scalar or text, with the
// binding's standard failures: the wrong-type TypeError ("expected a str,
// got 'int'"), the interpreter's own TypeError and OverflowError for
// integers, and the integer-range OverflowError for fields narrower than 64
// bits. None is a value like any other here; callers that treat None as
// "not given" test for it first.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace velstrand::py {

// "out of range integral type conversion attempted"
PyFail integer_range_error();

// Runs a conversion of the value `what` names ("field 'valid_to'"), its
// OverflowError for an integer out of range re-raised naming it
// ("field 'valid_to': int too big to convert"); other failures unchanged.
template <typename Conv>
auto named_value(std::string_view what, Conv&& conv) -> decltype(conv()) {
  auto r = conv();
  if (!r) return fail(name_conversion_error(std::move(r.error()), what));
  return r;
}
// named_value for the dict field `key`, named "field '{key}'"; the name is
// written only for a failure.
template <typename Conv>
auto named_field(std::string_view key, Conv&& conv) -> decltype(conv()) {
  auto r = conv();
  if (!r) return fail(name_field_error(std::move(r.error()), key));
  return r;
}

// Runs the conversion of item `index` of the request list `list_name`, its
// failure re-raised naming the item ("edges[1]: ...", name_item_error).
template <typename Conv>
auto named_item(std::string_view list_name, size_t index, Conv&& conv) -> decltype(conv()) {
  auto r = conv();
  if (!r) return fail(name_item_error(std::move(r.error()), list_name, index));
  return r;
}

PyResult<std::string> str_value(PyObject* v);      // str or subclass, as UTF-8
// The same bytes without the copy: the view lives as long as `v`.
PyResult<std::string_view> str_view_value(PyObject* v);
// The UTF-8 of a str without raising: false, with no error pending, for one
// that has none (a lone surrogate); for the fast paths that fall back to the
// general reader and its errors.
bool utf8_of(PyObject* s, std::string_view& text);
PyResult<bool> bool_value(PyObject* v);            // exactly True or False
PyResult<uint64_t> u64_value(PyObject* v);         // int or __index__; bool is 0 or 1
PyResult<int64_t> i64_value(PyObject* v);
PyResult<uint32_t> u32_value(PyObject* v);         // integer-range OverflowError outside
PyResult<double> f64_value(PyObject* v);           // the interpreter's float conversion
// The float conversion rounded to the nearest 32-bit float; magnitudes beyond
// its range become infinite. No finiteness check.
PyResult<float> f32_value(PyObject* v);
// Rounds to the nearest 32-bit float without undefined behaviour.
float round_to_f32(double d);
// True when `d` is finite and at most the largest finite 32-bit float.
bool is_finite_f32(double d);

PyResult<void> require_dict(PyObject* v);          // dict or subclass
PyResult<void> require_list(PyObject* v);          // list or subclass
PyResult<void> require_tuple(PyObject* v);         // tuple or subclass

// A sequence other than str: read through its buffer when it exports
// native float32 or float64 items in one dimension (convert/float_buffer.h),
// else each item by f32_value.
PyResult<std::vector<float>> f32_list_value(PyObject* v);
// A sequence other than str of (int in 0..2^32-1, float) tuples.
PyResult<std::vector<std::pair<uint32_t, float>>> sparse_pairs_value(PyObject* v);

// TypeError "{} must be an integer, not bool" for a bool, else nothing.
PyResult<void> reject_bool_as_integer(PyObject* v, std::string_view name);
PyResult<int64_t> extract_i64_not_bool(PyObject* v, std::string_view name);
PyResult<uint8_t> extract_u8_not_bool(PyObject* v, std::string_view name);
// ValueError "{} must be a number" / "{} must be a finite f32 number".
PyResult<float> extract_finite_f32(PyObject* v, std::string_view name);
// ValueError "{} must be a finite f32 number" unless finite within f32 range.
PyResult<float> check_finite_f32(double d, std::string_view name);

}  // namespace velstrand::py
