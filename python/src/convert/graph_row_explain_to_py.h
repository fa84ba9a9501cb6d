// The graph-row explain dict (explain_graph_rows, and "plan" of
// query_graph_rows with include_plan) with its twelve keys in order:
// "columns", "effective_at_epoch", "fingerprint", "plan", "row_ops",
// "order", "cursor", "projection", "caps", "summaries", "warnings",
// "notes". The nested builders are shared with the pipeline explain.
// Needs the interpreter lock; a failure returns no partial dict.
#pragma once

#include "errors.h"
#include "py_ref.h"
#include "query/explain/graph_row_explain.h"

namespace velstrand::py {

PyResult<PyRef> graph_row_explain_to_py(query::GraphRowExplain explain);

// {"kind", "detail", "children"}; the plan tree is as deep as the
// request's optional groups, which the readers cap.
PyResult<PyRef> plan_detail_tree_to_py(const query::PlanDetailNode& node);
PyResult<PyRef> explain_row_op_to_py(const query::GraphRowRowOp& op);
PyResult<PyRef> explain_order_to_py(const query::GraphRowExplain::Order& order);
PyResult<PyRef> explain_cursor_to_py(const query::GraphRowExplain::Cursor& cursor);
PyResult<PyRef> explain_projection_to_py(const query::GraphRowExplain::Projection& projection);
PyResult<PyRef> explain_summaries_to_py(const query::GraphRowExplain::Summaries& summaries);
// The nine effective limits; include_plan and profile are not echoed.
PyResult<PyRef> graph_row_options_to_py(const query::GraphRowOptions& options);

}  // namespace velstrand::py
