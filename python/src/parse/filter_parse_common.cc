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
constexpr std::array<std::string_view, 7> kUppercaseFields = {"AND", "OR", "NOT", "Eq", "In", "Exists", "Missing"};
}  // namespace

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

PyFail no_range_bound(std::string_view context) {
  return PyFail::make(ExcKind::ValueError,
                      fmt::format("{} range predicate requires at least one of gt, gte, lt, or lte", context));
}

PyResult<std::optional<int64_t>> range_i64(PyObject* dict, const char* key, std::string_view context) {
  PyRef v = PY_TRY(dict_get_item(dict, key));
  if (!v) return std::optional<int64_t>();
  return std::optional<int64_t>(PY_TRY(extract_i64_not_bool(v.get(), fmt::format("{} {}", context, key))));
}

}  // namespace velstrand::py
