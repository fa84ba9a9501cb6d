// Velstrand node and edge queries: query_node_ids, query_nodes,
// explain_node_query, query_edge_ids, query_edges and explain_edge_query,
// and the two pattern methods that only point to the graph-row methods.
// The request is parsed (or a kept parse of the same request taken) with
// the interpreter lock held; normalization, planning, execution and
// hydration run without it on one read of the published view, and the
// views are made from the read's parts with it held again.
#include <Python.h>

#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "classes/results/id_array.h"
#include "classes/results/pages.h"
#include "classes/results/views.h"
#include "convert/query_explain_to_py.h"
#include "requests/edge_query_parse.h"
#include "requests/node_query_parse.h"
#include "query/exec/ids/edge_exec.h"
#include "query/exec/ids/node_exec.h"
#include "query/explain/edge_explain.h"
#include "query/explain/node_explain.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

PyResult<PyRef> query_node_ids_body(PyObject* self, const BoundArgs& a) {
  const auto q = PY_TRY(kept_node_query_request(a.get(0)));
  auto page = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::query_node_ids(e, *q); }));
  return make_id_page(IdPageData{make_id_store(std::move(page.ids)), page.next_cursor});
}

PyResult<PyRef> query_nodes_body(PyObject* self, const BoundArgs& a) {
  const auto q = PY_TRY(kept_node_query_request(a.get(0)));
  query::NodeViewPage page =
      PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::query_nodes(e, *q); }));
  return make_node_page(std::move(page.views), page.next_cursor);
}

PyResult<PyRef> explain_node_query_body(PyObject* self, const BoundArgs& a) {
  query::NodeQuery q = PY_TRY(coerce_node_query_request(a.get(0)));
  auto explain = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::explain_node_query(e, q); }));
  return query_explain_to_py(explain);
}

PyResult<PyRef> query_edge_ids_body(PyObject* self, const BoundArgs& a) {
  query::EdgeQuery q = PY_TRY(coerce_edge_query_request(a.get(0)));
  auto page = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::query_edge_ids(e, q); }));
  return make_id_page(IdPageData{make_id_store(std::move(page.ids)), page.next_cursor});
}

PyResult<PyRef> query_edges_body(PyObject* self, const BoundArgs& a) {
  query::EdgeQuery q = PY_TRY(coerce_edge_query_request(a.get(0)));
  query::EdgeViewPage page = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::query_edges(e, q); }));
  EdgePageData out;
  out.items.reserve(page.views.size());
  for (EdgeView& v : page.views) out.items.push_back(edge_view_data(std::move(v)));
  out.next_cursor = page.next_cursor;
  return make_edge_page(std::move(out));
}

PyResult<PyRef> explain_edge_query_body(PyObject* self, const BoundArgs& a) {
  query::EdgeQuery q = PY_TRY(coerce_edge_query_request(a.get(0)));
  auto explain = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::explain_edge_query(e, q); }));
  return query_explain_to_py(explain);
}

// The argument is never read.
PyResult<PyRef> query_pattern_body(PyObject*, const BoundArgs&) {
  return fail(velstrand_error_from_str("query_pattern is unsupported; use query_graph_rows"));
}

PyResult<PyRef> explain_pattern_query_body(PyObject*, const BoundArgs&) {
  return fail(velstrand_error_from_str("explain_pattern_query is unsupported; use explain_graph_rows"));
}

const MethodBinding kQueryMethodBindings[] = {
    bind_method<T, method_index(T, "query_node_ids"), &query_node_ids_body>(),
    bind_method<T, method_index(T, "query_nodes"), &query_nodes_body>(),
    bind_method<T, method_index(T, "explain_node_query"), &explain_node_query_body>(),
    bind_method<T, method_index(T, "query_edge_ids"), &query_edge_ids_body>(),
    bind_method<T, method_index(T, "query_edges"), &query_edges_body>(),
    bind_method<T, method_index(T, "query_pattern"), &query_pattern_body>(),
    bind_method<T, method_index(T, "explain_edge_query"), &explain_edge_query_body>(),
    bind_method<T, method_index(T, "explain_pattern_query"), &explain_pattern_query_body>(),
};

}  // namespace

std::span<const MethodBinding> query_method_bindings() { return kQueryMethodBindings; }

}  // namespace velstrand::py
