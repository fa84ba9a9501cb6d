// The graph-row runtime driver: a resolved pattern's runtime pieces applied
// in order to a vector of binding rows (required segments with their driver
// and fixed edge steps, fixed path compositions, optional groups), the
// drivers that start or widen rows from a node pattern's candidates, and the
// optional groups' left outer join.
//
// Rows bind nodes and edges by id only; nothing is hydrated here except an
// optional group's rows for its own WHERE. Row vectors grow with what is
// found and are checked against max_intermediate_bindings after every piece
// and after every row an expanding step appends. Caller's thread, one view.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "absl/functional/function_ref.h"
#include "engine/indexes/index_health_report.h"
#include "engine/view/read_view.h"
#include "query/exec/ids/edge_exec.h"
#include "query/exec/rows/graph_row_run_record.h"
#include "query/expr/binding_row.h"
#include "query/plan/graph_row_anchor.h"
#include "query/plan/graph_row_edge_source.h"
#include "query/plan/graph_row_resolved.h"
#include "query/requests/normalized_graph_row_query.h"
#include "util/result.h"

namespace velstrand::query {

// Raised in place by every piece of a run (never reset here).
struct GraphRowRunCounters {
  uint64_t frontier_peak = 0;
  uint64_t intermediate_bindings_peak = 0;
  uint64_t paths_enumerated = 0;  // saturating
};

// What every piece of one run reads and appends to. `query` gives the
// binding schema and the caps; `record` is null when no plan was asked for.
struct GraphRowRunContext {
  const ReadView* view = nullptr;
  const NormalizedGraphRowQuery* query = nullptr;
  int64_t at_epoch = 0;  // edge validity: valid_from <= at_epoch < valid_to
  EdgePruneCutoffs cutoffs;
  std::vector<IndexHealthReport>* index_followups = nullptr;
  GraphRowRunCounters* counters = nullptr;
  GraphRowRunRecord* record = nullptr;
  // Replaces the source choice of edge reads whose rows all bind an
  // endpoint, and of variable-length hops (read_graph_row_edge_source);
  // every source gives the same rows.
  std::optional<EdgeCandidateSourceKind> forced_edge_source;
  // The endpoint visibility of this read, shared by the run's edge steps
  // (their prune cutoffs are the run's): a node is looked up once per run.
  // Null: each step keeps its own.
  VisibilityCache* visibility = nullptr;
};

// Takes the bindings of a run's last piece in place of its output rows,
// where that piece can hand them over (the last fixed edge step of a
// required segment, a variable-length piece of more than one hop): each
// binding as the input row it extends with the nodes it binds at the
// step's or piece's from and to slots (its edge, path and hidden slots are
// not made). Bindings arrive in the order the rows would have, after the
// same cap checks, and `taken` counts them as rows. A piece that cannot
// hand them over returns its rows as before.
struct GraphRowBindingSink {
  absl::FunctionRef<Result<void>(const GraphBindingRow& row, SlotRef from_slot, NodeId from, SlotRef to_slot,
                                 NodeId to)>
      take;
  uint64_t taken = 0;
  // The take reads nothing of a binding (a bare count): a variable-length
  // pattern may then add its bindings to `taken` by number, unmade and in any
  // order, after the same cap checks at the same counts.
  bool counts_only = false;
};

// The context of a run over `view` at `at_epoch`, with the view's prune
// cutoffs and no record.
GraphRowRunContext graph_row_run_context(const ReadView& view, const NormalizedGraphRowQuery& query, int64_t at_epoch,
                                         std::vector<IndexHealthReport>* index_followups,
                                         GraphRowRunCounters* counters);

// Runs the pieces of `resolved` over `rows` (absent: the run starts from
// nothing, its first driver making the rows). In exists mode the last piece
// stops at its first row. With `sink` (not in exists mode) the last piece
// may hand its bindings to it instead of returning them; the run's caps
// count them with the rows. With edge-distinct groups the rows that bind
// one edge twice within a group are dropped after the last piece: such a
// run neither stops early nor hands bindings to `sink`, it returns the
// rows that stay (at most one in exists mode).
Result<std::vector<GraphBindingRow>> run_graph_row_plan(const GraphRowRunContext& cx,
                                                        const ResolvedGraphRowQuery& resolved,
                                                        const GraphRowPhysicalPlan& plan,
                                                        std::optional<std::vector<GraphBindingRow>> rows,
                                                        bool exists_mode, GraphRowBindingSink* sink = nullptr);

// "graph row binding slot has kind {got}, expected {expected}".
EngineError slot_kind_error(GraphBindingKind got, GraphBindingKind expected);
// "graph row {word} slot {index} is out of bounds".
EngineError slot_out_of_bounds_error(std::string_view word, uint64_t index);

// --- drivers ---

// A node pattern's candidates, ascending: at most one in exists mode, else
// all of them, failing with the max_intermediate_bindings cap error when
// there are more than `cap` (read: cap + 1 ids). `plan`, when given, is the
// physical plan of the pattern's query, whose ranking may have planned the
// pattern (node index `index`) already.
Result<std::vector<NodeId>> read_node_anchor_candidates(const GraphRowRunContext& cx, uint64_t cap,
                                                        const ResolvedNodePattern& pattern, bool exists_mode,
                                                        const GraphRowPhysicalPlan* plan = nullptr,
                                                        uint64_t index = 0);

// The first rows of a run or segment: one empty row for a driver without a
// node anchor, else one row per candidate of the anchor's node pattern.
// `plan` as for read_node_anchor_candidates.
Result<std::vector<GraphBindingRow>> initial_driver_rows(const GraphRowRunContext& cx,
                                                         const ResolvedGraphRowQuery& resolved,
                                                         const GraphRowInitialDriver& driver, bool exists_mode,
                                                         const GraphRowPhysicalPlan* plan = nullptr);

// A node anchor applied to rows that exist: a row whose anchor slot is null
// is dropped, a bound one passes, an unbound one becomes one row per
// candidate. Other drivers leave the rows as they are.
Result<std::vector<GraphBindingRow>> anchor_input_rows(const GraphRowRunContext& cx, uint64_t cap,
                                                       const ResolvedGraphRowQuery& resolved,
                                                       const GraphRowInitialDriver& driver,
                                                       std::vector<GraphBindingRow> rows,
                                                       const GraphRowPhysicalPlan* plan = nullptr);

// --- pieces ---

// Binds every row's path slot from the path's node and edge slots.
Result<void> compose_fixed_paths(const GraphRowRunContext& cx, const FixedPathComposeRuntime& piece,
                                 std::vector<GraphBindingRow>& rows, bool exists_mode);

// The left outer join of an optional group: every left row once per match
// that passes the group's WHERE, or once with the group's slots null.
Result<std::vector<GraphBindingRow>> apply_optional_group(const GraphRowRunContext& cx,
                                                          const OptionalApplyRuntime& piece,
                                                          std::vector<GraphBindingRow> rows);

}  // namespace velstrand::query
