// What the node and edge filter readers share: the property leaf, the
// refusal of capitalised operator names, the bounds of a value range (gt/gte
// and lt/lte, at least one, never both of a side) and of an inclusive 64-bit
// range.
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

#include "core/value_keys.h"
#include "query/expr/filter_expr.h"
#include "errors.h"

namespace velstrand::py {

// The property leaf of a node or edge filter: "property" and exactly one
// operator family (eq, in, a range, exists, missing), nothing beside them.
PyResult<query::FilterExpr> parse_property_leaf(PyObject* dict, std::string_view context);

// ValueError "{context} uses unsupported uppercase filter field '{key}'"
// for a key "AND", "OR", "NOT", "Eq", "In", "Exists" or "Missing".
PyResult<void> check_filter_field_case(PyObject* dict, std::string_view context);

// The value under `key` as a bound, none when the key is absent.
PyResult<std::optional<ValueBound>> value_bound(PyObject* dict, const char* key, bool exclusive);

// ValueError when both gt and gte, or both lt and lte, are given.
PyResult<void> check_range_conflicts(PyObject* dict, std::string_view context);

// The ValueError of a range without any of gt, gte, lt, lte.
PyFail no_range_bound(std::string_view context);

// The 64-bit integer under `key`, none when absent (a bool is refused).
PyResult<std::optional<int64_t>> range_i64(PyObject* dict, const char* key, std::string_view context);

// `out.lower` / `out.upper` from gt/gte and lt/lte.
template <typename Filter>
PyResult<void> parse_value_range(PyObject* dict, std::string_view context, Filter& out) {
  PY_TRY(check_range_conflicts(dict, context));
  out.lower = PY_TRY(value_bound(dict, "gt", true));
  if (!out.lower) out.lower = PY_TRY(value_bound(dict, "gte", false));
  out.upper = PY_TRY(value_bound(dict, "lt", true));
  if (!out.upper) out.upper = PY_TRY(value_bound(dict, "lte", false));
  if (!out.lower && !out.upper) return fail(no_range_bound(context));
  return {};
}

// Inclusive `out.ms_lower` / `out.ms_upper`; gt of the largest or lt of the
// smallest value matches nothing and gives the empty range.
template <typename Filter>
PyResult<void> parse_i64_range(PyObject* dict, std::string_view context, Filter& out) {
  PY_TRY(check_range_conflicts(dict, context));
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();
  auto gt = PY_TRY(range_i64(dict, "gt", context));
  auto gte = PY_TRY(range_i64(dict, "gte", context));
  auto lt = PY_TRY(range_i64(dict, "lt", context));
  auto lte = PY_TRY(range_i64(dict, "lte", context));
  if (!gt && !gte && !lt && !lte) return fail(no_range_bound(context));
  if ((gt && *gt == kMaxI) || (lt && *lt == kMin)) {
    out.ms_lower = kMaxI;
    out.ms_upper = kMin;
    return {};
  }
  if (gt) out.ms_lower = *gt + 1;
  else if (gte) out.ms_lower = *gte;
  if (lt) out.ms_upper = *lt - 1;
  else if (lte) out.ms_upper = *lte;
  return {};
}

}  // namespace velstrand::py
