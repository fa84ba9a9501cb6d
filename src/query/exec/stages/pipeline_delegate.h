// The delegated route of a pipeline: exactly a plain Match and a plain
// terminal RETURN (no DISTINCT, WHERE, SKIP, LIMIT or aggregate) run as one
// graph-row query, its cursor wrapped into the pipeline's delegated cursor
// form, so that such a pipeline pages, orders and hydrates exactly as the
// graph-row query does. Cursors never cross routes: each decoder refuses
// the other form's magic.
#pragma once

#include "query/exec/rows/graph_row_exec.h"
#include "query/exec/stages/pipeline_run.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_row_query.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

// Whether an item (of a list) or an ORDER BY expression holds an aggregate.
bool project_stage_has_aggregate(const GraphProjectStage& stage);

// The delegation test, in order: two stages, Match then Project, the Match
// neither optional nor edge-distinct, the Project a Return without
// DISTINCT, WHERE, SKIP, LIMIT or aggregate.
bool pipeline_delegates_to_graph_rows(const GraphPipelineQuery& query);

// The graph-row query of a pipeline that passes the test: its page skip
// within max_skip, its shape, its aliases and its referenced parameters
// checked (InvalidOperation), max_intermediate_bindings at most
// max_pipeline_rows, max_page_limit max_rows.
Result<GraphRowQuery> delegate_pipeline_to_graph_rows(const GraphPipelineQuery& query);

// The pipeline result of a graph-row page: columns, rows and plan carried
// over, the counters mapped, the pipeline-only ones 0, the next cursor
// left to the caller.
GraphPipelineResult build_delegated_pipeline_result(GraphRowQueryResult result);

// One delegated page on the engine: the cursor unwrapped, one read, the
// graph-row page, "graph pipeline exceeded max_pipeline_rows {}" past the
// row cap, the cursor wrapped, index health reported.
Result<GraphPipelineResult> run_delegated_pipeline(DatabaseEngine& engine, const GraphPipelineQuery& query);

}  // namespace velstrand::query
