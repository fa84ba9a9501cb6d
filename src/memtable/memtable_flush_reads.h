// The reads a flush makes of a frozen memtable: the newest version of every
// live node and edge, and the live entries of the label, time and adjacency
// maps, each copied out under one hold of the read lock. "Live" always means
// the newest version of the entry, whatever the snapshot: a frozen memtable is
// written no more, and a flush writes its final state. Older versions and
// withdrawn entries never leave the memtable here.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "index/compound_sidecar.h"
#include "index/sidecar/property_sidecar.h"
#include "memtable/memtable.h"
#include "memtable/stored_edge.h"

namespace velstrand {

// Ascending by id; ids whose newest version is a deletion are left out. Each
// record's write_seq is the sequence of the write that stored it.
std::vector<NodeRecord> memtable_live_nodes(const Memtable& m);
std::vector<EdgeRecord> memtable_live_edges(const Memtable& m);

// The edges of memtable_live_edges, in the same order, as the memtable
// stores them: their property bytes borrowed rather than decoded.
std::vector<StoredEdge> memtable_live_flush_edges(const Memtable& m);

// One label and the ascending ids of its live members.
struct LabelMembers {
  LabelId label = 0;
  std::vector<uint64_t> ids;
  bool operator==(const LabelMembers&) const = default;
};

// Ascending by label; no label without a member.
std::vector<LabelMembers> memtable_node_label_groups(const Memtable& m);
std::vector<LabelMembers> memtable_edge_label_groups(const Memtable& m);

struct NodeTimestampEntry {
  LabelId label = 0;
  int64_t updated_at = 0;
  NodeId id = 0;
  bool operator==(const NodeTimestampEntry&) const = default;
};

// Ascending by (label, updated_at signed, node id), each once.
std::vector<NodeTimestampEntry> memtable_node_timestamp_entries(const Memtable& m);

// Part of the live adjacency of one direction: nodes with a live entry,
// ascending, and their entries back to back, each node's ascending by edge
// id. The entries of nodes[i] are entries[ends[i - 1], ends[i]) (from 0
// for the first node).
struct LiveAdjacency {
  std::vector<NodeId> nodes;
  std::vector<uint64_t> ends;
  std::vector<AdjacencyEntry> entries;

  std::span<const AdjacencyEntry> of(size_t i) const {
    const uint64_t begin = i == 0 ? 0 : ends[i - 1];
    return std::span<const AdjacencyEntry>(entries).subspan(begin, ends[i] - begin);
  }
};

// `direction` is Outgoing (keyed by source) or Incoming (keyed by target).
// Every node with a live entry in exactly one part; the parts ascending
// (each node of a part below every node of the next), none empty. Read in
// parallel, the parts as they were gathered.
std::vector<LiveAdjacency> memtable_live_adjacency(const Memtable& m, EdgeDirection direction);

// The live postings of a declared single-property index, as its sidecar
// holds them: value hashes with at least one live id, each id list
// ascending; range entries ascending by (key, id). Empty when the memtable
// does not hold the index.
EqualityEntries memtable_live_equality_entries(const Memtable& m, uint64_t index_id);
std::vector<RangeSidecarEntry> memtable_live_range_entries(const Memtable& m, uint64_t index_id);
// The live (key, id) pairs of a declared field-list index, ascending by
// (key bytes, id).
std::vector<CompoundSidecarEntry> memtable_live_field_entries(const Memtable& m, uint64_t index_id);

}  // namespace velstrand
