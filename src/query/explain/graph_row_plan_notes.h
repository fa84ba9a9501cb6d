// The planner notes of a graph-row physical plan, built when a request asks
// for its plan: the physical plan, its required segments and weighed
// alternatives, the candidate source of every node driver and the source,
// expansion and verification of every required edge, in the vocabulary
// explain output shows. Notes only describe: the node and edge queries
// planned here (capped at max_intermediate_bindings + 1 and max_frontier +
// 1) are never executed, and nothing here changes what the runtime does.
// The entries the runtime recorded are appended after the run.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "engine/view/read_view.h"
#include "query/exec/rows/graph_row_run_record.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_edge_source.h"
#include "query/plan/node_plan.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

struct PlanDetailNode {
  std::string kind;
  std::string detail;
  std::vector<PlanDetailNode> children;
  bool operator==(const PlanDetailNode&) const = default;
};

struct GraphRowRowOp {
  std::string kind;
  std::string detail;
  bool operator==(const GraphRowRowOp&) const = default;
};

struct GraphRowPlanNotes {
  std::vector<PlanDetailNode> entries;  // append only
  std::vector<GraphRowRowOp> row_ops;
  std::vector<std::string> notes;     // each once, in order of first insert
  std::vector<std::string> warnings;  // each once, in order of first insert
  std::set<std::string> described_aliases;
  std::map<std::string, std::vector<NodeId>> alias_candidate_ids;  // ascending, unique
};

// The entries a run recorded, rendered and appended in run order.
void append_run_record(GraphRowPlanNotes& notes, const GraphRowRunRecord& record);
void push_plan_note_text(GraphRowPlanNotes& notes, std::string text);
void push_plan_warning(GraphRowPlanNotes& notes, std::string warning);
void mark_alias_described(GraphRowPlanNotes& notes, const std::string& alias, const std::vector<NodeId>& ids);

// The explain name of a plan warning: its variant name, with two worded
// exceptions.
std::string plan_warning_explain_name(PlanWarning warning);
// The explain names of the warnings, ascending by bytes, each once.
std::vector<std::string> plan_warning_names(std::span<const PlanWarning> warnings);

// "always_false", "edge_property_projection", "metadata_only",
// "negated_filter": the kinds a filter leaves to verification, sorted.
std::vector<std::string> residual_predicate_kinds(const EdgeFilter& filter);

void write_node_candidate_notes(GraphRowPlanNotes& notes, const std::string& alias, const std::string& context,
                                const NodeQueryPlan& plan);

// Errors of the edge queries planned to describe the edge.
Result<void> write_edge_notes(GraphRowPlanNotes& notes, const ReadView& view, const GraphRowOptions& options,
                              const ResolvedGraphRowQuery& query, const std::vector<uint8_t>& edge_sources,
                              uint64_t edge);

// "source=EmptyResult; reason=..." or "source=EdgeCandidateSource; " and
// each option's label, bound ends, plan and estimate, joined by " | ".
std::string edge_source_text(const EdgeSourceRecord& source);
// An alternative's detail: the planner's text, then for a costed anchor its
// source, estimate and warnings.
std::string plan_alternative_detail(const GraphRowPlanAlternative& alternative);

// The entries of a plan's required segments and alternatives and its
// planner notes, with the planner's fixed note: the part of the notes a
// nested optional group's plan contributes too.
void write_plan_segment_entries(GraphRowPlanNotes& notes, const ResolvedGraphRowQuery& resolved,
                                const GraphRowPhysicalPlan& plan);

// Where a node-only query's page resumes, for its fast-path note. A Match
// stage of a pipeline is not paged (it hands every row to the next stage)
// and never takes the fast path, so its notes leave the page window out.
struct GraphRowNotesPage {
  std::optional<NodeId> after;  // the cursor's node
  uint64_t emitted_rows = 0;
  bool paged = true;
};

// The notes of a physical plan, in their fixed order. Fails with the
// planning errors of the node queries it describes (but those of anchor
// alternatives, which are left out), the page window errors of the
// node-only fast path and the errors of the edge notes.
Result<GraphRowPlanNotes> plan_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                               const GraphRowNotesPage& page, const ResolvedGraphRowQuery& resolved,
                                               const GraphRowPhysicalPlan& plan);
// The same notes appended to `notes`, whose described aliases are not
// described again.
Result<void> plan_graph_row_query(const ReadView& view, const NormalizedGraphRowQuery& query,
                                  const GraphRowNotesPage& page, const ResolvedGraphRowQuery& resolved,
                                  const GraphRowPhysicalPlan& plan, GraphRowPlanNotes& notes);

}  // namespace velstrand::query
