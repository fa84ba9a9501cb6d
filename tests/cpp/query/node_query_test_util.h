// Small builders of node filters and a wait for the index build worker,
// shared by the node query tests that run over a real database.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/indexes/index_build_worker.h"
#include "query/node_filter.h"

namespace velstrand::query::node_query_test_util {

inline NodeFilter eq(std::string key, int64_t v) {
  NodeFilter f;
  f.kind = NodeFilterKind::PropertyEquals;
  f.key = std::move(key);
  f.value = PropValue::int64(v);
  return f;
}

inline NodeFilter op(NodeFilterKind kind, std::vector<NodeFilter> kids) {
  NodeFilter f;
  f.kind = kind;
  f.children = std::move(kids);
  return f;
}

// Waits (up to 30 s) until the index build worker has nothing left to do.
inline void settle(DatabaseEngine& db) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    bool idle = false;
    {
      std::lock_guard lock(db.runtime_mu);
      idle = index_build_worker_idle(*db.runtime);
    }
    if (idle || std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace velstrand::query::node_query_test_util
