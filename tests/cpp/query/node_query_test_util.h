// Small builders of node filters and a wait for the index build worker,
// shared by the node query tests that run over a real database.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine_test_helpers.h"
#include "query/expr/filter_builders.h"
#include "query/expr/filter_expr.h"

namespace velstrand::query::node_query_test_util {

using filter_builders::eq;
using filter_builders::op;

using velstrand::testing::settle;

// A database at `path` that flushes and compacts only when told, with
// immediate WAL syncs.
inline EngineHandle open_unattended_engine(const std::string& path) {
  DbOptions o;
  o.wal_sync_mode = WalImmediate{};
  o.compact_after_n_flushes = 0;
  o.memtable_flush_threshold = 0;
  return open_engine(path, o).value();
}

}  // namespace velstrand::query::node_query_test_util
