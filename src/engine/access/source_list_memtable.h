// The memtable's adjacency cursor, for source-list code that cannot include
// the memtable's adjacency header (see below).
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "memtable/memtable.h"

namespace velstrand {

// Declared in memtable/memtable_adjacency.h, which cannot be included next
// to engine/view/label_catalog.h (both define an EdgeLabelFilter). The label
// filter type is spelled out; it is the same type as that header's alias.
std::optional<EdgeId> memtable_neighbors_for_direction(
    const Memtable& m, NodeId node, bool outgoing,
    const std::optional<std::span<const LabelId>>& labels, EngineSeq snapshot,
    std::optional<EdgeId> after);

}  // namespace velstrand
