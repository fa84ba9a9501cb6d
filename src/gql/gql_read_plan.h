// The read plans of explain_gql and include_plan: the row-operation codes of
// a lowered read, and the plan of a pipeline target rendered from its
// pipeline explain (the stage, row-op and cursor lines of `native_plan`,
// the row-op kinds the explain holds, the residual filters as text).
// Renderers only copy and format; they cannot fail.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gql/gql_driver.h"
#include "gql/lower/gql_lower_read.h"
#include "query/explain/pipeline_explain.h"

namespace velstrand::gql {

enum class GqlRowOpCode : uint8_t { ResidualFilter = 0, Projection = 1, Sort = 2, Skip = 3, Limit = 4 };

// "residual_filter", "projection", "sort", "skip", "limit".
std::string_view gql_row_op_name(GqlRowOpCode code);

// The row operations of a graph-row read in the order they apply:
// residual_filter, sort, skip, limit when the read has them, and always
// projection last.
std::vector<GqlRowOpCode> gql_graph_row_ops(const GqlLoweredRead& read);

// "residual filter: {}" per residual WHERE conjunct of the read.
std::vector<std::string> gql_residual_lines(const GqlLoweredRead& read);

// The read plan of a pipeline target: the explain's columns and lines, the
// read's pushed-down and residual texts, no projection, the row-op kinds
// that the explain holds, and the read's and the explain's warnings sorted,
// each once.
GqlReadPlan render_pipeline_explain(const GqlLoweredRead& read, const query::GraphPipelineExplain& explain);

// The statement plan around it, its notes the lowering's plan notes, the
// explain's and its stages' notes, sorted, each once.
GqlStatementPlan render_gql_pipeline_plan(const GqlLoweredRead& read, const query::GraphPipelineExplain& explain);

}  // namespace velstrand::gql
