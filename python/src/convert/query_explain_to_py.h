// The explain dictionary of node (and edge) queries: "kind", "root" (nested
// plan-node dictionaries), "estimated_candidates", "warnings", "notes",
// "public_inputs", in that key order.
#pragma once

#include "errors.h"
#include "py_ref.h"
#include "query/explain/node_explain.h"

namespace velstrand::py {

PyResult<PyRef> query_explain_to_py(const query::QueryExplain& explain);
PyResult<PyRef> query_plan_node_to_py(const query::QueryPlanNode& node);

}  // namespace velstrand::py
