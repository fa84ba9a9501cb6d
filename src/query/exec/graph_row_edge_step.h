// One fixed edge step of a required segment: the step's candidate edges for
// the current rows (graph_row_edge_read.h), its endpoint nodes checked
// against their node patterns, and every row joined with each candidate that
// fits the endpoints it binds.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "query/exec/graph_row_caps.h"
#include "query/exec/graph_row_node_verify.h"
#include "query/exec/graph_row_run.h"

namespace velstrand::query {

// The rows of `rows` joined with the candidates of edge `edge_index` of
// `resolved`; in exists mode at most one row.
Result<std::vector<GraphBindingRow>> run_required_edge_step(const GraphRowRunContext& cx,
                                                            const ResolvedGraphRowQuery& resolved,
                                                            const GraphRowPhysicalPlan& plan, uint64_t edge_index,
                                                            std::vector<GraphBindingRow> rows, bool exists_mode);

struct EdgeCandidatePairHash {
  size_t operator()(const std::pair<NodeId, NodeId>& p) const { return absl::HashOf(p.first, p.second); }
};

// Candidate positions by (from, to), by from and by to, in candidate order.
struct EdgeCandidateIndex {
  absl::flat_hash_map<std::pair<NodeId, NodeId>, std::vector<uint32_t>, EdgeCandidatePairHash> by_pair;
  absl::flat_hash_map<NodeId, std::vector<uint32_t>> by_from;
  absl::flat_hash_map<NodeId, std::vector<uint32_t>> by_to;
};

EdgeCandidateIndex build_edge_candidate_index(std::span<const OrientedEdgeCandidate> candidates);

// The positions of the candidates that fit the bound ends (at least one
// bound); null when none does.
const std::vector<uint32_t>* lookup_edge_candidates(const EdgeCandidateIndex& index, bool from_bound, NodeId from,
                                                    bool to_bound, NodeId to);

// The ids admissible at one end of a step: all of them when the source
// verified the endpoints and the pattern constrains nothing, else those
// verify_endpoint_node_candidates accepts.
Result<absl::flat_hash_set<NodeId>> build_endpoint_id_set(const SourceList& sources,
                                                          const ResolvedNodePattern& pattern,
                                                          std::vector<NodeId> ids, bool endpoints_verified);

// Stores an occurrence in a hidden slot: an unbound slot takes it, an equal
// one stays, anything else is "graph row conflicting hidden occurrence
// binding".
Result<void> store_hidden_occurrence(std::vector<HiddenSlot>& slots, uint64_t index, GraphBindingKind kind,
                                     HiddenOccurrenceValue value);

}  // namespace velstrand::query
