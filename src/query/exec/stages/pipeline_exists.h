// EXISTS subqueries of a stage's predicate: each answered once per
// distinct correlation key of the rows (charged to the page's subquery
// budget), the answer stored as a Bool into the subquery's result column,
// which the predicate reads in its place.
//
// An answer comes from one of three routes, which agree: a Union body asks
// its branches in order and stops at the first that finds a row; a body
// whose rows can only be its Match stage's rows, passed through, is a probe
// that stops the graph-row run at its first row (a LIMIT 0 body finds
// nothing without running); any other body runs whole, cut to its page.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/exec/stages/pipeline_stages.h"
#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

struct ExistsResult {
  GraphPipelineStats stats;
  IndexHealthObservations index_health;
  uint64_t evaluations = 0;
  uint64_t cache_hits = 0;
};

// Fills each subquery's result slot of every row (rows in the schema the
// subqueries were compiled over). "graph pipeline EXISTS exceeded
// max_subquery_invocations {}" when a new key finds the budget used up.
Result<ExistsResult> run_exists_subqueries(PipelineRunContext& ctx, std::span<const CompiledExistsSubquery> subqueries,
                                           std::span<GraphBindingRow> rows);

// Whether an EXISTS body is answered without running it whole: a Union, a
// pass-through Match probed for its first row, or a LIMIT 0 body.
bool exists_body_is_probed(const CompiledGraphPipeline& body);

}  // namespace velstrand::query
