// CompiledGraphPipeline: a pipeline request after compilation
// (pipeline_compile.h), the record its executor and explain read. Every
// stage is compiled against the schema of the rows the stage before it
// emits; each compiled stage keeps that input, the schema of its own rows
// and the carries between them. Everything is an owned copy: the request
// may go away once the compile returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/plan/pipeline_params.h"
#include "query/plan/pipeline_schema.h"
#include "query/requests/graph_binding_schema.h"
#include "query/requests/graph_bound_expr.h"
#include "query/requests/graph_page.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_projection.h"
#include "query/requests/graph_property_needs.h"
#include "query/requests/normalized_graph_row_query.h"

namespace velstrand::query {

using BoundOrderItem = std::pair<BoundGraphExpr, GraphOrderDirection>;

// The predicate an optional Match applies to its candidate rows, over its
// own copy of the stage schema.
struct OptionalCandidateFilter {
  GraphBindingSchema schema;
  BoundGraphExpr predicate;
  GraphPropertyNeeds needs;
};

struct CompiledMatchStage {
  NormalizedGraphRowQuery query;  // owns the stage schema M
  GraphBindingSchema output_schema;  // M with the cursor key
  std::vector<SlotCarry> output_carry;  // M to the output schema
  std::vector<SlotCarry> input_carry;  // the incoming schema to M
  std::vector<SlotRef> carried_slots;  // the slots of M input rows bind
  std::vector<SlotRef> new_nullable_slots;  // nullable slots the stage introduces
  std::optional<OptionalCandidateFilter> optional_candidate_filter;
  SlotRef cursor_key;  // in the output schema
  bool optional = false;
};

// One output column of a Project stage. Exactly one of `source` (a slot
// passed through), `row_expr` (computed per incoming row) and `group_expr`
// (computed per group) is set.
struct ProjectColumn {
  std::string name;
  std::optional<std::string> text;  // absent for a pass-through column in plain mode
  GraphItemProjection projection;
  SlotRef slot;  // in the output schema
  std::optional<SlotRef> source;  // in the input schema
  std::optional<BoundGraphExpr> row_expr;  // over the input schema
  std::optional<BoundGraphExpr> group_expr;  // over the grouping schema
};

struct ProjectGroupKey {
  std::string text;
  SlotRef slot;  // in the grouping schema
  BoundGraphExpr expr;  // over the input schema
};

struct ProjectAggregateCall {
  std::string label;  // "count(*)", "sum(DISTINCT n.age)"
  GraphAggregateFunction function = GraphAggregateFunction::Count;
  bool distinct = false;
  std::optional<BoundGraphExpr> arg;  // over the input schema; absent for count(*)
  SlotRef slot;  // in the grouping schema
};

// A hidden "__gql_order_{}" output column computed from the grouping row
// for an ORDER BY item the output columns cannot express.
struct ProjectOrderOutput {
  BoundGraphExpr expr;  // over the grouping schema
  SlotRef slot;  // in the output schema
};

struct ProjectAggregation {
  // "__gql_group_{}" per key, then "__gql_agg_{}" per call, all nullable.
  GraphBindingSchema grouping_schema;
  std::vector<ProjectGroupKey> group_keys;  // empty: one global group
  std::vector<ProjectAggregateCall> aggregate_calls;
  std::vector<ProjectOrderOutput> aggregate_order_outputs;
  std::optional<SlotRef> cursor_key_slot;  // in the output schema
};

struct CompiledProjectStage {
  GraphProjectKind kind = GraphProjectKind::Return;
  bool distinct = false;
  GraphBindingSchema input_schema;
  GraphBindingSchema output_schema;
  std::vector<SlotCarry> carry;  // the cursor key, when the input has one
  std::vector<ProjectColumn> columns;
  std::vector<std::string> column_names;
  std::vector<SlotRef> visible_slots;  // what DISTINCT compares
  std::optional<BoundGraphExpr> filter;  // over the output schema
  std::vector<BoundOrderItem> order;  // over the output schema
  uint64_t skip = 0;
  std::optional<uint64_t> limit;
  std::optional<ProjectAggregation> aggregation;
  GraphPropertyNeeds projection_needs;  // over the input schema
  GraphPropertyNeeds filter_needs;  // over the output schema
  GraphPropertyNeeds order_needs;  // over the output schema
};

// One output column of the pipeline: its projection and the column's slot
// in the terminal schema, as a bound expression.
struct ResolvedReturnItem {
  GraphItemProjection projection;
  BoundGraphExpr expr;
};

// Alternatives in the order Match, Project; the other stage kinds are not
// compiled yet.
using CompiledPipelineStage = std::variant<CompiledMatchStage, CompiledProjectStage>;

struct CompiledGraphPipeline {
  GraphPropertyNeeds output_needs;  // what the final page hydrates
  GraphPipelineOptions options;
  GraphPageRequest page;
  GraphBindingSchema input_schema;
  GraphBindingSchema output_schema;  // the terminal stage's rows
  std::vector<CompiledPipelineStage> stages;  // one per request stage
  std::vector<std::string> columns;  // in output order
  // Scalar slots of the terminal schema that may hold a node, edge or path.
  std::vector<SlotRef> element_scalar_slots;
  std::vector<ResolvedReturnItem> return_items;  // in column order
  std::vector<BoundOrderItem> order;  // the terminal Project's ORDER BY
  GraphOutputOptions output;
  // Every parameter a stage references, ascending by name: what the
  // parameter fingerprint covers.
  GraphReferencedParams referenced_params;
  bool has_call_stage = false;
};

}  // namespace velstrand::query
