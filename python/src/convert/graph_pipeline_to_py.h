// The graph pipeline dicts: the explain dict (explain_graph_pipeline, and
// "plan" of query_graph_pipeline with include_plan) with its thirteen keys
// in order ("columns", "effective_at_epoch", "fingerprint", "stages",
// "row_ops", "order", "cursor", "projection", "caps", "summaries",
// "stats", "warnings", "notes"), its stage dicts, the statistics dict and
// the echo of the twenty effective limits. The order, cursor, projection,
// summaries and row-operation dicts are the graph-row explain's.
// Needs the interpreter lock; a failure returns no partial dict.
#pragma once

#include "errors.h"
#include "py_ref.h"
#include "query/exec/stages/pipeline_stats.h"
#include "query/explain/pipeline_explain.h"
#include "query/requests/graph_pipeline.h"

namespace velstrand::py {

PyResult<PyRef> pipeline_explain_to_py(query::GraphPipelineExplain explain);
PyResult<PyRef> pipeline_stats_to_py(const query::GraphPipelineStats& stats);
// The twenty limits; include_plan and profile are not echoed.
PyResult<PyRef> pipeline_options_to_py(const query::GraphPipelineOptions& options);

}  // namespace velstrand::py
