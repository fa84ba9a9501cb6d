// Options in keyword order, then the parameters: each referenced name is
// looked up, and its value converted with the budgets of one call (bytes of
// strings, bytes values and map keys; items of lists, tuples and dicts;
// nesting depth). Containers are read from strong references (a snapshot of
// a list's items, of a dict's entries), so a value whose __index__ or
// __float__ changes a container cannot free what is being read.
#include "requests/gql_params.h"

#include <fmt/format.h>

#include <cmath>

#include "binder/arg_convert.h"
#include "convert/py_values.h"
#include "gql/syntax/gql_parse.h"
#include "py_ref.h"

namespace velstrand::py {

namespace {

using gql::GqlOptions;

struct Budget {
  uint64_t items = 0;
  uint64_t bytes = 0;
};

PyResult<std::optional<uint64_t>> opt_u64(const BoundArgs& a, size_t i) {
  if (a.given(i) == nullptr) return std::optional<uint64_t>();
  return std::optional<uint64_t>(PY_TRY(arg_u64(a, i)));
}

PyResult<bool> opt_bool(const BoundArgs& a, size_t i) {
  if (a.get(i) == nullptr) return false;
  return arg_bool(a, i);
}

// Charges `amount` to `total` under `limit`: one value over the limit fails
// with `one()`, the running total over it with `all()`.
template <typename One, typename All>
PyResult<void> charge(uint64_t amount, uint64_t limit, uint64_t& total, One one, All all) {
  if (amount > limit) return value_error(one());
  uint64_t sum = 0;
  if (__builtin_add_overflow(total, amount, &sum) || sum > limit) return value_error(all());
  total = sum;
  return {};
}

PyResult<void> check_bytes(const std::string& name, std::string_view label, uint64_t length,
                           const GqlOptions& o, Budget& b) {
  return charge(
      length, o.max_param_bytes, b.bytes,
      [&] {
        return fmt::format("GQL parameter '${}' {} is {} bytes, exceeding max_param_bytes of {}", name, label,
                           length, o.max_param_bytes);
      },
      [&] {
        return fmt::format(
            "Referenced GQL parameters contain more than max_param_bytes={} total string/bytes/map-key bytes",
            o.max_param_bytes);
      });
}

PyResult<void> check_items(const std::string& name, std::string_view label, uint64_t count,
                           const GqlOptions& o, Budget& b) {
  return charge(
      count, o.max_literal_items, b.items,
      [&] {
        return fmt::format("GQL parameter '${}' {} contains {} items, exceeding max_literal_items of {}", name,
                           label, count, o.max_literal_items);
      },
      [&] {
        return fmt::format("Referenced GQL parameters contain more than max_literal_items={} total list/map items",
                           o.max_literal_items);
      });
}

PyResult<void> check_depth(const std::string& name, uint64_t depth, const GqlOptions& o) {
  if (depth > o.max_ast_depth) {
    return value_error(fmt::format("GQL parameter '${}' nested list/map depth exceeds max_ast_depth of {}",
                                   name, o.max_ast_depth));
  }
  return {};
}

// A failed integer or float reading that only means "not this kind" is
// cleared; any other exception (raised by __index__ or __float__) stays.
bool clear_conversion_failure() {
  if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_OverflowError)) {
    PyErr_Clear();
    return true;
  }
  return false;
}

PyResult<PropValue> param_from_py(const std::string& name, PyObject* v, uint64_t depth,
                                  const GqlOptions& o, Budget& b);

PyResult<PropValue> sequence_from_py(const std::string& name, PyObject* seq, uint64_t depth,
                                     const GqlOptions& o, Budget& b) {
  uint64_t child = depth == UINT64_MAX ? depth : depth + 1;
  PY_TRY(check_depth(name, child, o));
  Py_ssize_t n = PyObject_Length(seq);
  if (n < 0) return fail_pending();
  PY_TRY(check_items(name, "list", static_cast<uint64_t>(n), o, b));
  PropArray out;
  out.reserve(static_cast<size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::steal(PySequence_GetItem(seq, i));
    if (!item) return fail_pending();
    out.push_back(PY_TRY(param_from_py(name, item.get(), child, o, b)));
  }
  return PropValue::array(std::move(out));
}

// The number an object reads as through __index__ or __float__, if any:
// nullopt when it reads as neither.
PyResult<std::optional<PropValue>> number_from_py(PyObject* v) {
  long long as_int = PyLong_AsLongLong(v);
  if (!(as_int == -1 && PyErr_Occurred())) {
    return as_int < 0 ? PropValue::int64(as_int) : PropValue::uint64(static_cast<uint64_t>(as_int));
  }
  if (!clear_conversion_failure()) return fail_pending();
  if (PyLong_Check(v)) {
    unsigned long long u = PyLong_AsUnsignedLongLong(v);
    if (!(u == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return PropValue::uint64(u);
    if (!clear_conversion_failure()) return fail_pending();
  }
  double d = PyFloat_AsDouble(v);
  if (!(d == -1.0 && PyErr_Occurred())) {
    if (!std::isfinite(d)) return value_error("GQL numeric params must be finite");
    return PropValue::float64(d);
  }
  if (!clear_conversion_failure()) return fail_pending();
  return std::optional<PropValue>();
}

// The built-in str, bytes, list, tuple and dict types (not subclasses, which
// may define __index__ or __float__) never read as a number: trying would
// only raise and clear two TypeErrors per value.
bool never_a_number(PyObject* v) {
  return PyUnicode_CheckExact(v) || PyBytes_CheckExact(v) || PyList_CheckExact(v) || PyTuple_CheckExact(v) ||
         PyDict_CheckExact(v);
}

PyResult<PropValue> param_from_py(const std::string& name, PyObject* v, uint64_t depth,
                                  const GqlOptions& o, Budget& b) {
  if (v == Py_None) return PropValue::null();
  if (PyBool_Check(v)) return PropValue::boolean(v == Py_True);
  if (!never_a_number(v)) {
    if (std::optional<PropValue> number = PY_TRY(number_from_py(v))) return std::move(*number);
  }
  if (PyBytes_Check(v)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(v, &data, &size) < 0) return fail_pending();
    PY_TRY(check_bytes(name, "bytes", static_cast<uint64_t>(size), o, b));
    return PropValue::bytes(PropBytes(data, data + size));
  }
  if (PyUnicode_Check(v)) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(v, &size);
    if (data == nullptr) return fail_pending();
    PY_TRY(check_bytes(name, "string", static_cast<uint64_t>(size), o, b));
    return PropValue::string(std::string(data, static_cast<size_t>(size)));
  }
  if (PyList_Check(v)) {
    // The snapshot holds its own references to every item.
    PyRef items = PyRef::steal(PyList_GetSlice(v, 0, PY_SSIZE_T_MAX));
    if (!items) return fail_pending();
    return sequence_from_py(name, items.get(), depth, o, b);
  }
  if (PyTuple_Check(v)) return sequence_from_py(name, v, depth, o, b);
  if (PyDict_Check(v)) {
    uint64_t child = depth == UINT64_MAX ? depth : depth + 1;
    PY_TRY(check_depth(name, child, o));
    PyRef entries = PyRef::steal(PyDict_Items(v));
    if (!entries) return fail_pending();
    Py_ssize_t n = PyList_Size(entries.get());
    PY_TRY(check_items(name, "map", static_cast<uint64_t>(n), o, b));
    PropMap out;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyObject* pair = PyList_GetItem(entries.get(), i);  // the snapshot keeps it alive
      PyObject* key = PyTuple_GetItem(pair, 0);
      PyObject* value = PyTuple_GetItem(pair, 1);
      if (!PyUnicode_Check(key)) {
        return type_error(fmt::format("GQL parameter '${}' map keys must be strings", name));
      }
      Py_ssize_t key_size = 0;
      const char* key_data = PyUnicode_AsUTF8AndSize(key, &key_size);
      if (key_data == nullptr) return fail_pending();
      std::string key_text(key_data, static_cast<size_t>(key_size));
      PY_TRY(check_bytes(name, "map key", key_text.size(), o, b));
      PropValue converted = PY_TRY(param_from_py(name, value, child, o, b));
      out.insert_or_assign(std::move(key_text), std::move(converted));
    }
    return PropValue::map(std::move(out));
  }
  // An int reaches here only when it is beyond every float.
  if (PyLong_Check(v)) {
    return overflow_error(fmt::format(
        "GQL parameter '${}': integer out of range: a parameter passes integers from -2**63 to "
        "2**64-1 as they are and larger ones as the nearest 64-bit float, up to about 1.8e308",
        name));
  }
  std::string type_name = PY_TRY(type_name_of(v));
  return type_error(fmt::format("GQL parameter '${}': Unsupported GQL param value type: {}", name, type_name));
}

}  // namespace

PyResult<GqlOptions> parse_gql_options(const BoundArgs& a, size_t first) {
  GqlOptions o;
  size_t i = first;
  if (a.get(i) != nullptr) {
    std::string mode = PY_TRY(arg_str(a, i));
    if (mode == "auto") {
      o.mode = gql::GqlMode::Auto;
    } else if (mode == "read_only") {
      o.mode = gql::GqlMode::ReadOnly;
    } else {
      return fail(velstrand_error_from_string(
          fmt::format("GQL mode must be 'auto' or 'read_only', got '{}'", mode)));
    }
  }
  ++i;
  o.allow_full_scan = PY_TRY(opt_bool(a, i++));
  auto limit = [&](uint64_t& field) -> PyResult<void> {
    if (auto v = PY_TRY(opt_u64(a, i++))) field = *v;
    return {};
  };
  PY_TRY(limit(o.max_rows));
  if (a.given(i) != nullptr) o.cursor = PY_TRY(arg_str(a, i));
  ++i;
  PY_TRY(limit(o.max_cursor_bytes));
  PY_TRY(limit(o.max_mutation_rows));
  PY_TRY(limit(o.max_mutation_ops));
  PY_TRY(limit(o.max_pipeline_rows));
  PY_TRY(limit(o.max_groups));
  PY_TRY(limit(o.max_collect_items));
  PY_TRY(limit(o.max_union_branches));
  PY_TRY(limit(o.max_subquery_invocations));
  PY_TRY(limit(o.max_subquery_depth));
  PY_TRY(limit(o.max_shortest_path_pairs));
  PY_TRY(limit(o.max_intermediate_bindings));
  PY_TRY(limit(o.max_frontier));
  if (auto hops = PY_TRY(opt_u64(a, i++))) {
    if (*hops > 255) return fail(integer_range_error());
    o.max_path_hops = static_cast<uint8_t>(*hops);
  }
  PY_TRY(limit(o.max_paths_per_start));
  PY_TRY(limit(o.max_order_materialization));
  PY_TRY(limit(o.max_skip));
  PY_TRY(limit(o.max_query_bytes));
  PY_TRY(limit(o.max_param_bytes));
  PY_TRY(limit(o.max_ast_depth));
  // Nesting never goes past the parser's ceiling, so a larger depth is
  // lowered to it here, where every later check and the caps echo see the
  // limit that holds.
  o.max_ast_depth = std::min(o.max_ast_depth, gql::kGqlMaxNesting);
  PY_TRY(limit(o.max_literal_items));
  o.include_plan = PY_TRY(opt_bool(a, i++));
  o.profile = PY_TRY(opt_bool(a, i++));
  o.compact_rows = PY_TRY(opt_bool(a, i++));
  o.include_vectors = PY_TRY(opt_bool(a, i++));
  return o;
}

PyResult<gql::GqlParamMap> collect_referenced_gql_params(PyObject* params,
                                                         const std::vector<std::string>& names,
                                                         const GqlOptions& options) {
  gql::GqlParamMap out;
  if (names.empty() || params == nullptr) return out;
  Budget budget;
  for (const std::string& name : names) {
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return fail_pending();
    PyObject* borrowed = PyDict_GetItemWithError(params, key.get());
    if (borrowed == nullptr) {
      if (PyErr_Occurred()) return fail_pending();
      continue;
    }
    PyRef value = PyRef::borrow(borrowed);
    out.emplace(name, PY_TRY(param_from_py(name, value.get(), 0, options, budget)));
  }
  return out;
}

}  // namespace velstrand::py
