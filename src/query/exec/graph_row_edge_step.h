// One fixed edge step of a required segment: the step's candidate edges for
// the current rows (graph_row_edge_read.h), its endpoint nodes checked
// against their node patterns, and every row joined with each candidate that
// fits the endpoints it binds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "query/exec/graph_row_run.h"

namespace velstrand::query {

// The rows of `rows` joined with the candidates of edge `edge_index` of
// `resolved`; in exists mode at most one row.
Result<std::vector<GraphBindingRow>> run_required_edge_step(const GraphRowRunContext& cx,
                                                            const ResolvedGraphRowQuery& resolved,
                                                            const GraphRowPhysicalPlan& plan, uint64_t edge_index,
                                                            std::vector<GraphBindingRow> rows, bool exists_mode);

// The ids (any order, repeats allowed) whose newest visible, unpruned node
// satisfies the pattern's ids, keys, labels and filter; verified in chunks
// of 256, each distinct id once.
Result<absl::flat_hash_set<NodeId>> verify_endpoint_node_candidates(const SourceList& sources,
                                                                    const ResolvedNodePattern& pattern,
                                                                    std::vector<NodeId> ids);

// Whether a node pattern restricts its node at all.
bool node_pattern_constrains(const ResolvedNodePattern& pattern);

// Stores an occurrence in a hidden slot: an unbound slot takes it, an equal
// one stays, anything else is "graph row conflicting hidden occurrence
// binding".
Result<void> store_hidden_occurrence(std::vector<HiddenSlot>& slots, uint64_t index, GraphBindingKind kind,
                                     HiddenOccurrenceValue value);

}  // namespace velstrand::query
