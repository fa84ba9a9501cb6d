// Which edges leave or enter a node in one memtable at a snapshot. Entries
// are the visible adjacency versions; an edge whose node (either end) is
// tombstoned here at the snapshot is hidden, except from the triple listing.
// Validity intervals are not looked at: callers filter by their at_epoch and
// merge with older sources. Each call takes the read lock once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "memtable/memtable.h"

namespace velstrand {

// Absent: every label. Present: only the listed labels (empty keeps nothing).
using MemtableLabelFilter = std::optional<std::span<const LabelId>>;

// Every edge of the node in the direction, present at the snapshot, in no
// defined order. Under Both an edge is listed once per direction in which
// it touches the node, except a self-loop, which is listed once.
std::vector<AdjacencyEntry> memtable_neighbor_entries(const Memtable& m, NodeId node,
                                                    EdgeDirection direction,
                                                    const MemtableLabelFilter& labels,
                                                    EngineSeq snapshot);

// Up to `max` of the node's edges in the direction, present at the
// snapshot, with an id above `after` (every id without it), appended to
// `out` ascending by id, a self-loop once under Both. True when it stopped
// at `max` (further edges may follow the last one), false once the node
// holds no further edge. The walk resumes from `after` without stepping
// over the edges below it.
bool memtable_neighbor_entries_after(const Memtable& m, NodeId node, EdgeDirection direction,
                                     const MemtableLabelFilter& labels, EngineSeq snapshot,
                                     std::optional<EdgeId> after, size_t max,
                                     std::vector<AdjacencyEntry>& out);

// The smallest edge id greater than `after` (or the smallest at all when
// `after` is absent) among the node's outgoing (`outgoing` true) or incoming
// edges that pass the filters. Callers walk a node's edges by passing the id
// they got last.
std::optional<EdgeId> memtable_neighbors_for_direction(const Memtable& m, NodeId node,
                                                       bool outgoing,
                                                       const MemtableLabelFilter& labels,
                                                       EngineSeq snapshot,
                                                       std::optional<EdgeId> after);
std::optional<EdgeId> memtable_out_neighbors(const Memtable& m, NodeId node,
                                             const MemtableLabelFilter& labels, EngineSeq snapshot,
                                             std::optional<EdgeId> after);
std::optional<EdgeId> memtable_in_neighbors(const Memtable& m, NodeId node,
                                            const MemtableLabelFilter& labels, EngineSeq snapshot,
                                            std::optional<EdgeId> after);

// Ascending ids of every edge from `from_id` to `to_id` with the label whose
// outgoing entry is present at the snapshot. Node tombstones are ignored.
std::vector<EdgeId> memtable_edge_ids_by_triple(const Memtable& m, NodeId from_id, NodeId to_id,
                                                LabelId label, EngineSeq snapshot);

struct AdjacencyEstimate {
  uint64_t count = 0;
  bool exact = true;  // true only when nothing was counted
  bool operator==(const AdjacencyEstimate&) const = default;
};

// Upper bound of the edges adjacent to the nodes, for the planner: every
// edge id ever recorded for a non-tombstoned node counts once, whatever its
// label, version or visibility.
AdjacencyEstimate memtable_adjacency_estimate(const Memtable& m, std::span<const NodeId> nodes,
                                              EdgeDirection direction,
                                              const MemtableLabelFilter& labels, EngineSeq snapshot);

}  // namespace velstrand
