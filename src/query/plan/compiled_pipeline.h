// CompiledGraphPipeline: a pipeline request after compilation
// (pipeline_compile.h), the record its executor and explain read. Every
// stage is compiled against the schema of the rows the stage before it
// emits; each compiled stage keeps that input, the schema of its own rows
// and the carries between them. Everything is an owned copy: the request
// may go away once the compile returns. Copies are deep (nested bodies in
// boxes, query/expr/graph_box.h).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "query/expr/graph_binding_schema.h"
#include "query/expr/graph_bound_expr.h"
#include "query/expr/graph_box.h"
#include "query/expr/graph_projection.h"
#include "query/plan/graph_fingerprint.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_resolve.h"
#include "query/plan/pipeline_params.h"
#include "query/plan/pipeline_schema.h"
#include "query/requests/graph_page.h"
#include "query/requests/graph_pipeline.h"
#include "query/requests/graph_property_needs.h"
#include "query/requests/normalized_graph_row_query.h"

namespace velstrand::query {

using BoundOrderItem = std::pair<BoundGraphExpr, GraphOrderDirection>;

struct CompiledGraphPipeline;

// What a CALL stage or an EXISTS subquery sees of the outer row: the
// imported aliases, each with its outer slot's kind and nullable mark.
struct SubqueryImports {
  GraphBindingSchema schema;  // exactly the imports, in import order
  std::vector<std::string> aliases;
  std::vector<SlotRef> outer_slots;  // in import order
  std::vector<SlotCarry> carry;  // outer slot to import slot
};

// One EXISTS subquery of a predicate, answered into a named scalar column
// "__vl_exists_{}" that the predicate reads in its place.
struct CompiledExistsSubquery {
  SlotRef result_slot;
  GraphBox<CompiledGraphPipeline> pipeline;
  std::string result_name;
  SubqueryImports imports;
  // Some RETURN of the inner query (or of a Union branch in it) has LIMIT
  // the unsigned literal 1.
  bool internal_limit = false;
};

// The predicate an optional Match applies to its candidate rows, over its
// own copy of the stage schema (with the EXISTS result columns).
struct OptionalCandidateFilter {
  GraphBindingSchema schema;
  BoundGraphExpr predicate;
  GraphPropertyNeeds needs;
  std::vector<CompiledExistsSubquery> exists;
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
  // What resolution made of `query` under one label catalogue, shared by
  // every copy of the stage: a prepared pipeline's copies differ only in
  // the node ids and keys, which the memo leaves out.
  std::shared_ptr<GraphRowResolutionMemo> resolution = std::make_shared<GraphRowResolutionMemo>();
  // The edges' own sources its planning made over one view, shared alike.
  std::shared_ptr<GraphRowEdgeSourceMemo> edge_sources = std::make_shared<GraphRowEdgeSourceMemo>();
};

// A ShortestPath endpoint: a node slot of the incoming rows, a fixed id or
// a fixed (label, key).
struct CompiledShortestPathEndpoint {
  struct Slot {
    std::string alias;
    SlotRef slot;
  };
  std::variant<Slot, uint64_t, NodeKeyQuery> v;  // Slot 0, NodeId 1, NodeKey 2
};

struct CompiledShortestPathStage {
  CompiledShortestPathEndpoint from;
  CompiledShortestPathEndpoint to;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::vector<std::string> edge_label_filter;  // ascending by bytes, unique
  uint8_t min_hops = 1;
  uint8_t max_hops = 1;  // min_hops <= max_hops <= max_path_hops
  std::optional<std::string> weight_field;
  std::optional<double> max_cost;
  GraphShortestPathMode mode = GraphShortestPathMode::One;
  std::optional<uint64_t> max_paths;
  bool optional = false;
  std::string output_path_alias;
  SlotRef path_slot;  // in the output schema
  GraphBindingSchema output_schema;  // the incoming schema and the path slot
  std::vector<SlotCarry> carry;  // incoming schema to output schema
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

// What a Project stage hydrates. It is held apart from the stage, and only
// once some expression needs anything: a plain WITH needs nothing, and the
// three empty sets would be close to half the stage's size.
struct ProjectStageNeeds {
  GraphPropertyNeeds projection;  // over the input schema
  GraphPropertyNeeds filter;  // over the output schema
  GraphPropertyNeeds order;  // over the output schema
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
  std::vector<CompiledExistsSubquery> exists_predicates;  // of the WHERE, in walk order
  std::vector<BoundOrderItem> order;  // over the output schema
  uint64_t skip = 0;
  std::optional<uint64_t> limit;
  // Boxed for the same reason as the needs: few stages group.
  GraphBox<ProjectAggregation> aggregation;
  GraphBox<ProjectStageNeeds> needs;  // empty while the stage needs nothing

  const GraphPropertyNeeds& projection_needs() const { return needs ? needs->projection : no_needs(); }
  const GraphPropertyNeeds& filter_needs() const { return needs ? needs->filter : no_needs(); }
  const GraphPropertyNeeds& order_needs() const { return needs ? needs->order : no_needs(); }
  // The needs to merge into, made on first use.
  ProjectStageNeeds& needs_to_fill() {
    if (!needs) needs = GraphBox<ProjectStageNeeds>(ProjectStageNeeds{});
    return *needs;
  }

 private:
  static const GraphPropertyNeeds& no_needs() {
    static const GraphPropertyNeeds none;
    return none;
  }
};

// One output column of the pipeline: its projection and the column's slot
// in the terminal schema, as a bound expression.
struct ResolvedReturnItem {
  GraphItemProjection projection;
  BoundGraphExpr expr;
};

// A CALL stage: the inner pipeline runs per incoming row over the imports,
// and its output columns are appended to the row.
struct CompiledCallStage {
  GraphBox<CompiledGraphPipeline> pipeline;
  GraphBindingSchema input_schema;
  GraphBindingSchema output_schema;  // the input and one slot per output column
  std::vector<SlotCarry> outer_carry;  // input schema to output schema
  SubqueryImports imports;
  std::vector<SlotCarry> output_carry;  // inner terminal slot to output slot, per column
  std::vector<std::string> columns;  // the inner output order
};

struct CompiledUnionBranch {
  GraphBox<CompiledGraphPipeline> pipeline;
  std::vector<SlotCarry> carry;  // branch terminal slot to output slot, per column
};

// The terminal Union: its rows are the branches' rows, each numbered in
// "__vl_union_order" (scalar slot 0 of the output schema).
struct CompiledUnionStage {
  std::vector<CompiledUnionBranch> branches;
  GraphBindingSchema output_schema;
  std::vector<SlotRef> element_scalar_slots;  // scalar columns that may hold elements
  std::vector<SlotRef> visible_slots;  // what UNION DISTINCT compares
  std::vector<std::string> columns;
  std::vector<GraphItemProjection> projections;  // unified, per column
  SlotRef union_order_slot;
  bool all = false;
};

// Alternatives in the order Match, ShortestPath, Project, Call, Union. The
// Match stage is boxed: it is several times the size of the others, and a
// long chain of WITH stages would otherwise pay for it in every element.
using CompiledPipelineStage = std::variant<GraphBox<CompiledMatchStage>, CompiledShortestPathStage,
                                           CompiledProjectStage, CompiledCallStage, CompiledUnionStage>;

// The Match stage of `s`, or null when `s` is another kind.
inline const CompiledMatchStage* match_stage_if(const CompiledPipelineStage& s) {
  const auto* box = std::get_if<GraphBox<CompiledMatchStage>>(&s);
  return box != nullptr ? box->get() : nullptr;
}
inline CompiledMatchStage* match_stage_if(CompiledPipelineStage& s) {
  auto* box = std::get_if<GraphBox<CompiledMatchStage>>(&s);
  return box != nullptr ? box->get() : nullptr;
}

struct CompiledGraphPipeline {
  // What a native cursor must carry to resume this pipeline
  // (fingerprint_graph_pipeline): the stages, the terminal order, the output
  // columns and options, the referenced parameters. Never the page, the
  // options or parameters no stage reads; each page adds its epoch and skip
  // to the query fingerprint (fingerprint_pipeline_page).
  GraphFingerprint query_fingerprint = 0;
  GraphFingerprint order_fingerprint = 0;
  GraphFingerprint output_fingerprint = 0;
  GraphFingerprint params_fingerprint = 0;
  // False until the four are filled: a nested body's stay empty until
  // ensure_pipeline_fingerprints (pipeline_compile.h) fills them.
  bool fingerprints_ready = false;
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

  // The four fingerprints in cursor order.
  GraphRowFingerprints fingerprints() const {
    return {query_fingerprint, order_fingerprint, output_fingerprint, params_fingerprint};
  }
};

}  // namespace velstrand::query
