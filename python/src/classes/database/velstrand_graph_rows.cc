// Velstrand graph-row and pipeline queries: query_graph_rows,
// explain_graph_rows, query_graph_pipeline and explain_graph_pipeline. The
// request is parsed with the interpreter lock held (its to_dict() runs
// there), so a malformed request fails before a closed database does; the
// page decode, the read, normalization, planning and the run (or the plan
// alone) go without the lock on one read of the published view; the result
// dict is built once the lock is held again.
#include <Python.h>

#include <fmt/format.h>

#include <set>

#include "binder/arg_convert.h"
#include "classes/database/velstrand_class.h"
#include "classes/database/velstrand_methods.h"
#include "classes/database/velstrand_write_frame.h"
#include "convert/graph_pipeline_to_py.h"
#include "convert/graph_row_explain_to_py.h"
#include "convert/graph_value_to_py.h"
#include "convert/result_writers.h"
#include "query/exec/rows/graph_row_exec.h"
#include "query/exec/stages/pipeline_run.h"
#include "query/explain/pipeline_static_explain.h"
#include "query/requests/graph_expr_kinds.h"
#include "requests/graph_pipeline_parse.h"
#include "requests/graph_row_parse.h"

namespace velstrand::py {

namespace {

using velstrand_table::T;

// A row dict keeps one cell per column name, so two items naming one column
// would lose a value: they are refused unless rows are lists. Items whose
// name the engine refuses are left for its own message.
PyResult<void> check_distinct_columns(const query::GraphRowQuery& q) {
  if (q.output.compact_rows || q.return_items.is_star()) return {};
  std::set<std::string, std::less<>> seen;
  for (const query::GraphProjectItem& item : q.return_items.items) {
    auto name = query::return_column_name(item);
    if (!name) continue;
    if (!seen.insert(*name).second) {
      return value_error(fmt::format(
          "graph row return column '{}' appears more than once; give the items distinct aliases ('as') or set "
          "output compact_rows",
          *name));
    }
  }
  return {};
}

PyResult<PyRef> stats_to_py(query::GraphRowStats& s) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "rows_returned", s.rows_returned));
  PY_TRY(set_key(d.get(), "rows_after_filter", s.rows_after_filter));
  PY_TRY(set_key(d.get(), "rows_seen_for_page", s.rows_seen_for_page));
  PY_TRY(set_key(d.get(), "intermediate_bindings_peak", s.intermediate_bindings_peak));
  PY_TRY(set_key(d.get(), "frontier_peak", s.frontier_peak));
  PY_TRY(set_key(d.get(), "paths_enumerated", s.paths_enumerated));
  PY_TRY(set_key(d.get(), "db_hits", s.db_hits));
  PY_TRY(set_key(d.get(), "elapsed_us", s.elapsed_us));
  PY_TRY(set_key(d.get(), "planning_ns", s.planning_ns));
  PY_TRY(set_key(d.get(), "execution_ns", s.execution_ns));
  PY_TRY(set_key(d.get(), "effective_at_epoch", s.effective_at_epoch));
  PY_TRY(set_key(d.get(), "warnings", s.warnings));
  return d;
}

// One row: a list of cells, or a dict from column name to cell in column
// order. Each cell is converted (and its buffers released) in turn.
PyResult<PyRef> row_to_py(const std::vector<PyRef>& columns, std::vector<query::GraphValue>& row, bool compact) {
  if (compact) {
    PyRef cells = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(row.size()))));
    for (size_t i = 0; i < row.size(); ++i) {
      PyRef cell = PY_TRY(graph_row_value_to_py(std::move(row[i])));
      PyList_SetItem(cells.get(), static_cast<Py_ssize_t>(i), cell.release());
    }
    return cells;
  }
  PyRef d = PY_TRY(new_dict());
  for (size_t i = 0; i < row.size() && i < columns.size(); ++i) {
    PyRef cell = PY_TRY(graph_row_value_to_py(std::move(row[i])));
    if (PyDict_SetItem(d.get(), columns[i].get(), cell.get()) != 0) return fail_pending();
  }
  return d;
}

PyResult<PyRef> stats_to_py(query::GraphPipelineStats& s) { return pipeline_stats_to_py(s); }

PyResult<PyRef> plan_to_py(const query::GraphRowPlanRecord& plan) {
  return graph_row_explain_to_py(query::render_graph_row_explain(plan));
}
PyResult<PyRef> plan_to_py(query::GraphPipelinePlanRecord plan) {
  return pipeline_explain_to_py(query::render_pipeline_explain(std::move(plan)));
}

// The result dict of both query methods: "columns", "rows",
// "next_cursor", "stats", "plan", in that order.
template <typename Result>
PyResult<PyRef> result_to_py(Result r, bool compact) {
  PyRef d = PY_TRY(new_dict());
  std::vector<PyRef> names;
  names.reserve(r.columns.size());
  for (const std::string& c : r.columns) names.push_back(PY_TRY(to_py(c)));
  {
    std::vector<PyRef> held;
    held.reserve(names.size());
    for (const PyRef& n : names) held.push_back(PyRef::borrow(n.get()));
    PY_TRY(set_key_object(d.get(), "columns", list_from_objects(std::move(held))));
  }
  // The list is made at its full length and each row stored as it is
  // converted; a slot not yet stored holds NULL, which the list's release
  // on a failure skips.
  PyRef rows = PY_TRY(checked(PyList_New(static_cast<Py_ssize_t>(r.rows.size()))));
  for (size_t i = 0; i < r.rows.size(); ++i) {
    PyRef row = PY_TRY(row_to_py(names, r.rows[i], compact));
    PyList_SetItem(rows.get(), static_cast<Py_ssize_t>(i), row.release());
    r.rows[i].clear();
  }
  PY_TRY(set_key_object(d.get(), "rows", std::move(rows)));
  PY_TRY(set_key(d.get(), "next_cursor", r.next_cursor));
  PY_TRY(set_key_object(d.get(), "stats", stats_to_py(r.stats)));
  if (r.plan) {
    PY_TRY(set_key_object(d.get(), "plan", plan_to_py(std::move(*r.plan))));
  } else {
    PY_TRY(set_key_object(d.get(), "plan", py_none()));
  }
  return d;
}

PyResult<PyRef> query_graph_rows_body(PyObject* self, const BoundArgs& a) {
  query::GraphRowQuery q = PY_TRY(coerce_graph_row_request(a.get(0)));
  PY_TRY(check_distinct_columns(q));
  const bool compact = q.output.compact_rows;
  auto result = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::query_graph_rows(e, std::move(q)); }));
  return result_to_py(std::move(result), compact);
}

PyResult<PyRef> explain_graph_rows_body(PyObject* self, const BoundArgs& a) {
  query::GraphRowQuery q = PY_TRY(coerce_graph_row_request(a.get(0)));
  auto explain = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::explain_graph_rows(e, q); }));
  return graph_row_explain_to_py(std::move(explain));
}

PyResult<PyRef> query_graph_pipeline_body(PyObject* self, const BoundArgs& a) {
  query::GraphPipelineQuery q = PY_TRY(coerce_pipeline_request(a.get(0)));
  const bool compact = q.output.compact_rows;
  auto result = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::run_graph_pipeline(e, q); }));
  return result_to_py(std::move(result), compact);
}

PyResult<PyRef> explain_graph_pipeline_body(PyObject* self, const BoundArgs& a) {
  query::GraphPipelineQuery q = PY_TRY(coerce_pipeline_request(a.get(0)));
  auto explain = PY_TRY(call_engine(self, [&](DatabaseEngine& e) { return query::explain_graph_pipeline(e, q); }));
  return pipeline_explain_to_py(std::move(explain));
}

const MethodBinding kGraphRowMethodBindings[] = {
    bind_method<T, method_index(T, "query_graph_rows"), &query_graph_rows_body>(),
    bind_method<T, method_index(T, "explain_graph_rows"), &explain_graph_rows_body>(),
    bind_method<T, method_index(T, "query_graph_pipeline"), &query_graph_pipeline_body>(),
    bind_method<T, method_index(T, "explain_graph_pipeline"), &explain_graph_pipeline_body>(),
};

}  // namespace

std::span<const MethodBinding> graph_row_method_bindings() { return kGraphRowMethodBindings; }

}  // namespace velstrand::py
