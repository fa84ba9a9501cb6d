// NodeAdjacency: one node's adjacency in one direction inside a memtable,
// ascending by edge id, in an append-only run (memtable/id_run.h). Only
// src/memtable/ includes this header.
#pragma once

#include <optional>

#include "memtable/id_run.h"
#include "memtable/memtable.h"

namespace velstrand {

using NodeAdjacency = IdRun<std::optional<AdjacencyEntry>>;
using AdjacencySlot = NodeAdjacency::Slot;

}  // namespace velstrand
