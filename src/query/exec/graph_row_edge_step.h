// One fixed edge step of a required segment: the step's candidate edges for
// the current rows (graph_row_edge_read.h), its endpoint nodes checked
// against their node patterns, and every row joined with each candidate that
// fits the endpoints it binds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "query/exec/graph_row_node_verify.h"
#include "query/exec/graph_row_run.h"

namespace velstrand::query {

// The rows of `rows` joined with the candidates of edge `edge_index` of
// `resolved`; in exists mode at most one row.
Result<std::vector<GraphBindingRow>> run_required_edge_step(const GraphRowRunContext& cx,
                                                            const ResolvedGraphRowQuery& resolved,
                                                            const GraphRowPhysicalPlan& plan, uint64_t edge_index,
                                                            std::vector<GraphBindingRow> rows, bool exists_mode);

// Stores an occurrence in a hidden slot: an unbound slot takes it, an equal
// one stays, anything else is "graph row conflicting hidden occurrence
// binding".
Result<void> store_hidden_occurrence(std::vector<HiddenSlot>& slots, uint64_t index, GraphBindingKind kind,
                                     HiddenOccurrenceValue value);

}  // namespace velstrand::query
