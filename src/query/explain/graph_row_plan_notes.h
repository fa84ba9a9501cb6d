// The planner and runtime notes of a graph-row physical plan in the
// vocabulary explain output shows: the steps of the planning pass
// (query/exec/rows/graph_row_plan_pass.h) rendered in their order, then the
// entries the runtime recorded, appended after the run. Rendering reads
// nothing but the records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "query/exec/rows/graph_row_plan_record.h"
#include "query/exec/rows/graph_row_run_record.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_edge_source.h"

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
};

// The entries, notes and warnings of the planning pass's steps, in step
// order; `options` are the query's (the caps a path's entry shows).
void append_plan_steps(GraphRowPlanNotes& notes, const std::vector<GraphRowPlanStep>& steps,
                       const GraphRowOptions& options);

// The entries a run recorded, rendered and appended in run order.
void append_run_record(GraphRowPlanNotes& notes, const GraphRowRunRecord& record);
void push_plan_note_text(GraphRowPlanNotes& notes, std::string text);
void push_plan_warning(GraphRowPlanNotes& notes, std::string warning);

// The explain name of a plan warning: its variant name, with two worded
// exceptions.
std::string plan_warning_explain_name(PlanWarning warning);
// The explain names of the warnings, ascending by bytes, each once.
std::vector<std::string> plan_warning_names(std::span<const PlanWarning> warnings);

// "always_false", "edge_property_projection", "metadata_only",
// "negated_filter": the kinds a filter leaves to verification, sorted.
std::vector<std::string> residual_predicate_kinds(const EdgeFilter& filter);

// "source=EmptyResult; reason=..." or "source=EdgeCandidateSource; " and
// each option's label, bound ends, plan and estimate, joined by " | ".
std::string edge_source_text(const EdgeSourceRecord& source);
// An alternative's detail: the planner's text, then for a costed anchor its
// source, estimate and warnings.
std::string plan_alternative_detail(const GraphRowPlanAlternative& alternative);

}  // namespace velstrand::query
