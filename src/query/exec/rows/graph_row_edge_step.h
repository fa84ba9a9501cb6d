// One fixed edge step of a required segment: the step's candidate edges for
// the current rows (graph_row_edge_read.h), its endpoint nodes checked
// against their node patterns, and every row joined with each candidate that
// fits the endpoints it binds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "query/exec/rows/graph_row_caps.h"
#include "query/exec/ids/graph_row_node_verify.h"
#include "query/exec/rows/graph_row_run.h"
#include "query/plan/graph_row_edge_source.h"
#include "util/result.h"

namespace velstrand::query {

// The rows of `rows` joined with the candidates of edge `edge_index` of
// `resolved`; in exists mode at most one row. With `sink` (not in exists
// mode) the joined bindings go to it instead, and no rows come back.
Result<std::vector<GraphBindingRow>> run_required_edge_step(const GraphRowRunContext& cx,
                                                            const ResolvedGraphRowQuery& resolved,
                                                            const GraphRowPhysicalPlan& plan, uint64_t edge_index,
                                                            std::vector<GraphBindingRow> rows, bool exists_mode,
                                                            GraphRowBindingSink* sink = nullptr);

// Whether some row of `rows` binds neither end of `step`.
Result<bool> some_row_binds_neither_end(const ResolvedEdgePattern& step, std::span<const GraphBindingRow> rows);

// Whether the step's edges have a source of their own, one that finds them
// with neither end bound (its labels, filter or ids, or a full scan where
// allowed). `own` is that source as the plan has it, when it does.
Result<bool> step_has_own_source(const GraphRowRunContext& cx, const ResolvedEdgePattern& step,
                                 const std::optional<EdgeSourcePlan>* own = nullptr);

// The rows the read of `step` works from when rows that bind neither end
// start from the nodes of an anchored end: the ends each row of `rows`
// binds, and each of `starts` bound at the to end (`at_to_end`) or the from
// end. A row that binds neither end then joins every candidate its ends'
// patterns admit, all of which the starts reach.
Result<std::vector<GraphBindingRow>> pattern_start_read_rows(const GraphBindingSchema& schema,
                                                             const ResolvedEdgePattern& step,
                                                             std::span<const GraphBindingRow> rows,
                                                             std::span<const NodeId> starts, bool at_to_end);

// The rows whose `from` and `to` slots are both not null, moved out of
// `rows` (left empty): a row with a null end joins no edge.
Result<std::vector<GraphBindingRow>> rows_with_both_ends(std::vector<GraphBindingRow>& rows, SlotRef from,
                                                         SlotRef to);

// Looks up a source's candidates, sorted (from id, to id, edge id), by a
// row's bound ends: a bound from end (with its to end or without) is one
// run of that order, found by search; a bound to end alone reads the
// positions by to id, listed in candidate order on the first such lookup.
class EdgeCandidateLookup {
 public:
  explicit EdgeCandidateLookup(std::span<const OrientedEdgeCandidate> candidates) : candidates_(candidates) {}

  // Calls `take` on each candidate that fits the bound ends (at least one
  // bound), in candidate order, until it returns true or fails.
  template <typename Take>
  Result<void> each_match(bool from_bound, NodeId from, bool to_bound, NodeId to, Take&& take) {
    if (from_bound) {
      for (const OrientedEdgeCandidate& c : from_run(from, to_bound, to)) {
        if (VS_TRY(take(c))) break;
      }
      return {};
    }
    for (uint32_t p : to_positions(to)) {
      if (VS_TRY(take(candidates_[p]))) break;
    }
    return {};
  }

 private:
  std::span<const OrientedEdgeCandidate> from_run(NodeId from, bool to_bound, NodeId to) const;
  std::span<const uint32_t> to_positions(NodeId to);

  std::span<const OrientedEdgeCandidate> candidates_;
  std::optional<absl::flat_hash_map<NodeId, std::vector<uint32_t>>> by_to_;
};

// The ids admissible at one end of a step: all of them when the source
// verified the endpoints and the pattern constrains nothing, else those
// verify_endpoint_node_candidates accepts (with `known`, the run's
// visibility memo, when given).
Result<absl::flat_hash_set<NodeId>> build_endpoint_id_set(const SourceList& sources,
                                                          const ResolvedNodePattern& pattern,
                                                          std::vector<NodeId> ids, bool endpoints_verified,
                                                          const VisibilityCache* known = nullptr);

// Stores an occurrence in a hidden slot: an unbound slot takes it, an equal
// one stays, anything else is "graph row conflicting hidden occurrence
// binding".
Result<void> store_hidden_occurrence(HiddenSlotList& slots, uint64_t index, GraphBindingKind kind,
                                     HiddenOccurrenceValue value);

}  // namespace velstrand::query
