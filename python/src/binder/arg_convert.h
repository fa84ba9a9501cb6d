// Conversions of a method's plain-typed arguments. A TypeError of the
// conversion is re-raised as a TypeError naming the argument
// ("argument 'key': expected a str, got 'int'") with the first error as its
// cause, and so is the OverflowError of an integer out of range
// ("argument 'id': int too big to convert"); other errors pass unchanged.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "binder/param_spec.h"
#include "convert/py_values.h"
#include "errors.h"

namespace velstrand::py {

// Runs a value conversion and names the argument in its TypeError or
// OverflowError.
template <typename Conv>
auto named_arg(const char* name, Conv&& conv) -> decltype(conv()) {
  auto r = conv();
  if (!r) {
    return fail(name_argument_error(std::move(r.error()), name));
  }
  return r;
}

inline PyResult<std::string> arg_str(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&] { return str_value(a.get(i)); });
}
// A file-system path: a str used unchanged, refused with ValueError
// "argument '{}': embedded null character" when it holds a NUL, which would
// end the path early at the system call and name another file.
inline PyResult<std::string> arg_path(const BoundArgs& a, size_t i) {
  std::string path = PY_TRY(arg_str(a, i));
  if (path.find('\0') != std::string::npos) {
    return value_error(std::string("argument '") + a.name(i) + "': embedded null character");
  }
  return path;
}
inline PyResult<bool> arg_bool(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&] { return bool_value(a.get(i)); });
}
inline PyResult<uint64_t> arg_u64(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&] { return u64_value(a.get(i)); });
}
inline PyResult<int64_t> arg_i64(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&] { return i64_value(a.get(i)); });
}
inline PyResult<void> arg_dict(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&] { return require_dict(a.get(i)); });
}
inline PyResult<void> arg_list(const BoundArgs& a, size_t i) {
  return named_arg(a.name(i), [&] { return require_list(a.get(i)); });
}

// Optional forms: nothing when the argument is not given or is None.
inline PyResult<std::optional<int64_t>> arg_opt_i64(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<int64_t>();
  return arg_i64(a, i);
}
// A dict argument or nothing (None or not given); the object is borrowed.
inline PyResult<PyObject*> arg_opt_dict(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return static_cast<PyObject*>(nullptr);
  PY_TRY(arg_dict(a, i));
  return a.get(i);
}
inline PyResult<std::optional<std::vector<float>>> arg_opt_f32_list(const BoundArgs& a,
                                                                     size_t i) {
  if (a.given(i) == nullptr) return std::optional<std::vector<float>>();
  return named_arg(a.name(i), [&] { return f32_list_value(a.get(i)); });
}
inline PyResult<std::optional<std::vector<std::pair<uint32_t, float>>>> arg_opt_sparse(
    const BoundArgs& a, size_t i) {
  using Out = std::optional<std::vector<std::pair<uint32_t, float>>>;
  if (a.given(i) == nullptr) return Out();
  return named_arg(a.name(i), [&] { return sparse_pairs_value(a.get(i)); });
}

// A record weight: the float conversion (None refused with the argument's
// TypeError), then the finite 32-bit check shared by every write, ValueError
// "{} must be a finite f32 number". `fallback` when not given.
inline PyResult<float> arg_weight(const BoundArgs& a, size_t i, float fallback = 1.0f) {
  if (a.get(i) == nullptr) return fallback;
  double d = PY_TRY(named_arg(a.name(i), [&] { return f64_value(a.get(i)); }));
  return check_finite_f32(d, a.name(i));
}

}  // namespace velstrand::py
