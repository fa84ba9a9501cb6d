// A minimal stand-in for the write path, for engine tests: it turns
// ensure-label and node upsert requests into WAL operations, appends them in
// the database's sync mode, applies them to the active memtable and
// registers the labels, so that the coordinator, publication, close and
// reopen can be exercised end to end. Other request kinds are refused.
#pragma once

#include "engine/engine.h"

namespace velstrand::testing {

void install_test_write_handler();

// Reads one node through a read view, from every source at the view's
// snapshot; nothing also when the read fails.
std::optional<NodeRecord> read_node(DatabaseEngine& engine, NodeId id);

NodeInput node_input(std::string label, std::string key);

}  // namespace velstrand::testing
