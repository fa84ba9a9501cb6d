// The index build worker: one background thread per open database that
// builds the sidecars (single-property or compound) a declared index lacks
// on existing segments (a sidecar a segment already has is checked in full and built
// anew when damaged), publishes them into the live segments, records the
// index Ready
// (or Failed), and removes the sidecar files of dropped indexes.
//
// Requests (Build, Drop) arrive on an unbounded queue and run one at a time
// in arrival order. A Build of an index that is already Ready refreshes the
// planner statistics of the segments that carry its sidecar but whose
// statistics do not describe it (open sends one for each such index). The worker holds no engine lock while it builds: it
// takes the runtime mutex (and inside it the manifest mutex) only to
// snapshot the segments and to install the results, never keeps the
// engine alive, and checks its stop flag before every segment. A failure
// that only a retry can mend (an I/O error) leaves the index Building for
// the next request; damage that a rebuild cannot mend marks it Failed. A
// worker whose thread has ended is replaced at the next request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include "engine/runtime/background_work.h"
#include "index/secondary_index.h"

namespace velstrand {

namespace index_build {
struct Build {
  uint64_t index_id = 0;
};
struct Drop {
  SecondaryIndexManifestEntry removed;
};
}  // namespace index_build
using IndexBuildRequest = std::variant<index_build::Build, index_build::Drop>;

struct IndexBuildQueue {
  // Lock order: ARCHITECTURE.md (a leaf).
  std::mutex mu;
  std::condition_variable cv;
  std::deque<IndexBuildRequest> requests;
  bool stop = false;
  bool running = false;  // a request is being handled
  // Set by the thread when it leaves its loop, however it leaves it.
  std::atomic<bool> finished{false};
};

struct IndexBuildWorker {
  std::shared_ptr<IndexBuildQueue> queue;
  std::thread thread;
  ~IndexBuildWorker();
};

// True when the worker of `work` has nothing queued and nothing running.
bool index_build_worker_idle(const IndexWork& work);

}  // namespace velstrand
