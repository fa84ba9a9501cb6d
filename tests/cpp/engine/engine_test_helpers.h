// Small helpers for engine tests that write through the engine's own write
// path and read back through its read API.
#pragma once

#include "core/record_view.h"
#include "engine/engine.h"

namespace velstrand::testing {

// Reads one node through a fresh read view; nullopt when it is absent or
// the read fails.
std::optional<NodeView> read_node(DatabaseEngine& engine, NodeId id);

NodeInput node_input(std::string label, std::string key);

}  // namespace velstrand::testing
