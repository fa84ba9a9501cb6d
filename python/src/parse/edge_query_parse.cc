// The edge query dictionary is read key by key in a fixed order (the first
// failing key wins); unknown top-level keys are ignored, the legacy ones
// refused. Filter dictionaries are strict: exactly one selector, no
// capitalised operator names, no keys beside a leaf's own.
#include "parse/edge_query_parse.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "convert/dict_readers.h"
#include "convert/prop_from_py.h"
#include "convert/py_values.h"
#include "parse/filter_parse_common.h"
#include "parse/request_conventions.h"
#include "py_ref.h"

namespace velstrand::py {
namespace {

using query::EdgeFilter;
using query::FilterKind;

// Turns Python dictionaries into an EdgeQuery and its EdgeFilter tree. coerce_edge_query_request
// obtains the dict, parse_edge_query fills the plain fields, and a filter goes through
// parse_edge_filter into the recursive parse_filter. Each filter level counts its selectors first,
// then reads either its children or one leaf; property leaves and integer ranges are read by the
// shared filter helpers, weight ranges here. The context string grows with each level, so an error
// names its place, as in "edge query filter and[0] not". The first error ends the whole parse.
PyResult<std::optional<float>> range_f32(PyObject* dict, const char* key, std::string_view context) {
  PyRef v = PY_TRY(dict_get_item(dict, key));
  if (!v) return std::optional<float>();
  return std::optional<float>(PY_TRY(extract_finite_f32(v.get(), fmt::format("{} {}", context, key))));
}

// The next float above (towards +inf) or below; from either zero the
// smallest subnormal of that side.
float step_f32(float v, bool up) {
  // -0.0 compares equal to 0.0, so both take this branch: "gt" 0 gives a lower bound of about
  // 1.4e-45, "lt" 0 an upper bound of about -1.4e-45.
  if (v == 0.0f) {
    float tiny = std::numeric_limits<float>::denorm_min();
    return up ? tiny : -tiny;
  }
  // From 1.0 upwards this gives about 1.00000012. From the largest finite float it gives infinity,
  // a bound that no finite weight reaches.
  return std::nextafter(v, up ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity());
}

PyResult<void> parse_f32_range(PyObject* dict, std::string_view context, EdgeFilter& out) {
  PY_TRY(check_range_conflicts(dict, context));
  auto gt = PY_TRY(range_f32(dict, "gt", context));
  auto gte = PY_TRY(range_f32(dict, "gte", context));
  auto lt = PY_TRY(range_f32(dict, "lt", context));
  auto lte = PY_TRY(range_f32(dict, "lte", context));
  if (!gt && !gte && !lt && !lte) return fail(no_range_bound(context));
  // Exclusive bounds are turned into inclusive ones: {"gt": 1.0, "lte": 2.5} gives a lower bound
  // just above 1.0 and an upper bound of 2.5. The conflict check has left at most one key per
  // side, so the else branches drop nothing. A side without a key is not written.
  if (gt) out.weight_lower = step_f32(*gt, true);
  else if (gte) out.weight_lower = *gte;
  if (lt) out.weight_upper = step_f32(*lt, false);
  else if (lte) out.weight_upper = *lte;
  return {};
}

PyResult<EdgeFilter> parse_filter(PyObject* value, const EdgeMetadataFieldNames& fields, std::string_view context,
                                  size_t depth) {
  if (!PyDict_Check(value)) return type_error(fmt::format("{} must be a dict", context));
  // The root has depth 1 and each and/or/not adds one, so a tree of exactly kMaxFilterDepth levels
  // still passes.
  if (depth > query::kMaxFilterDepth) {
    return value_error(fmt::format("{} nests deeper than {} levels", context, query::kMaxFilterDepth));
  }
  if (PyDict_Size(value) == 0) return value_error(fmt::format("{} must not be an empty object", context));
  // The code below addresses these flags by position: 0 and, 1 or, 2 not, 3 property, 4 weight.
  auto sel = PY_TRY(dict_has_any_key(value, {"and", "or", "not", "property", "weight"}));
  auto meta = PY_TRY(dict_has_any_key(value, {fields[0], fields[1], fields[2], fields[3]}));
  int count = 0;
  for (bool b : sel) count += b;
  for (bool b : meta) count += b;
  // {"and": [...], "weight": {...}} counts 2 and a dict with only unfamiliar keys counts 0; both
  // end here. From here on exactly one flag is set.
  if (count != 1) {
    return value_error(fmt::format("{} must contain exactly one boolean tag or leaf selector", context));
  }
  // Has to precede the unknown-field checks, so that {"property": "p", "Eq": 1} gets the uppercase
  // message. A lone {"AND": [...]} has already failed the count above.
  PY_TRY(check_filter_field_case(value, context));
  EdgeFilter out;
  if (sel[0] || sel[1]) {
    const char* key = sel[0] ? "and" : "or";
    PY_TRY(reject_unknown_fields(value, context, {key}));
    PyRef list = PY_TRY(dict_get_item(value, key));
    PY_TRY(require_list(list.get()));
    if (PyList_Size(list.get()) == 0) {
      return value_error(fmt::format("{} {} must contain at least one child", context, key));
    }
    out.kind = sel[0] ? FilterKind::And : FilterKind::Or;
    // The size is read on each pass, since parsing a child may shrink or grow the list.
    for (Py_ssize_t i = 0; i < PyList_Size(list.get()); ++i) {
      // Hold the child: a child's own code (a key's __eq__) may change the list.
      PyRef child = PyRef::borrow(PyList_GetItem(list.get(), i));
      if (!child) return fail_pending();
      out.children.push_back(
          PY_TRY(parse_filter(child.get(), fields, fmt::format("{} {}[{}]", context, key, i), depth + 1)));
    }
    return out;
  }
  if (sel[2]) {
    PY_TRY(reject_unknown_fields(value, context, {"not"}));
    PyRef child = PY_TRY(dict_get_item(value, "not"));
    out.kind = FilterKind::Not;
    // "not" takes a single filter dict rather than a list, so the node has exactly one child.
    out.children.push_back(PY_TRY(parse_filter(child.get(), fields, fmt::format("{} not", context), depth + 1)));
    return out;
  }
  if (sel[3]) return parse_property_leaf(value, context);
  if (sel[4]) {
    PY_TRY(reject_unknown_fields(value, context, {"weight"}));
    PyRef range = PY_TRY(dict_get_item(value, "weight"));
    PY_TRY(require_dict(range.get()));
    out.kind = FilterKind::WeightRange;
    PY_TRY(parse_f32_range(range.get(), fmt::format("{} weight", context), out));
    return out;
  }
  // With no sel flag set, exactly one meta flag is, and the loop returns at that entry.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!meta[i]) continue;
    PY_TRY(reject_unknown_fields(value, context, {fields[i]}));
    PyRef item = PY_TRY(dict_get_item(value, fields[i]));
    std::string sub = fmt::format("{} {}", context, fields[i]);
    // Position 1 is an instant, given as a bare integer; the other three positions hold range
    // dicts.
    if (i == 1) {
      out.kind = FilterKind::ValidAt;
      out.epoch_ms = PY_TRY(extract_i64_not_bool(item.get(), sub));
      return out;
    }
    PY_TRY(require_dict(item.get()));
    // The kind follows from the position in `fields`, not from the name. Names may differ between
    // callers, but reordering them would change what a filter means.
    out.kind = i == 0 ? FilterKind::UpdatedAtRange
                      : (i == 2 ? FilterKind::ValidFromRange : FilterKind::ValidToRange);
    PY_TRY(parse_i64_range(item.get(), sub, out));
    return out;
  }
  // The count check means one branch above has returned; this line gives the function a result on
  // its last path.
  return value_error(fmt::format("{} must contain a valid filter selector", context));
}

}  // namespace

PyResult<EdgeFilter> parse_edge_filter(PyObject* value, const EdgeMetadataFieldNames& fields,
                                       std::string_view context) {
  return parse_filter(value, fields, context, 1);
}

PyResult<query::EdgeQuery> parse_edge_query(PyObject* dict) {
  constexpr std::string_view kRoot = "edge query";
  query::EdgeQuery q;
  // Runs before any value is read, so a legacy key is reported ahead of a bad limit or id.
  PY_TRY(reject_legacy_where_keys(dict, kRoot));
  q.limit = PY_TRY(dict_opt_limit(dict, "edge query limit"));
  q.after = PY_TRY(dict_opt_after(dict, "edge query after"));
  q.label = PY_TRY(dict_opt_str(dict, "label"));
  q.ids = PY_TRY(dict_opt_u64_list(dict, "ids", "edge query ids"));
  q.from_ids = PY_TRY(dict_opt_u64_list(dict, "from_ids", "edge query from_ids"));
  q.to_ids = PY_TRY(dict_opt_u64_list(dict, "to_ids", "edge query to_ids"));
  q.endpoint_ids = PY_TRY(dict_opt_u64_list(dict, "endpoint_ids", "edge query endpoint_ids"));
  PyRef filter = PY_TRY(dict_opt_object(dict, "filter"));
  // A missing filter leaves q.filter untouched, whereas an empty dict reaches parse_filter and is
  // refused there.
  if (filter) q.filter = PY_TRY(parse_edge_filter(filter.get(), kEdgeQueryMetadataFields, "edge query filter"));
  q.allow_full_scan = PY_TRY(dict_opt_bool(dict, "allow_full_scan")).value_or(false);
  return q;
}

// `dict` keeps its reference throughout the parse; a dict made by to_dict() may have no other
// owner.
PyResult<query::EdgeQuery> coerce_edge_query_request(PyObject* request) {
  PyRef dict = PY_TRY(coerce_request(request, "edge query request must be a dict or expose to_dict()"));
  return parse_edge_query(dict.get());
}

}  // namespace velstrand::py
