// The stage compilers that compile_graph_pipeline calls besides Match and
// Project: ShortestPath, CALL and Union, and the EXISTS subqueries of
// predicates. Each works on copies: the schema it is given changes only
// where the contract says, and only when it succeeds. Every failure is
// InvalidOperation; errors of a nested compile come back unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "query/plan/compiled_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

Result<CompiledShortestPathStage> compile_shortest_path_stage(const GraphShortestPathStage& stage,
                                                              const GraphBindingSchema& current,
                                                              const GraphPipelineQuery& query);

// The import schema of a subquery over the outer schema.
Result<SubqueryImports> compile_subquery_imports(const GraphBindingSchema& outer,
                                                 const std::vector<std::string>& aliases);

// Compiles the inner query at depth + 1 over its imports (refused past
// max_subquery_depth) with the parent's parameters and options and a page
// of max_pipeline_rows rows, and appends its output columns.
Result<CompiledCallStage> compile_call_stage(const GraphSubqueryStage& stage, const GraphBindingSchema& current,
                                             const GraphPipelineQuery& query, uint64_t depth);

// Compiles every EXISTS subquery in `e` (depth-first, in child order) at
// depth + 1, adds its result column "__vl_exists_{}" (the first free number
// from the count compiled so far) to `schema` and replaces it in `e` by a
// Binding of that column. On failure `e` and `schema` may hold a partial
// rewrite: callers work on copies.
Result<std::vector<CompiledExistsSubquery>> compile_exists_subqueries(GraphExpr& e, GraphBindingSchema& schema,
                                                                      const GraphPipelineQuery& query,
                                                                      uint64_t depth);

// Compiles each branch over a copy of `current` at the same depth and
// reconciles their columns into one output schema.
Result<CompiledUnionStage> compile_union_stage(const GraphUnionStage& stage, const GraphBindingSchema& current,
                                               const GraphPipelineQuery& query, uint64_t depth);

}  // namespace velstrand::query
