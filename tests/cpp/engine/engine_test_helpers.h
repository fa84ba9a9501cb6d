// Small helpers for engine tests that write through the engine's own write
// path and read back through its read API.
#pragma once

#include <set>
#include <string>

#include "core/record_view.h"
#include "engine/engine.h"

namespace velstrand::testing {

// Reads one node through a fresh read view; nullopt when it is absent or
// the read fails.
std::optional<NodeView> read_node(DatabaseEngine& engine, NodeId id);

NodeInput node_input(std::string label, std::string key);

// Immediate WAL syncs and automatic compaction after `compact_after_n_flushes`
// flushes (0: never), as the compaction tests open their databases.
DbOptions compaction_test_options(uint32_t compact_after_n_flushes = 0);

// Directory names under `db`/segments; empty when it does not exist.
std::set<std::string> segment_dirs(const std::string& db);

}  // namespace velstrand::testing
