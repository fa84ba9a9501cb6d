// The background flush: its messages, the channels of one generation of
// its threads, and the thread bodies.
//
// The flush workers take BgFlushJobs, write each frozen memtable into
// segments/seg_NNNN.tmp, rename it to seg_NNNN and hand a BgFlushOutput
// to the flush publisher, which opens the segment, lists it in the manifest
// (in the same write that drops the epoch's FrozenPendingFlush entry),
// deletes the epoch's WAL file and sends a Published event. No thread
// touches the EngineRuntime: the coordinator applies the events
// (background.cc). kBgFlushBuilders workers build at once, each a job of its
// own (a build leaves cores idle in its serial steps, which the other
// fills), and the publisher lists the segments in the order the jobs were
// sent, so that a segment is never listed before an older epoch's. The first
// failure of any thread sends a Failed event, sets stop_requested and ends
// that thread; the others end at their next look at the flag. An exception
// escaping a step counts as a failure of that step, so the coordinator is
// always woken.
//
// Threads: started by ensure_bg_flush_worker, joined by
// stop_bg_flush_worker (both on the coordinator side, under the runtime
// mutex). Lock order: the publisher takes the manifest mutex, and inside it
// the secondary-index runtime's and the label registry's locks; it never
// takes the runtime mutex. Events are sent with no engine lock held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "degree/degree_cache.h"
#include "engine/labels/label_registry.h"
#include "engine/runtime/id_counters.h"
#include "engine/indexes/secondary_index_catalog.h"
#include "segment/read/segment_source.h"
#include "manifest/manifest_state.h"
#include "memtable/memtable.h"
#include "util/env.h"

namespace velstrand {

class DatabaseEngine;

// The flush workers that build segments at the same time.
inline constexpr int kBgFlushBuilders = 2;

// A multi-producer, multi-consumer queue with a capacity (0: unbounded).
// A send waits while the queue is full and fails once every receiver is
// gone; a receive reports the channel closed once every sender is gone and
// the queue is empty.
template <typename T>
class FlushChannel {
 public:
  FlushChannel(size_t capacity, int senders, int receivers = 1)
      : capacity_(capacity), senders_(senders), receivers_(receivers) {}

  bool send(T value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return receivers_ == 0 || capacity_ == 0 || items_.size() < capacity_; });
    if (receivers_ == 0) return false;
    items_.push_back(std::move(value));
    cv_.notify_all();
    return true;
  }
  // Blocks; nothing when the channel is closed.
  std::optional<T> receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || senders_ == 0; });
    return pop_locked();
  }
  std::optional<T> try_receive() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }
  // Whether a receive would find an item now.
  bool has_items() {
    std::lock_guard lock(mu_);
    return !items_.empty();
  }
  void drop_sender() {
    std::lock_guard lock(mu_);
    if (senders_ > 0) --senders_;
    cv_.notify_all();
  }
  // The last receiver to go drops what is still queued.
  void drop_receiver() {
    std::lock_guard lock(mu_);
    if (receivers_ > 0) --receivers_;
    if (receivers_ == 0) items_.clear();
    cv_.notify_all();
  }

 private:
  std::optional<T> pop_locked() {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }

  std::mutex mu_;  // a leaf lock
  std::condition_variable cv_;
  std::deque<T> items_;
  size_t capacity_;
  int senders_;
  int receivers_;
};

enum class BgFlushStage : uint8_t { Build = 0, PublishOpenReader = 1, PublishManifest = 2 };
const char* bg_flush_stage_name(BgFlushStage stage);

struct BgFlushJob {
  std::string build_dir;
  std::string final_dir;
  MemtableHandle memtable;
  DegreeCache degree_cache;
  uint64_t epoch_id = 0;
  uint64_t segment_id = 0;
  uint64_t wal_generation_id = 0;
  std::optional<DenseVectorConfig> dense_vector;
  // The job's place among those its generation of threads was sent (0, 1,
  // ...): the order in which the publisher lists the segments.
  uint64_t sequence = 0;
};

struct BgFlushOutput {
  std::string final_dir;
  std::vector<SecondaryIndexManifestEntry> declarations;
  std::set<uint64_t> covered_equality_index_ids;
  std::set<uint64_t> covered_range_index_ids;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  SegmentInfo segment_info;
  std::optional<DenseVectorConfig> dense_vector;
  uint64_t sequence = 0;
};

struct BgFlushPublished {
  SegmentReaderHandle reader;
  std::vector<uint64_t> demoted_equality_index_ids;
  std::vector<uint64_t> demoted_range_index_ids;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  SegmentInfo segment_info;
};

struct BgFlushFailed {
  std::string message;
  uint64_t epoch_id = 0;
  uint64_t wal_generation_id = 0;
  BgFlushStage stage = BgFlushStage::Build;
};

using BgFlushEvent = std::variant<BgFlushPublished, BgFlushFailed>;

// What the threads of one generation share with the coordinator side.
struct BgFlushShared {
  std::shared_ptr<FlushChannel<BgFlushEvent>> events;
  std::atomic<bool> stop_requested{false};
  // Raised after each successful send, so the coordinator can tell that a
  // non-blocking receive will find an event.
  std::atomic<uint64_t> events_sent{0};
  // Threads of the generation not yet ended; stop takes events off the
  // channel until it reaches 0, so that no thread stays blocked on a full
  // event channel while it is joined.
  std::atomic<int> threads_running{0};
  std::weak_ptr<DatabaseEngine> engine;
};

// What the worker thread needs besides its channels.
struct BgFlushWorkerContext {
  Env* env = nullptr;
  std::shared_ptr<SecondaryIndexRuntime> indexes;
};

// What the publisher thread needs besides its channels.
struct BgFlushPublisherContext {
  Env* env = nullptr;
  std::string db_path;
  // The runtime's (ManifestRuntime::shared_mutex). Lock order:
  // ARCHITECTURE.md, 3 (manifest mutex).
  std::shared_ptr<std::mutex> manifest_mutex;
  std::shared_ptr<SecondaryIndexRuntime> indexes;
  // Read, never raised, by the publisher.
  SharedIdCounters counters;
  std::shared_ptr<LabelTokenRegistry> labels;
};

// One generation of the threads, held by the EngineRuntime while it runs.
struct BgFlushWorker {
  std::shared_ptr<FlushChannel<BgFlushJob>> jobs;
  std::shared_ptr<BgFlushShared> shared;
  std::vector<std::thread> worker_threads;
  std::thread publisher_thread;
  bool jobs_closed = false;
  uint64_t events_received = 0;
  // The sequence of the next job sent.
  uint64_t jobs_sent = 0;
  // Stops and joins threads still running (a runtime discarded without
  // stop_bg_flush_worker).
  ~BgFlushWorker();
};

// The thread bodies. Each ends after its first failure, when its input
// channel closes, or when it finds stop_requested set. The publisher holds
// an output that arrives before those of lower sequence until they have
// been published.
void bg_flush_worker_loop(std::shared_ptr<FlushChannel<BgFlushJob>> jobs,
                          std::shared_ptr<FlushChannel<BgFlushOutput>> outputs,
                          std::shared_ptr<BgFlushShared> shared, BgFlushWorkerContext context);
void bg_flush_publisher_loop(std::shared_ptr<FlushChannel<BgFlushOutput>> outputs,
                             std::shared_ptr<BgFlushShared> shared,
                             BgFlushPublisherContext context);

// Sends an event, counts it and wakes the coordinator; an event whose
// receiver has gone is dropped uncounted.
void send_bg_flush_event(BgFlushShared& shared, BgFlushEvent event);

// The equality and range index ids whose sidecar the segment in `dir`
// lists, among `declarations`.
struct SegmentIndexCoverage {
  std::set<uint64_t> equality_index_ids;
  std::set<uint64_t> range_index_ids;
};
Result<SegmentIndexCoverage> segment_index_coverage(
    Env& env, const std::string& dir, std::span<const SecondaryIndexManifestEntry> declarations);

// Every index of that kind that is not Failed and whose id is not covered
// goes to Building with its last error cleared; returns those ids,
// ascending.
std::vector<uint64_t> demote_uncovered_equality_indexes(
    std::vector<SecondaryIndexManifestEntry>& entries, const std::set<uint64_t>& covered);
std::vector<uint64_t> demote_uncovered_range_indexes(
    std::vector<SecondaryIndexManifestEntry>& entries, const std::set<uint64_t>& covered);

// Test hook: called by the worker before each build ("build") and by the
// publisher before each manifest update ("publish"); whatever it throws
// unwinds that thread's step. Empty in production.
using BgFlushTestHook = std::function<void(const char* step)>;
void set_bg_flush_test_hook(BgFlushTestHook hook);
void run_bg_flush_test_hook(const char* step);

// Test seam: the number of flush workers a generation started from now on
// has (kBgFlushBuilders unless a test set another, at least 1). A test whose
// hook lets builds through one by one sets 1, so that the builds come in
// the jobs' order.
void set_bg_flush_builders(int builders);
int bg_flush_builders();

}  // namespace velstrand
