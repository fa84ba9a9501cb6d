// The read plans of explain_gql and include_plan: the row-operation codes of
// a lowered read, and the plan of a pipeline target rendered from its
// pipeline explain (the stage, row-op and cursor lines of `native_plan`,
// the row-op kinds the explain holds, the residual filters as text).
// Renderers only copy and format; they cannot fail.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "gql/lower/gql_result.h"
#include "gql/lower/read/gql_lower_read.h"
#include "gql/syntax/gql_options.h"
#include "query/explain/graph_row_explain.h"
#include "query/explain/pipeline_explain.h"
#include "query/requests/normalized_graph_row_query.h"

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

// The plan of a graph-row read that is not run (LIMIT 0): its projection
// one "output column: {}" line per column, then one "order key {}: {} {}"
// line per ORDER BY item (1-based, key, Asc or Desc), in written order;
// the lowered read's warnings.
GqlReadPlan render_gql_graph_row_plan(const GqlLoweredRead& read, const std::vector<GqlOutputColumn>& columns,
                                      const std::vector<GqlOrderItem>& order_items,
                                      const GqlGraphRowBinding* bound = nullptr);

// The plan of a graph-row read that was explained or run: the projection
// holds the selected-field lines of the normalized query's residual, order
// and output needs and of each return item, the output column and order
// key lines, sorted, each once; then the graph-row explain's plan, row-op,
// order, cursor, caps and note lines in that order. The warnings are the
// read's and the explain's, sorted, each once.
GqlReadPlan explain_gql_graph_rows(const GqlLoweredRead& read, const std::vector<GqlOutputColumn>& columns,
                                   const std::vector<GqlOrderItem>& order_items, const GqlOptions& options,
                                   const query::NormalizedGraphRowQuery& normalized,
                                   const query::GraphRowExplain& explain, const GqlGraphRowBinding* bound = nullptr);

// The read plan of a pipeline target: the explain's columns and lines, the
// read's pushed-down (those of `bound` when there is one) and residual
// texts, no projection, the row-op kinds that the explain holds, and the
// read's and the explain's warnings sorted, each once.
GqlReadPlan render_pipeline_explain(const GqlLoweredRead& read, const query::GraphPipelineExplain& explain,
                                    const GqlGraphRowBinding* bound = nullptr);

// The statement plan around it, its notes the lowering's plan notes, the
// explain's and its stages' notes, sorted, each once.
GqlStatementPlan render_gql_pipeline_plan(const GqlLoweredRead& read, const query::GraphPipelineExplain& explain,
                                          const GqlGraphRowBinding* bound = nullptr);

}  // namespace velstrand::gql
