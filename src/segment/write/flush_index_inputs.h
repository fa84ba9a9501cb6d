// The flush's collectors of the packed index entry lists: they read the
// frozen memtable's label, time and adjacency maps (each read under its own
// hold of the read lock) and the live records, and sort every list into the
// row order its index component requires.
#pragma once

#include <span>

#include "absl/functional/function_ref.h"
#include "memtable/memtable.h"
#include "memtable/memtable_flush_reads.h"
#include "segment/read/segment_metadata.h"
#include "segment/write/index_component_writer.h"
#include "stats/planner_stats_record.h"

namespace velstrand {

// Key memberships (one per label of each live node), label groups and
// timestamp entries. `live_nodes` must outlive the result (the memberships
// borrow its keys). Fails with SerializationError "node key exceeds maximum
// length of 65535 bytes" for a longer key, and with InvalidOperation
// "duplicate live node key membership for label {} and key '{}'" when two
// live nodes hold one key under one label (the smallest such label, then
// key, is named; a key that is not UTF-8 shows as "<invalid utf8>").
Result<NodeIndexInputs> collect_node_index_inputs(std::span<const NodeRecord> live_nodes,
                                                  const Memtable& memtable);

// Adjacency groups of both directions with their posting offsets, edge
// label groups, triples and the four field-entry lists. Cannot fail.
EdgeIndexInputs collect_edge_index_inputs(std::span<const EdgeRecord> live_edges,
                                          const Memtable& memtable);
EdgeIndexInputs collect_edge_index_inputs(std::span<const StoredEdge> live_edges,
                                          const Memtable& memtable);

// The planner statistics' adjacency section from the inputs' adjacency
// groups: the entries build_flush_planner_stats computes from the edges
// they group.
std::vector<AdjacencyPlannerStats> adjacency_planner_stats(const EdgeIndexInputs& inputs);

// Sorts the memberships by (label, key bytes, node) and refuses two live
// nodes holding one key under one label with the InvalidOperation above.
Result<void> sort_key_memberships(std::vector<NodeKeyMembership>& keys);

// The same inputs for a build that has metadata rows rather than a
// memtable (compaction): `keys` in any order, rows ascending by id. Label
// groups and timestamps come from the rows' labels and updated_at.
Result<NodeIndexInputs> collect_node_index_inputs_from_rows(
    std::vector<NodeKeyMembership> keys, uint64_t n,
    absl::FunctionRef<const NodeMetadataRow&(uint64_t)> row_at);
EdgeIndexInputs collect_edge_index_inputs_from_rows(
    uint64_t n, absl::FunctionRef<const EdgeMetadataRow&(uint64_t)> row_at);

// SerializationError "node key exceeds maximum length of 65535 bytes".
EngineError node_key_too_long_error();

}  // namespace velstrand
