// The node query dictionary is read key by key in a fixed order (the first
// failing key wins); unknown top-level keys are ignored, the legacy ones
// refused. Filter dictionaries are strict: exactly one selector, no
// capitalised operator names, no keys beside a leaf's own.
#include "requests/node_query_parse.h"

#include <fmt/format.h>

#include <array>

#include "convert/dict_readers.h"
#include "convert/prop_from_py.h"
#include "convert/py_values.h"
#include "py_ref.h"
#include "requests/filter_parse_common.h"
#include "requests/request_conventions.h"
#include "requests/request_memo.h"

namespace velstrand::py {
namespace {

using query::NodeFilter;
using query::FilterKind;

// Recursive reader behind parse_node_filter. It checks type, depth, emptiness and selector count
// before it looks at any child, so a parent's own fault is reported ahead of its children's.
// `context` grows along the path: in {"and": [{"not": X}]} under "node query filter", X is read at
// depth 3 as "node query filter and[0] not".
PyResult<NodeFilter> parse_filter(PyObject* value, std::string_view context, size_t depth) {
  if (!PyDict_Check(value)) return type_error(fmt::format("{} must be a dict", context));
  if (depth > query::kMaxFilterDepth) {
    return value_error(fmt::format("{} nests deeper than {} levels", context, query::kMaxFilterDepth));
  }
  if (PyDict_Size(value) == 0) return value_error(fmt::format("{} must not be an empty object", context));
  // The flags come back in the order of the names listed here, and the sel[0] to sel[4] tests
  // below rely on that order. {"property": ..., "updated_at": ...} sets two flags and is refused
  // by the count.
  auto sel = PY_TRY(dict_has_any_key(value, {"and", "or", "not", "property", "updated_at"}));
  int count = 0;
  for (bool b : sel) count += b;
  if (count != 1) {
    return value_error(fmt::format("{} must contain exactly one boolean tag or leaf selector", context));
  }
  // Runs ahead of the reject_unknown_fields call in each branch, so its error wins over the
  // general unknown-field one.
  PY_TRY(check_filter_field_case(value, context));
  NodeFilter out;
  if (sel[0] || sel[1]) {
    const char* key = sel[0] ? "and" : "or";
    PY_TRY(reject_unknown_fields(value, context, {key}));
    PyRef list = PY_TRY(dict_get_item(value, key));
    PY_TRY(require_list(list.get()));
    // The length is read once. Children appended while an earlier child is parsed are therefore
    // not visited.
    Py_ssize_t n = PyList_Size(list.get());
    if (n == 0) return value_error(fmt::format("{} {} must contain at least one child", context, key));
    out.kind = sel[0] ? FilterKind::And : FilterKind::Or;
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Hold the child: a child's own code (a key's __eq__) may change the list.
      PyRef child = PyRef::borrow(PyList_GetItem(list.get(), i));
      // If the list has shrunk below i, PyList_GetItem returns null with IndexError set, and that
      // error is passed on as it stands.
      if (!child) return fail_pending();
      out.children.push_back(PY_TRY(parse_filter(child.get(), fmt::format("{} {}[{}]", context, key, i), depth + 1)));
    }
    return out;
  }
  if (sel[2]) {
    PY_TRY(reject_unknown_fields(value, context, {"not"}));
    PyRef child = PY_TRY(dict_get_item(value, "not"));
    out.kind = FilterKind::Not;
    // A Not node keeps its operand as the single entry of `children`, the vector And and Or also
    // use.
    out.children.push_back(PY_TRY(parse_filter(child.get(), fmt::format("{} not", context), depth + 1)));
    return out;
  }
  if (sel[3]) return parse_property_leaf(value, context);
  // With one selector present and the other four handled above, only "updated_at" can be left
  // here.
  PY_TRY(reject_unknown_fields(value, context, {"updated_at"}));
  PyRef range = PY_TRY(dict_get_item(value, "updated_at"));
  PY_TRY(require_dict(range.get()));
  std::string range_context = fmt::format("{} updated_at", context);
  PY_TRY(reject_unknown_fields(range.get(), range_context, {"gt", "gte", "lt", "lte"}));
  out.kind = FilterKind::UpdatedAtRange;
  PY_TRY(parse_i64_range(range.get(), range_context, out));
  return out;
}

}  // namespace

// The root filter counts as level 1, so exactly kMaxFilterDepth levels are accepted and one more
// is refused.
PyResult<NodeFilter> parse_node_filter(PyObject* value, std::string_view context) {
  return parse_filter(value, context, 1);
}

// Each PY_TRY returns at the first failure, so the order of these statements decides which error a
// request with several faults gets. Moving a line changes that.
PyResult<query::NodeQuery> parse_node_query(PyObject* dict) {
  constexpr std::string_view kRoot = "node query";
  query::NodeQuery q;
  PY_TRY(reject_legacy_label_key(dict, kRoot));
  q.limit = PY_TRY(dict_opt_limit(dict, "node query limit"));
  q.after = PY_TRY(dict_opt_after(dict, "node query after"));
  PyRef order = PY_TRY(dict_opt_object(dict, "order_by"));
  if (order) {
    std::string text = PY_TRY(str_value(order.get()));
    // The order is only checked: both spellings are accepted and nothing is stored in `q`.
    if (text != "node_id_asc" && text != "nodeIdAsc") {
      return value_error(fmt::format("Invalid order_by '{}'. Must be 'node_id_asc'.", text));
    }
  }
  auto label_filter = PY_TRY(dict_opt_label_filter(dict, "node query label_filter"));
  if (label_filter) {
    // Translates the parser's own mode enum into the query's. Without a label_filter the field
    // stays unset.
    q.label_filter = NodeLabelFilter{std::move(label_filter->labels),
                                     label_filter->mode == LabelFilterMode::Any ? NodeLabelFilterMode::Any
                                                                                : NodeLabelFilterMode::All};
  }
  // Missing ids or keys become empty vectors, so the query cannot tell an absent list from an
  // empty one.
  q.ids = PY_TRY(dict_opt_u64_list(dict, "ids", "node query ids"));
  q.keys = PY_TRY(dict_opt_str_list(dict, "keys")).value_or(std::vector<std::string>{});
  PY_TRY(reject_legacy_where_keys(dict, kRoot));
  PyRef filter = PY_TRY(dict_opt_object(dict, "filter"));
  if (filter) q.filter = PY_TRY(parse_node_filter(filter.get(), "node query filter"));
  q.allow_full_scan = PY_TRY(dict_opt_bool(dict, "allow_full_scan")).value_or(false);
  return q;
}

PyResult<query::NodeQuery> coerce_node_query_request(PyObject* request) {
  PyRef dict = PY_TRY(coerce_request(request, "node query request must be a dict or expose to_dict()"));
  return parse_node_query(dict.get());
}

// The memo is given the coercing function and shares its result as a pointer to const, so a caller
// that needs a changed query must copy it first.
PyResult<std::shared_ptr<const query::NodeQuery>> kept_node_query_request(PyObject* request) {
  // Never destroyed: it holds strs, which must not be released after the
  // interpreter has finished.
  static auto* const memo = new RequestMemo<query::NodeQuery>();
  return memo->get(request, &coerce_node_query_request);
}

}  // namespace velstrand::py
