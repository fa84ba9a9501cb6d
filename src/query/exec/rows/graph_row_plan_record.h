// What a graph-row plan is, recorded for explain when a request asks for
// its plan: the planning pass (graph_row_plan_pass.h) writes one step per
// thing the planner notes describe (the physical plan, its required
// segments and weighed alternatives, the candidate source of every node
// driver, the source, expansion and verification of every required edge,
// the optional groups and paths), the run appends its own record, and the
// query's and the page's facts are copied beside them. Plain data only:
// query/explain renders the record after the run, and nothing here is
// text that explain shows but names and figures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/api/edge_direction.h"
#include "query/exec/rows/graph_row_run_record.h"
#include "query/expr/filter_expr.h"
#include "query/expr/plan_warning.h"
#include "query/plan/edge_plan.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/node_plan.h"
#include "query/requests/graph_row_query.h"

namespace velstrand::query {

// The warnings the resolution of the query (or of a group) gave.
struct ResolvedWarningsStep {
  std::vector<PlanWarning> warnings;
};

struct FixedPathComposeStep {
  std::string path_alias;
  uint64_t nodes = 0;
  uint64_t edges = 0;
};

// An optional group's slots, written by slot_list_text.
struct OptionalApplyStep {
  uint64_t piece_index = 0;
  uint64_t pieces = 0;
  std::string introduced_slots;
  std::string dependency_slots;
  std::string left_slots;
  bool where_present = false;
};

struct VariableLengthPathStep {
  uint64_t piece_index = 0;
  std::string path;  // variable_length_path_label
  std::string from_alias;
  std::string to_alias;
  uint64_t min_hops = 0;
  uint64_t max_hops = 0;
  EdgeDirection direction = EdgeDirection::Outgoing;
  bool path_alias = false;
  bool edge_alias = false;
  bool distinct_ends = false;  // VariableLengthPathRuntime's
};

// The alias of each edge a plan lists, in its order; none for a hidden
// edge (or a position past the query's edges).
using EdgeAliasOrder = std::vector<std::optional<std::string>>;

struct GraphRowPhysicalPlanStep {
  uint64_t nodes = 0;
  uint64_t fixed_edges = 0;
  uint64_t fixed_path_compositions = 0;
  uint64_t optional_groups = 0;
  uint64_t variable_length_paths = 0;
  GraphRowInitialDriver initial_driver;
  // The node aliases the incoming rows bind (", " between them) when the
  // run starts from those rows instead of the driver's empty binding row:
  // a stage after the first whose pieces form no required segment.
  std::optional<std::string> incoming_aliases;
  EdgeAliasOrder physical_edge_order;
};

struct RecordedRequiredSegment {
  uint64_t segment_id = 0;
  std::vector<GraphPrecedingPiece> barriers_before;
  GraphRowInitialDriver driver;
  EdgeAliasOrder edge_order;
};

// A plan's required segments, its alternatives and its planner notes:
// what a nested optional group's plan contributes too.
struct PlanSegmentsStep {
  std::vector<RecordedRequiredSegment> segments;
  std::vector<GraphRowPlanAlternative> alternatives;
  std::vector<std::string> planner_notes;
};

// A node query planned to describe an alias's candidates.
struct NodeCandidateStep {
  std::string alias;
  std::string context;
  NodeQueryPlan plan;
};

// Rows start from one empty binding row (no segment) or from the current
// frontier (a segment after the first), or from the incoming rows, which
// bind `seeded_alias` already: the node alias that anchors the segment, or
// without a segment the node aliases (", " between them) the pieces
// expand from.
struct InitialRowsStep {
  std::optional<uint64_t> segment;
  std::optional<std::string> seeded_alias;
};

struct SegmentBarrierStep {
  uint64_t segment_id = 0;
  std::vector<GraphPrecedingPiece> barriers_before;
};

struct ExplicitEdgeIdsStep {
  std::optional<std::string> edge_alias;
  uint64_t ids = 0;
  std::optional<std::vector<LabelId>> label_ids;
};

// An edge query planned to describe an edge's candidates (one per label
// of the edge's label filter).
struct EdgeCandidateStep {
  std::optional<std::string> edge_alias;
  std::string context;
  std::optional<LabelId> label;
  EdgeQueryPlan plan;
};

// An edge source that reads nothing: the edge's label is unknown, or the
// planner chose the empty source.
struct EmptyEdgeSourceStep {
  std::optional<std::string> edge_alias;
  bool unknown_label = false;
};

struct AdjacencyExpansionStep {
  std::optional<std::string> edge_alias;
  EdgeDirection direction = EdgeDirection::Outgoing;
  std::string from_alias;
  bool from_bound = false;
  std::string to_alias;
  bool to_bound = false;
  std::optional<std::vector<LabelId>> label_ids;
};

// An edge that no alias anchors and no filter narrows, without
// allow_full_scan.
struct RejectedUnanchoredEdgeStep {
  std::optional<std::string> edge_alias;
};

// The verification of an edge and of its endpoint nodes.
struct EdgeVerificationStep {
  std::optional<std::string> edge_alias;
  EdgeFilter filter;
  std::string from_alias;
  std::string to_alias;
};

using GraphRowPlanStep =
    std::variant<ResolvedWarningsStep, FixedPathComposeStep, OptionalApplyStep, VariableLengthPathStep,
                 GraphRowPhysicalPlanStep, PlanSegmentsStep, NodeCandidateStep, InitialRowsStep, SegmentBarrierStep,
                 ExplicitEdgeIdsStep, EdgeCandidateStep, EmptyEdgeSourceStep, AdjacencyExpansionStep,
                 RejectedUnanchoredEdgeStep, EdgeVerificationStep>;

// The aliases one need group names, each written by fmt's "{}".
struct NeedGroupKeys {
  std::vector<std::string> nodes;
  std::vector<std::string> edges;
  std::vector<std::string> paths;
  std::vector<std::string> hidden_edges;
  std::vector<std::string> hidden_paths;

  uint64_t entries() const {
    return nodes.size() + edges.size() + paths.size() + hidden_edges.size() + hidden_paths.size();
  }
};

// What explain shows of the normalized query itself.
struct GraphRowQueryFacts {
  std::vector<std::string> columns;
  GraphOutputOptions output;
  std::array<NeedGroupKeys, 4> needs;  // by GraphNeedGroup
  uint64_t optional_groups = 0;        // at any depth
  uint64_t variable_length_paths = 0;  // at any depth
  uint64_t fixed_path_scopes = 0;
  uint64_t rows_planned = 0;  // top-level pieces and node patterns
  bool where_present = false;
  bool explicit_order = false;
  uint64_t order_items = 0;
  uint64_t return_items = 0;
  uint64_t binding_slots = 0;
  bool at_epoch = false;
  uint64_t page_skip = 0;
  uint64_t page_limit = 0;
  std::optional<uint64_t> logical_row_limit;
  GraphRowOptions options;
};

// The positions of a decoded cursor explain shows.
struct GraphRowPlanCursor {
  uint64_t page_sequence = 0;
  uint64_t original_skip = 0;
  uint64_t emitted_rows = 0;
  int64_t at_epoch = 0;
};

// The page a plan describes: whether the request carried a cursor text,
// the cursor once decoded, and the rows emitted before the page.
struct GraphRowPlanPage {
  bool cursor_supplied = false;
  std::optional<GraphRowPlanCursor> cursor;
  uint64_t emitted_rows = 0;
};

struct GraphRowPlanRecord {
  std::vector<GraphRowPlanStep> steps;  // in planning order
  GraphRowRunRecord run;                // empty for a standalone explain
  GraphRowQueryFacts query;
  std::string fingerprint;  // 32 lower-case hex digits, or empty
  int64_t effective_at_epoch = 0;
  GraphRowPlanPage page;
  std::optional<GraphRowExecutionSummary> summary;  // with a run only
};

}  // namespace velstrand::query
