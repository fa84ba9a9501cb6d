// Small helpers for engine tests that write through the engine's own write
// path and read back through its read API.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/record_view.h"
#include "engine/engine.h"
#include "engine/engine_test_seam.h"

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

// Waits (up to 30 s) until the index build worker has nothing left to do.
// Inline, so that test areas without the other helpers' objects can use it.
inline void settle(DatabaseEngine& db) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const bool idle = test_seam::index_build_worker_idle(db);
    if (idle || std::chrono::steady_clock::now() > until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Holds the background digest check at `step` ("sidecars": before it
// reaches the index sidecars of a segment, so that a read meets their
// damage first; "payloads": before its first payload) until released (or
// 30 s have passed); the hook goes with the object. Release it before
// closing the engine: a close waits for the check to stop.
class DigestCheckHold {
 public:
  explicit DigestCheckHold(std::string step = "sidecars");
  DigestCheckHold(const DigestCheckHold&) = delete;
  DigestCheckHold& operator=(const DigestCheckHold&) = delete;
  ~DigestCheckHold();
  void release();

 private:
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
  };
  // Shared with the hook, which a check may still be leaving.
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Waits (up to 30 s) until the background digest check has been through
// every component; what it reported is queued before that.
void wait_for_digest_check(DatabaseEngine& db);

}  // namespace velstrand::testing
