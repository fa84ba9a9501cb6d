// The CALL stage: the inner pipeline run once per distinct correlation key
// of the incoming rows (the canonical values of the imported slots), in
// ascending key order, and each incoming row joined with the inner rows of
// its key, in input order and the inner order. Every invocation is charged
// to the stage's max_subquery_invocations and to the page's budget before
// any inner pipeline runs; the joined rows are bounded by max_pipeline_rows
// before they are built. A row that the inner run returns nothing for
// contributes no row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/exec/stages/pipeline_stages.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

using CallStageResult = SubqueryStageResult;

// `rows` are in the stage's input schema and are consumed. Rows get
// distinct cursor keys: the incoming key extended by the inner row's
// position as 8 big-endian bytes.
Result<CallStageResult> run_call_stage(PipelineRunContext& ctx, const CompiledCallStage& stage,
                                       std::vector<GraphBindingRow> rows, const GraphPipelineOptions& options);

// One nested run over `input`: its stages, then its final order (no
// cursor); then with `cap_mode` "graph row {} exceeded configured cap {}"
// ("max_pipeline_rows") for more rows than the inner pipeline's cap, and
// without it the rows cut to the inner page (max_rows and page limit).
Result<PipelineStageOutput> run_subquery_pipeline(PipelineRunContext& ctx, const CompiledGraphPipeline& pipeline,
                                                  std::vector<GraphBindingRow> input, bool cap_mode);

// A new row of the inner input schema with each import carried from
// `outer` (read, then bound by the target's kind).
Result<GraphBindingRow> seed_import_row(const GraphBindingRow& outer, const SubqueryImports& imports);

}  // namespace velstrand::query
