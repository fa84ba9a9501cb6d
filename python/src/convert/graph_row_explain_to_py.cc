// Each builder inserts its keys in table order; every key is always there.
#include "convert/graph_row_explain_to_py.h"

#include <string_view>
#include <vector>

#include "convert/native_to_py.h"
#include "convert/result_writers.h"

namespace velstrand::py {

namespace {

// The record spells the mode as its variant name; Python reads and shows
// the request's own words.
std::string_view output_mode_word(std::string_view mode) {
  // Matching is exact: a string other than these two, even "elements" in lower case, ends as
  // "ids". The returned views point at string literals, so they do not depend on the record the
  // mode came from.
  if (mode == "Elements") return "elements";
  if (mode == "Projected") return "projected";
  return "ids";
}

// Reads the items in place, where the pipeline's list_moved consumes them. If one item fails, the
// early return destroys the vector and releases the objects already made.
template <typename T, typename Build>
PyResult<PyRef> list_of(const std::vector<T>& items, Build&& build) {
  std::vector<PyRef> out;
  out.reserve(items.size());
  for (const T& item : items) out.push_back(PY_TRY(build(item)));
  return list_from_objects(std::move(out));
}

}  // namespace

// Recurses through list_of, which calls this function for each child, so the C++ stack grows with
// the depth of the tree, not with its node count. A leaf still gets a "children" list, with no
// items.
PyResult<PyRef> plan_detail_tree_to_py(const query::PlanDetailNode& node) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "kind", node.kind));
  PY_TRY(set_key(d.get(), "detail", node.detail));
  PY_TRY(set_key_object(d.get(), "children", list_of(node.children, plan_detail_tree_to_py)));
  return d;
}

PyResult<PyRef> explain_row_op_to_py(const query::GraphRowRowOp& op) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "kind", op.kind));
  PY_TRY(set_key(d.get(), "detail", op.detail));
  return d;
}

PyResult<PyRef> explain_order_to_py(const query::GraphRowExplain::Order& order) {
  PyRef d = PY_TRY(new_dict());
  // The key and the field differ because "explicit" is a C++ keyword and cannot name a member.
  PY_TRY(set_key(d.get(), "explicit", order.explicit_order));
  PY_TRY(set_key(d.get(), "items", order.items));
  PY_TRY(set_key(d.get(), "stable_logical_row_key", order.stable_logical_row_key));
  return d;
}

PyResult<PyRef> explain_cursor_to_py(const query::GraphRowExplain::Cursor& cursor) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "supplied", cursor.supplied));
  PY_TRY(set_key(d.get(), "codec_implemented", cursor.codec_implemented));
  PY_TRY(set_key(d.get(), "message", cursor.message));
  return d;
}

// Both explains end here. The pipeline fills the same record with names from its output_mode_name,
// so "Elements" becomes "elements" for either one.
PyResult<PyRef> explain_projection_to_py(const query::GraphRowExplain::Projection& projection) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "columns", projection.columns));
  PY_TRY(set_key(d.get(), "output_mode", output_mode_word(projection.output_mode)));
  PY_TRY(set_key(d.get(), "include_vectors", projection.include_vectors));
  PY_TRY(set_key(d.get(), "compact_rows", projection.compact_rows));
  return d;
}

PyResult<PyRef> explain_summaries_to_py(const query::GraphRowExplain::Summaries& summaries) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "validation_only", summaries.validation_only));
  PY_TRY(set_key(d.get(), "rows_planned", summaries.rows_planned));
  PY_TRY(set_key(d.get(), "warnings", summaries.warnings));
  return d;
}

// The keys differ from the pipeline's limits: max_page_limit is found only here, while max_rows
// and max_skip, among others, are found only there, so each has its own builder.
PyResult<PyRef> graph_row_options_to_py(const query::GraphRowOptions& o) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "allow_full_scan", o.allow_full_scan));
  PY_TRY(set_key(d.get(), "max_intermediate_bindings", o.max_intermediate_bindings));
  PY_TRY(set_key(d.get(), "max_frontier", o.max_frontier));
  PY_TRY(set_key(d.get(), "max_path_hops", o.max_path_hops));
  PY_TRY(set_key(d.get(), "max_paths_per_start", o.max_paths_per_start));
  PY_TRY(set_key(d.get(), "max_page_limit", o.max_page_limit));
  PY_TRY(set_key(d.get(), "max_order_materialization", o.max_order_materialization));
  PY_TRY(set_key(d.get(), "max_cursor_bytes", o.max_cursor_bytes));
  PY_TRY(set_key(d.get(), "max_query_bytes", o.max_query_bytes));
  return d;
}

// Owns the record but only reads it, as the nested builders take const references. A caller that
// is done with its record, such as stage_to_py, moves it in and avoids a copy.
PyResult<PyRef> graph_row_explain_to_py(query::GraphRowExplain e) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "columns", e.columns));
  PY_TRY(set_key(d.get(), "effective_at_epoch", e.effective_at_epoch));
  PY_TRY(set_key(d.get(), "fingerprint", e.fingerprint));
  // e.plan is a list of root nodes, so "plan" is a list of trees even when there is a single root.
  PY_TRY(set_key_object(d.get(), "plan", list_of(e.plan, plan_detail_tree_to_py)));
  PY_TRY(set_key_object(d.get(), "row_ops", list_of(e.row_ops, explain_row_op_to_py)));
  PY_TRY(set_key_object(d.get(), "order", explain_order_to_py(e.order)));
  PY_TRY(set_key_object(d.get(), "cursor", explain_cursor_to_py(e.cursor)));
  PY_TRY(set_key_object(d.get(), "projection", explain_projection_to_py(e.projection)));
  PY_TRY(set_key_object(d.get(), "caps", graph_row_options_to_py(e.caps)));
  PY_TRY(set_key_object(d.get(), "summaries", explain_summaries_to_py(e.summaries)));
  PY_TRY(set_key(d.get(), "warnings", e.warnings));
  PY_TRY(set_key(d.get(), "notes", e.notes));
  return d;
}

}  // namespace velstrand::py
