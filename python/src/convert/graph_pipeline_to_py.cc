// Each builder inserts its keys in table order; every key is always there.
#include "convert/graph_pipeline_to_py.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "convert/graph_row_explain_to_py.h"
#include "convert/native_to_py.h"
#include "convert/result_writers.h"

namespace velstrand::py {

namespace {

std::string output_mode_name(query::GraphOutputMode mode) {
  switch (mode) {
    case query::GraphOutputMode::Elements:
      return "Elements";
    case query::GraphOutputMode::Projected:
      return "Projected";
    case query::GraphOutputMode::Ids:
      break;
  }
  return "Ids";
}

// The nested dicts share the graph-row builders: the pipeline's records
// carry the same fields.
PyResult<PyRef> order_to_py(const query::GraphPipelineExplain::Order& o) {
  // The items are copied, since the order arrives by const reference; the next builders take their
  // record by value and move strings and lists out of it.
  query::GraphRowExplain::Order g;
  g.explicit_order = o.explicit_order;
  g.items = o.items;
  g.stable_logical_row_key = o.stable_logical_row_key;
  return explain_order_to_py(g);
}

PyResult<PyRef> cursor_to_py(query::GraphPipelineExplain::Cursor c) {
  query::GraphRowExplain::Cursor g;
  g.supplied = c.supplied;
  g.codec_implemented = c.codec_implemented;
  g.message = std::move(c.message);
  return explain_cursor_to_py(g);
}

PyResult<PyRef> projection_to_py(query::GraphPipelineExplain::Projection p) {
  query::GraphRowExplain::Projection g;
  g.columns = std::move(p.columns);
  // The mode is translated twice: the enumerator Projected becomes "Projected" here, and
  // explain_projection_to_py then writes it as "projected".
  g.output_mode = output_mode_name(p.output_mode);
  g.compact_rows = p.compact_rows;
  g.include_vectors = p.include_vectors;
  return explain_projection_to_py(g);
}

// These warnings belong to the summaries record; the explain's own list goes under the top-level
// "warnings" key in pipeline_explain_to_py.
PyResult<PyRef> summaries_to_py(query::GraphPipelineExplain::Summaries s) {
  query::GraphRowExplain::Summaries g;
  g.validation_only = s.validation_only;
  g.rows_planned = s.rows_planned;
  g.warnings = std::move(s.warnings);
  return explain_summaries_to_py(g);
}

PyResult<PyRef> row_op_to_py(query::PipelineRowOp op) {
  query::GraphRowRowOp g;
  g.kind = std::move(op.kind);
  g.detail = std::move(op.detail);
  return explain_row_op_to_py(g);
}

// Takes the note by value so that the embedded graph-row explain can be moved on instead of
// copied. The two optional fields show absence differently: a missing detail becomes an empty
// string, a missing graph_row becomes None.
PyResult<PyRef> stage_to_py(query::PipelineStageNote s) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "index", s.index));
  PY_TRY(set_key(d.get(), "kind", s.kind));
  PY_TRY(set_key(d.get(), "detail", s.detail.value_or(std::string{})));
  PY_TRY(set_key(d.get(), "columns", s.columns));
  if (s.graph_row) {
    // After this move s.graph_row still tests as present but holds a moved-from record, so no
    // later line may read it.
    PY_TRY(set_key_object(d.get(), "graph_row", graph_row_explain_to_py(std::move(*s.graph_row))));
  } else {
    PY_TRY(set_key_object(d.get(), "graph_row", py_none()));
  }
  PY_TRY(set_key(d.get(), "warnings", s.warnings));
  PY_TRY(set_key(d.get(), "notes", s.notes));
  return d;
}

// Passes each item to the builder as an rvalue, which the by-value parameters of stage_to_py and
// row_op_to_py turn into moves. The vector owns the finished objects, so when one item fails the
// early return releases those built before it.
template <typename T, typename Build>
PyResult<PyRef> list_moved(std::vector<T> items, Build&& build) {
  std::vector<PyRef> out;
  out.reserve(items.size());
  for (T& item : items) out.push_back(PY_TRY(build(std::move(item))));
  return list_from_objects(std::move(out));
}

}  // namespace

// Also builds the "stats" dict nested in the explain, so a key added or moved here changes both
// results.
PyResult<PyRef> pipeline_stats_to_py(const query::GraphPipelineStats& s) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "rows_returned", s.rows_returned));
  PY_TRY(set_key(d.get(), "rows_entered_pipeline", s.rows_entered_pipeline));
  PY_TRY(set_key(d.get(), "rows_after_filter", s.rows_after_filter));
  PY_TRY(set_key(d.get(), "intermediate_rows", s.intermediate_rows));
  PY_TRY(set_key(d.get(), "pipeline_rows_materialized", s.pipeline_rows_materialized));
  PY_TRY(set_key(d.get(), "groups", s.groups));
  PY_TRY(set_key(d.get(), "collect_items", s.collect_items));
  PY_TRY(set_key(d.get(), "union_branches", s.union_branches));
  PY_TRY(set_key(d.get(), "union_dedup_keys", s.union_dedup_keys));
  PY_TRY(set_key(d.get(), "subquery_invocations", s.subquery_invocations));
  PY_TRY(set_key(d.get(), "subquery_cache_hits", s.subquery_cache_hits));
  PY_TRY(set_key(d.get(), "shortest_path_pairs", s.shortest_path_pairs));
  PY_TRY(set_key(d.get(), "shortest_path_cache_hits", s.shortest_path_cache_hits));
  PY_TRY(set_key(d.get(), "db_hits", s.db_hits));
  PY_TRY(set_key(d.get(), "elapsed_us", s.elapsed_us));
  PY_TRY(set_key(d.get(), "effective_at_epoch", s.effective_at_epoch));
  PY_TRY(set_key(d.get(), "warnings", s.warnings));
  return d;
}

PyResult<PyRef> pipeline_options_to_py(const query::GraphPipelineOptions& o) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "allow_full_scan", o.allow_full_scan));
  PY_TRY(set_key(d.get(), "max_rows", o.max_rows));
  PY_TRY(set_key(d.get(), "max_pipeline_rows", o.max_pipeline_rows));
  PY_TRY(set_key(d.get(), "max_groups", o.max_groups));
  PY_TRY(set_key(d.get(), "max_collect_items", o.max_collect_items));
  PY_TRY(set_key(d.get(), "max_union_branches", o.max_union_branches));
  PY_TRY(set_key(d.get(), "max_subquery_invocations", o.max_subquery_invocations));
  PY_TRY(set_key(d.get(), "max_subquery_depth", o.max_subquery_depth));
  PY_TRY(set_key(d.get(), "max_shortest_path_pairs", o.max_shortest_path_pairs));
  PY_TRY(set_key(d.get(), "max_intermediate_bindings", o.max_intermediate_bindings));
  PY_TRY(set_key(d.get(), "max_frontier", o.max_frontier));
  // The cast fixes the integer type that set_key receives, whatever width the option has.
  PY_TRY(set_key(d.get(), "max_path_hops", static_cast<uint64_t>(o.max_path_hops)));
  PY_TRY(set_key(d.get(), "max_paths_per_start", o.max_paths_per_start));
  PY_TRY(set_key(d.get(), "max_order_materialization", o.max_order_materialization));
  PY_TRY(set_key(d.get(), "max_skip", o.max_skip));
  PY_TRY(set_key(d.get(), "max_cursor_bytes", o.max_cursor_bytes));
  PY_TRY(set_key(d.get(), "max_query_bytes", o.max_query_bytes));
  PY_TRY(set_key(d.get(), "max_param_bytes", o.max_param_bytes));
  PY_TRY(set_key(d.get(), "max_ast_depth", o.max_ast_depth));
  PY_TRY(set_key(d.get(), "max_literal_items", o.max_literal_items));
  return d;
}

// Owns the record, so its larger parts are moved out one by one. Each member is used just once,
// which keeps a moved-from part from being read. Reordering these lines also changes the key order
// that users see.
PyResult<PyRef> pipeline_explain_to_py(query::GraphPipelineExplain e) {
  PyRef d = PY_TRY(new_dict());
  PY_TRY(set_key(d.get(), "columns", e.columns));
  PY_TRY(set_key(d.get(), "effective_at_epoch", e.effective_at_epoch));
  PY_TRY(set_key(d.get(), "fingerprint", e.fingerprint));
  PY_TRY(set_key_object(d.get(), "stages", list_moved(std::move(e.stages), stage_to_py)));
  PY_TRY(set_key_object(d.get(), "row_ops", list_moved(std::move(e.row_ops), row_op_to_py)));
  PY_TRY(set_key_object(d.get(), "order", order_to_py(e.order)));
  PY_TRY(set_key_object(d.get(), "cursor", cursor_to_py(std::move(e.cursor))));
  PY_TRY(set_key_object(d.get(), "projection", projection_to_py(std::move(e.projection))));
  PY_TRY(set_key_object(d.get(), "caps", pipeline_options_to_py(e.caps)));
  PY_TRY(set_key_object(d.get(), "summaries", summaries_to_py(std::move(e.summaries))));
  // This dict has "effective_at_epoch" and "warnings" keys of its own, filled from e.stats and not
  // from the fields of the same names in e.
  PY_TRY(set_key_object(d.get(), "stats", pipeline_stats_to_py(e.stats)));
  PY_TRY(set_key(d.get(), "warnings", e.warnings));
  PY_TRY(set_key(d.get(), "notes", e.notes));
  return d;
}

}  // namespace velstrand::py
