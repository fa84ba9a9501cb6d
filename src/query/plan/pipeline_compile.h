// compile_graph_pipeline: the one entry through which a pipeline request
// becomes a CompiledGraphPipeline. It reads no store and no clock: the page
// and limit checks, the nesting cap, the referenced parameters, then each
// stage in order against the schema of the rows before it, then the
// terminal records. The first failure ends it; every failure is
// InvalidOperation.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "query/expr/graph_binding_schema.h"
#include "query/plan/compiled_pipeline.h"
#include "query/requests/graph_pipeline.h"
#include "util/result.h"

namespace velstrand::query {

// `input_schema`: the rows that enter the first stage (empty at top level).
// `depth`: the subquery depth (0 at top level). A request nested deeper
// than kMaxRequestNesting (query/expr/nesting.h), Union branches counted,
// is refused whatever its options allow.
Result<CompiledGraphPipeline> compile_graph_pipeline(const GraphPipelineQuery& query,
                                                     GraphBindingSchema input_schema, uint64_t depth);

// A top-level request compiled from `prepared`, the compiled form of an
// earlier request of the same shape (prepared_requests.h): the entry checks
// run again (the first step, and the only one a value such a request leaves
// out of its shape can fail), then the result is `prepared` with the
// request's page, the ids and keys of its Match stages' node patterns
// (Union branches included) and their read epoch, as compile_graph_pipeline
// would have built it, but for its fingerprints: left unfilled
// (`fingerprints_ready` false), for ensure_pipeline_fingerprints or the
// page (pipeline_run.h) to fill from the request when they are read. They
// cannot fail: the shape fixes the nesting their check reads. None (compile
// the request instead) for a `prepared` not compiled from such a request.
Result<std::optional<CompiledGraphPipeline>> compile_prepared_graph_pipeline(const GraphPipelineQuery& query,
                                                                              const CompiledGraphPipeline& prepared);
// The same in place: `compiled`, a copy of such a prepared form (whatever
// request it was rebound to since), takes the values of `query`. The entry
// checks fail before `compiled` changes; false leaves it part rebound, for
// the caller to drop.
Result<bool> rebind_prepared_graph_pipeline(const GraphPipelineQuery& query, CompiledGraphPipeline& compiled);

// A nested body (a CALL or EXISTS body, a Union branch): compiled as above
// but without its four fingerprints (`fingerprints_ready` stays false), as
// only the top-level request's are matched against a cursor.
Result<CompiledGraphPipeline> compile_nested_graph_pipeline(const GraphPipelineQuery& query,
                                                            GraphBindingSchema input_schema, uint64_t depth);

// Fills the four fingerprints of `compiled` from `query`, the request it
// was compiled from (for a Union branch, the branch request its stage
// compiler built), unless they are filled already.
Result<void> ensure_pipeline_fingerprints(CompiledGraphPipeline& compiled, const GraphPipelineQuery& query);

// The Project stage compiler (project_compile.cc): plain projections and,
// when an item or ORDER BY item holds an aggregate call, grouping.
Result<CompiledProjectStage> compile_project_stage(const GraphProjectStage& stage,
                                                   const GraphBindingSchema& input_schema,
                                                   const GraphPipelineQuery& query, uint64_t depth);

// The output name of a Project item: its alias, or the alias, property or
// field it reads ("n", "n.name", "e.valid_to"); "graph pipeline complex
// Project expressions require an alias" for anything else; reserved names
// are refused as a "projection alias", except GQL's hidden sort keys
// "__gql_sort_{n}" (columns a projection sorts on that a terminal RETURN
// does not return, and that no later clause can name).
Result<std::string> project_item_name(const GraphProjectItem& item);
bool is_gql_sort_key_alias(std::string_view alias);

// The aliases of a Match stage against the reserved prefixes: its node
// aliases ("node alias"; GQL's anonymous "__gql_anon_node_{n}" are
// allowed), then, in piece order and inside optional groups, its edge and
// path aliases ("edge alias", "path alias").
bool is_gql_anonymous_node_alias(std::string_view alias);
Result<void> check_node_alias_names(const std::vector<GraphNodePattern>& nodes);
Result<void> check_edge_alias_names(const std::vector<GraphPatternPiece>& pieces);

// The graph-row limits a pipeline's Match runs under: its own, with
// max_intermediate_bindings at most max_pipeline_rows (its cap error names
// the option, or both, that hold it) and max_page_limit max_rows.
GraphRowOptions graph_row_options_of(const GraphPipelineOptions& options);

// Whether an aggregate call occurs anywhere in `e`, EXISTS bodies included.
bool expr_contains_aggregate(const GraphExpr& e);

}  // namespace velstrand::query
