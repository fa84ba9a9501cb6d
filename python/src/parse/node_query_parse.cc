// The node query dictionary is read key by key in a fixed order (the first
// failing key wins); unknown top-level keys are ignored, the legacy ones
// refused. Filter dictionaries are strict: exactly one selector, no
// capitalised operator names, no keys beside a leaf's own.
#include "parse/node_query_parse.h"

#include <fmt/format.h>

#include <array>

#include "convert/dict_readers.h"
#include "convert/prop_from_py.h"
#include "convert/py_values.h"
#include "parse/filter_parse_common.h"
#include "parse/request_conventions.h"
#include "py_ref.h"

namespace velstrand::py {
namespace {

using query::NodeFilter;
using query::NodeFilterKind;

// Parses a leaf that tests one property. The key is read first, then the operators are grouped
// into families: eq, in, exists and missing count one each, while gt, gte, lt and lte together
// count as a single family. Each branch then allows only the keys of its own family.
PyResult<NodeFilter> parse_property_leaf(PyObject* dict, std::string_view context) {
  NodeFilter out;
  PyRef prop = PY_TRY(dict_opt_object(dict, "property"));
  if (!prop) return value_error(fmt::format("{} property is required", context));
  out.key = PY_TRY(str_value(prop.get()));
  if (out.key.empty()) return value_error(fmt::format("{} property must be non-empty", context));
  auto has = PY_TRY(dict_has_any_key(dict, {"eq", "in", "exists", "missing"}));
  auto range = PY_TRY(dict_has_any_key(dict, {"gt", "gte", "lt", "lte"}));
  // Two bounds still make one family: property with gt and lt gives has_range true and families 1,
  // which passes. Property with eq and gt gives 2, and property alone gives 0; both are refused.
  bool has_range = range[0] || range[1] || range[2] || range[3];
  int families = has[0] + has[1] + has[2] + has[3] + has_range;
  if (families != 1) {
    return value_error(fmt::format("{} property filter must specify exactly one operator family", context));
  }
  // With exactly one family present, the order of these branches does not affect the result, and
  // the final else can only mean missing.
  if (has[0]) {
    PY_TRY(reject_unknown_fields(dict, context, {"property", "eq"}));
    PyRef v = PY_TRY(dict_get_item(dict, "eq"));
    out.kind = NodeFilterKind::PropertyEquals;
    out.value = PY_TRY(py_to_prop_value(v.get()));
  } else if (has[1]) {
    PY_TRY(reject_unknown_fields(dict, context, {"property", "in"}));
    PyRef v = PY_TRY(dict_get_item(dict, "in"));
    PY_TRY(require_list(v.get()));
    Py_ssize_t n = PyList_Size(v.get());
    // An empty list is refused here rather than kept as a filter with no values to compare.
    if (n == 0) return value_error(fmt::format("{} in must contain at least one value", context));
    out.kind = NodeFilterKind::PropertyIn;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::borrow(PyList_GetItem(v.get(), i));
      out.values.push_back(PY_TRY(py_to_prop_value(item.get())));
    }
  } else if (has_range) {
    PY_TRY(reject_unknown_fields(dict, context, {"property", "gt", "gte", "lt", "lte"}));
    out.kind = NodeFilterKind::PropertyRange;
    PY_TRY(parse_value_range(dict, context, out));
  } else if (has[2]) {
    PY_TRY(reject_unknown_fields(dict, context, {"property", "exists"}));
    PY_TRY(check_filter_flag(dict, context, "exists"));
    out.kind = NodeFilterKind::PropertyExists;
  } else {
    PY_TRY(reject_unknown_fields(dict, context, {"property", "missing"}));
    PY_TRY(check_filter_flag(dict, context, "missing"));
    out.kind = NodeFilterKind::PropertyMissing;
  }
  return out;
}

// Recursive step behind parse_node_filter. It checks type, depth and emptiness, picks the one
// selector, and either recurses into children or reads a leaf. The context string grows on the way
// down, so an error names its place, such as "node query filter and[0] not".
PyResult<NodeFilter> parse_filter(PyObject* value, std::string_view context, size_t depth) {
  if (!PyDict_Check(value)) return type_error(fmt::format("{} must be a dict", context));
  // The check runs before any child is read, so it also bounds the recursion on the C++ stack. The
  // outermost filter has depth 1 and each and, or or not adds one: a property leaf under not under
  // and sits at depth 3. A depth equal to the limit is still accepted.
  if (depth > query::kMaxNodeFilterDepth) {
    return value_error(fmt::format("{} nests deeper than {} levels", context, query::kMaxNodeFilterDepth));
  }
  if (PyDict_Size(value) == 0) return value_error(fmt::format("{} must not be an empty object", context));
  // The flags follow the order of this list, and the code below relies on it: 0 and, 1 or, 2 not,
  // 3 property, 4 updated_at. Reordering the names means changing those indexes too.
  auto sel = PY_TRY(dict_has_any_key(value, {"and", "or", "not", "property", "updated_at"}));
  int count = 0;
  for (bool b : sel) count += b;
  // A count of 0 means no known selector; a dict with both "and" and "property" counts 2. Past
  // this point exactly one flag is set, which is what lets the branches below run without checking
  // the others.
  if (count != 1) {
    return value_error(fmt::format("{} must contain exactly one boolean tag or leaf selector", context));
  }
  PY_TRY(check_filter_field_case(value, context));
  NodeFilter out;
  if (sel[0] || sel[1]) {
    const char* key = sel[0] ? "and" : "or";
    PY_TRY(reject_unknown_fields(value, context, {key}));
    PyRef list = PY_TRY(dict_get_item(value, key));
    PY_TRY(require_list(list.get()));
    // The length is read once. Children appended while the loop runs are not visited, and a list
    // that shrinks is caught by the null check in the loop.
    Py_ssize_t n = PyList_Size(list.get());
    if (n == 0) return value_error(fmt::format("{} {} must contain at least one child", context, key));
    out.kind = sel[0] ? NodeFilterKind::And : NodeFilterKind::Or;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Hold the child: a child's own code (a key's __eq__) may change the list.
      PyRef child = PyRef::borrow(PyList_GetItem(list.get(), i));
      // PyList_GetItem returns null with an IndexError pending when the list has become shorter
      // than n; that error is passed on.
      if (!child) return fail_pending();
      out.children.push_back(PY_TRY(parse_filter(child.get(), fmt::format("{} {}[{}]", context, key, i), depth + 1)));
    }
    return out;
  }
  if (sel[2]) {
    PY_TRY(reject_unknown_fields(value, context, {"not"}));
    PyRef child = PY_TRY(dict_get_item(value, "not"));
    out.kind = NodeFilterKind::Not;
    // Not keeps its single operand as the only entry of children, the same place And and Or keep
    // theirs.
    out.children.push_back(PY_TRY(parse_filter(child.get(), fmt::format("{} not", context), depth + 1)));
    return out;
  }
  if (sel[3]) return parse_property_leaf(value, context);
  // Only updated_at can be left here. Unlike a property leaf, its bounds sit in a nested dict, so
  // unknown keys are checked twice: once beside updated_at and once inside it.
  PY_TRY(reject_unknown_fields(value, context, {"updated_at"}));
  PyRef range = PY_TRY(dict_get_item(value, "updated_at"));
  PY_TRY(require_dict(range.get()));
  std::string range_context = fmt::format("{} updated_at", context);
  PY_TRY(reject_unknown_fields(range.get(), range_context, {"gt", "gte", "lt", "lte"}));
  out.kind = NodeFilterKind::UpdatedAtRange;
  PY_TRY(parse_i64_range(range.get(), range_context, out));
  return out;
}

}  // namespace

// Entry point for a whole filter; nesting depth is counted from 1 here.
PyResult<NodeFilter> parse_node_filter(PyObject* value, std::string_view context) {
  return parse_filter(value, context, 1);
}

PyResult<query::NodeQuery> parse_node_query(PyObject* dict) {
  constexpr std::string_view kRoot = "node query";
  query::NodeQuery q;
  PY_TRY(reject_legacy_label_key(dict, kRoot));
  q.limit = PY_TRY(dict_opt_limit(dict, "node query limit"));
  q.after = PY_TRY(dict_opt_after(dict, "node query after"));
  PyRef order = PY_TRY(dict_opt_object(dict, "order_by"));
  if (order) {
    std::string text = PY_TRY(str_value(order.get()));
    // Both spellings name the same order. The text is checked and then dropped, since there is no
    // other order to record in the query.
    if (text != "node_id_asc" && text != "nodeIdAsc") {
      return value_error(fmt::format("Invalid order_by '{}'. Must be 'node_id_asc'.", text));
    }
  }
  auto label_filter = PY_TRY(dict_opt_label_filter(dict, "node query label_filter"));
  // The binding's label filter is rebuilt as the query's own type. Any maps to Any, and every
  // other mode becomes All.
  if (label_filter) {
    q.label_filter = NodeLabelFilter{std::move(label_filter->labels),
                                     label_filter->mode == LabelFilterMode::Any ? NodeLabelFilterMode::Any
                                                                                : NodeLabelFilterMode::All};
  }
  q.ids = PY_TRY(dict_opt_u64_list(dict, "ids", "node query ids"));
  // An absent keys entry becomes an empty list, so the query does not tell the two apart.
  q.keys = PY_TRY(dict_opt_str_list(dict, "keys")).value_or(std::vector<std::string>{});
  // Legacy filter keys are refused before filter itself is read, so their error wins when both are
  // wrong.
  PY_TRY(reject_legacy_where_keys(dict, kRoot));
  PyRef filter = PY_TRY(dict_opt_object(dict, "filter"));
  if (filter) q.filter = PY_TRY(parse_node_filter(filter.get(), "node query filter"));
  q.allow_full_scan = PY_TRY(dict_opt_bool(dict, "allow_full_scan")).value_or(false);
  return q;
}

// The PyRef owns the coerced dict for the whole parse, as parse_node_query only borrows its
// argument.
PyResult<query::NodeQuery> coerce_node_query_request(PyObject* request) {
  PyRef dict = PY_TRY(coerce_request(request, "node query request must be a dict or expose to_dict()"));
  return parse_node_query(dict.get());
}

}  // namespace velstrand::py
