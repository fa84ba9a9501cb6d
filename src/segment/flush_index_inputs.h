// The flush's collectors of the packed index entry lists: they read the
// frozen memtable's label, time and adjacency maps (each read under its own
// hold of the read lock) and the live records, and sort every list into the
// row order its index component requires.
#pragma once

#include <span>

#include "memtable/memtable.h"
#include "segment/index_component_writer.h"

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

// SerializationError "node key exceeds maximum length of 65535 bytes".
EngineError node_key_too_long_error();

}  // namespace velstrand
