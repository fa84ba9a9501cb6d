// What a graph-row run records of itself when a plan was asked for: one
// entry per runtime piece (its kind and the figures it reports) and per
// edge source read (which source was planned, which one was read, what it
// fell back to and how many candidates it gave), in run order. The edge
// plans a read ran are kept as plans; the explain side renders the record
// after the run, beneath the planner's notes. The names the entries print
// (binding slots, edge directions) are given here so the runtime and the
// explain side spell them alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/api/edge_direction.h"
#include "query/exec/ids/edge_delegated.h"
#include "query/expr/graph_binding_schema.h"
#include "query/plan/edge_plan.h"
#include "query/plan/graph_row_edge_source.h"

namespace velstrand::query {

// A runtime piece's entry: its kind ("OptionalApplyRuntime", ...) and its
// detail text.
struct GraphRowRuntimeNote {
  std::string kind;
  std::string detail;
};

// One edge step's source read. Its detail reads "planned_driver={};
// materialized_source={}; fallback_source={}; {skip_flag}={skipped}; " and
// then "verified_candidates={}" when given, else
// "subset_intersection_source_materialized={}". The materialized source is
// `materialized_prefix` followed by the delegated description when there
// is one, else the plans joined by "|", else `materialized`; the subset
// part is "too_broad", the re-planned roots joined by "|", or "none".
struct GraphRowSourceReadNote {
  std::optional<std::string> edge_alias;
  EdgeCandidateSourceKind choice = EdgeCandidateSourceKind::ExplicitIds;
  uint64_t candidates = 0;
  std::string planned_driver;
  std::string materialized_prefix;
  std::optional<DelegatedEdgeDescription> delegated;
  std::vector<EdgePlanNode> materialized_plans;
  std::string materialized = "none";
  std::string fallback = "none";
  std::string_view skip_flag = "skipped_due_to_empty_frontier";
  bool skipped = false;
  std::optional<uint64_t> verified_candidates;
  bool subset_too_broad = false;
  std::vector<EdgePlanNode> subset_plans;
};

using GraphRowRunEntry = std::variant<GraphRowRuntimeNote, GraphRowSourceReadNote>;

struct GraphRowRunRecord {
  std::vector<GraphRowRunEntry> entries;  // in run order

  void runtime(std::string kind, std::string detail) {
    entries.emplace_back(GraphRowRuntimeNote{std::move(kind), std::move(detail)});
  }
};

// The counters a page run keeps of its rows and caps: the first of a
// page's statistics, and what the explain's cap-pressure note reports.
struct GraphRowRunFigures {
  uint64_t rows_returned = 0;
  uint64_t rows_after_filter = 0;
  uint64_t rows_seen_for_page = 0;
  uint64_t intermediate_bindings_peak = 0;
  uint64_t frontier_peak = 0;
  uint64_t paths_enumerated = 0;
};

// What a run with include_plan measured, and whether its page has a
// successor.
struct GraphRowExecutionSummary : GraphRowRunFigures {
  bool next_cursor = false;
};

// "none", or "{alias}:{kind}" per slot the schema has (else
// "{kind}:{index}"), joined by "|".
std::string slot_list_text(const GraphBindingSchema& schema, const std::vector<BindingSlotRef>& slots);

// "Outgoing", "Incoming", "Both".
std::string_view edge_direction_name(EdgeDirection direction);

}  // namespace velstrand::query
