// What the node and edge filter readers share.
#include "parse/filter_parse_common.h"

#include <fmt/format.h>

#include <array>
#include <string>

#include "convert/dict_readers.h"
#include "convert/prop_from_py.h"
#include "convert/py_values.h"
#include "parse/request_conventions.h"
#include "py_ref.h"

namespace velstrand::py {

namespace {
// Reads property leaves and supplies the checks, bound readers and error text that the range
// parsers share. parse_property_leaf takes the property name, counts the operator families, and
// for the one chosen refuses stray keys before it converts the operand. Ranges call
// check_range_conflicts first, so the readers that follow meet at most one bound per side, and
// finish with no_range_bound when neither side was given.
constexpr std::array<std::string_view, 7> kUppercaseFields = {"AND", "OR", "NOT", "Eq", "In", "Exists", "Missing"};
}  // namespace

// Looks at the keys of this one dict; nested filters are checked when they are parsed themselves.
// The match is exact, so "And" passes here and is left to the checks for unknown fields.
PyResult<void> check_filter_field_case(PyObject* dict, std::string_view context) {
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string text = PY_TRY(str_value(key));
    for (std::string_view bad : kUppercaseFields) {
      if (text == bad) {
        return value_error(fmt::format("{} uses unsupported uppercase filter field '{}'", context, text));
      }
    }
  }
  return {};
}

// Strictness travels as a flag with the value: "gt" 5 stays 5 with exclusive set. parse_i64_range
// instead steps an integer to the neighbouring inclusive bound, which property values in general
// do not have.
PyResult<std::optional<ValueBound>> value_bound(PyObject* dict, const char* key, bool exclusive) {
  PyRef v = PY_TRY(dict_get_item(dict, key));
  if (!v) return std::optional<ValueBound>();
  return std::optional<ValueBound>(ValueBound{PY_TRY(py_to_prop_value(v.get())), exclusive});
}

PyResult<void> check_range_conflicts(PyObject* dict, std::string_view context) {
  auto has = PY_TRY(dict_has_any_key(dict, {"gt", "gte", "lt", "lte"}));
  if (has[0] && has[1]) return value_error(fmt::format("{} range predicate cannot specify both gt and gte", context));
  if (has[2] && has[3]) return value_error(fmt::format("{} range predicate cannot specify both lt and lte", context));
  return {};
}

// Gives a bare PyFail, which callers wrap with fail(); value, integer and weight ranges thereby
// share one wording.
PyFail no_range_bound(std::string_view context) {
  return PyFail::make(ExcKind::ValueError,
                      fmt::format("{} range predicate requires at least one of gt, gte, lt, or lte", context));
}

PyResult<std::optional<int64_t>> range_i64(PyObject* dict, const char* key, std::string_view context) {
  PyRef v = PY_TRY(dict_get_item(dict, key));
  if (!v) return std::optional<int64_t>();
  return std::optional<int64_t>(PY_TRY(extract_i64_not_bool(v.get(), fmt::format("{} {}", context, key))));
}

PyResult<query::FilterExpr> parse_property_leaf(PyObject* dict, std::string_view context) {
  query::FilterExpr out;
  PyRef prop = PY_TRY(dict_opt_object(dict, "property"));
  if (!prop) return value_error(fmt::format("{} property is required", context));
  out.key = PY_TRY(str_value(prop.get()));
  if (out.key.empty()) return value_error(fmt::format("{} property must be non-empty", context));
  auto has = PY_TRY(dict_has_any_key(dict, {"eq", "in", "exists", "missing"}));
  auto range = PY_TRY(dict_has_any_key(dict, {"gt", "gte", "lt", "lte"}));
  // The four range keys count as one family, so {"property": "age", "gte": 18, "lt": 65} counts 1.
  // Adding "eq" makes 2, and a lone "property" counts 0; both are refused.
  bool has_range = range[0] || range[1] || range[2] || range[3];
  int families = has[0] + has[1] + has[2] + has[3] + has_range;
  if (families != 1) {
    return value_error(fmt::format("{} property filter must specify exactly one operator family", context));
  }
  if (has[0]) {
    PY_TRY(reject_unknown_fields(dict, context, {"property", "eq"}));
    PyRef v = PY_TRY(dict_get_item(dict, "eq"));
    out.kind = query::FilterKind::PropertyEquals;
    out.value = PY_TRY(py_to_prop_value(v.get()));
  } else if (has[1]) {
    PY_TRY(reject_unknown_fields(dict, context, {"property", "in"}));
    PyRef v = PY_TRY(dict_get_item(dict, "in"));
    PY_TRY(require_list(v.get()));
    // An empty list is an error rather than a filter that matches nothing.
    if (PyList_Size(v.get()) == 0) return value_error(fmt::format("{} in must contain at least one value", context));
    out.kind = query::FilterKind::PropertyIn;
    // The size is read again each step: an element's conversion may run
    // Python code that changes the list.
    for (Py_ssize_t i = 0; i < PyList_Size(v.get()); ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(v.get(), i));
      if (!item) return fail_pending();
      // Values keep the order of the list, and duplicates are kept too.
      out.values.push_back(PY_TRY(py_to_prop_value(item.get())));
    }
  } else if (has_range) {
    PY_TRY(reject_unknown_fields(dict, context, {"property", "gt", "gte", "lt", "lte"}));
    out.kind = query::FilterKind::PropertyRange;
    PY_TRY(parse_value_range(dict, context, out));
  } else if (has[2]) {
    PY_TRY(reject_unknown_fields(dict, context, {"property", "exists"}));
    // The flag's operand is only checked; the kind alone carries the meaning, and no value is
    // stored.
    PY_TRY(check_filter_flag(dict, context, "exists"));
    out.kind = query::FilterKind::PropertyExists;
  } else {
    // Exactly one family is present and the other four are ruled out above, so this is the
    // "missing" case.
    PY_TRY(reject_unknown_fields(dict, context, {"property", "missing"}));
    PY_TRY(check_filter_flag(dict, context, "missing"));
    out.kind = query::FilterKind::PropertyMissing;
  }
  return out;
}

}  // namespace velstrand::py
