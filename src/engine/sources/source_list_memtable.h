// Memtable reads that the source-list code needs beyond the memtable's
// public headers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "memtable/memtable.h"

namespace velstrand {

// The smallest node id above `after` (the smallest at all without it) whose
// membership in `label` is true at the snapshot. One ordered-map seek under
// the memtable's read lock; cannot fail.
std::optional<NodeId> memtable_next_label_member(const Memtable& m, LabelId label,
                                                 std::optional<NodeId> after, EngineSeq snapshot);

// Declared in memtable/memtable_adjacency.h, which cannot be included next
// to engine/view/label_catalog.h (both define an EdgeLabelFilter). The label
// filter type is spelled out; it is the same type as that header's alias.
std::optional<EdgeId> memtable_neighbors_for_direction(
    const Memtable& m, NodeId node, bool outgoing,
    const std::optional<std::span<const LabelId>>& labels, EngineSeq snapshot,
    std::optional<EdgeId> after);

}  // namespace velstrand
