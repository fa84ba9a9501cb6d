// The explain of a pipeline request without running it: a plain Match +
// RETURN as its graph-row query's explain, any other pipeline stage by
// stage from its compiled form (the Match stages' graph-row plans, the
// other stages' detail lines and notes without run figures; CALL bodies
// and Union branches explained the same way), or, with `profile`, the plan
// one page run recorded. One read; nothing is written.
#pragma once

#include "engine/view/read_view.h"
#include "query/exec/stages/pipeline_run.h"
#include "query/explain/pipeline_explain.h"
#include "util/result.h"

namespace velstrand {
class DatabaseEngine;
}

namespace velstrand::query {

// The stage-by-stage explain of `pipeline` at `state` (its cursor, when
// given, checked against the pipeline first).
Result<GraphPipelineExplain> explain_pipeline_stages(const ReadView& view, const CompiledGraphPipeline& pipeline,
                                                     const PipelinePageState& state);

// The engine entry; "graph pipeline explain did not produce a plan" for a
// profiled page without one.
Result<GraphPipelineExplain> explain_graph_pipeline(DatabaseEngine& engine, const GraphPipelineQuery& query);

// The same without the graph-row delegation: stage by stage even for a
// pipeline that runs as one graph-row query (GQL explains its pipeline
// targets this way).
Result<GraphPipelineExplain> explain_graph_pipeline_natively(DatabaseEngine& engine, const GraphPipelineQuery& query);

}  // namespace velstrand::query
