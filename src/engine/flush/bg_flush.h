// The background flush: its messages, the channels of one generation of
// its two threads, and the thread bodies.
//
// The flush worker takes BgFlushJobs, writes each frozen memtable into
// segments/seg_NNNN.tmp, renames it to seg_NNNN and hands a BgFlushOutput
// to the flush publisher, which opens the segment, lists it in the manifest
// (in the same write that drops the epoch's FrozenPendingFlush entry),
// deletes the epoch's WAL file and sends a Published event. Neither thread
// touches the EngineRuntime: the coordinator applies the events
// (background.cc). The first failure of either thread sends a Failed event,
// sets stop_requested and ends that thread; the other one ends at its next
// look at the flag. An exception escaping a step counts as a failure of
// that step, so the coordinator is always woken.
//
// Threads: started by ensure_bg_flush_worker, at open (a failure fails the
// open) and again after a worker ended; joined by stop_bg_flush_worker
// (both on the coordinator side, under the runtime mutex). Lock order: the publisher takes the manifest mutex, and inside it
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

// A multi-producer, single-consumer queue with a capacity (0: unbounded).
// A send waits while the queue is full and fails once the receiver is gone;
// a receive reports the channel closed once every sender is gone and the
// queue is empty.
template <typename T>
class FlushChannel {
 public:
  FlushChannel(size_t capacity, int senders) : capacity_(capacity), senders_(senders) {}

  // `value` is taken only when this returns true: where the queue cannot
  // grow (std::bad_alloc) it is left as it was, for the caller to send again.
  bool send(T&& value) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !receiver_alive_ || capacity_ == 0 || items_.size() < capacity_; });
    if (!receiver_alive_) return false;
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
  void drop_receiver() {
    std::lock_guard lock(mu_);
    receiver_alive_ = false;
    items_.clear();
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
  bool receiver_alive_ = true;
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
  // Memory ran out: the failure is reported as the OutOfMemory kind.
  bool out_of_memory = false;
};

using BgFlushEvent = std::variant<BgFlushPublished, BgFlushFailed>;

// What both threads of one generation share with the coordinator side.
struct BgFlushShared {
  std::shared_ptr<FlushChannel<BgFlushEvent>> events;
  std::atomic<bool> stop_requested{false};
  // Raised after each successful send, so the coordinator can tell that a
  // non-blocking receive will find an event.
  std::atomic<uint64_t> events_sent{0};
  // Threads of the generation not yet ended; stop takes events off the
  // channel until it reaches 0, so that no thread stays blocked on a full
  // event channel while it is joined.
  std::atomic<int> threads_running{2};
  std::weak_ptr<DatabaseEngine> engine;
  // A thread of the generation that failed and could not even send the
  // event saying so (no memory for it) stops with these set, and the
  // coordinator makes the event itself (unreported_failure).
  std::atomic<bool> failed_unreported{false};
  std::atomic<uint64_t> unreported_epoch_id{0};
  std::atomic<uint64_t> unreported_wal_generation_id{0};
  std::atomic<BgFlushStage> unreported_stage{BgFlushStage::Build};
};

// Sets `shared`'s unreported failure: what a thread that cannot report its
// failure does before it ends.
void note_unreported_bg_flush_failure(BgFlushShared& shared, uint64_t epoch_id, uint64_t wal_generation_id,
                                      BgFlushStage stage);
// The event of the failure a thread could not report, once: its text says
// that memory ran out.
std::optional<BgFlushFailed> take_unreported_bg_flush_failure(BgFlushShared& shared);
// Wakes the coordinator (a thread of the generation ended).
void signal_bg_flush_change(BgFlushShared& shared);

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

// One generation of the two threads, held by the EngineRuntime while it runs.
struct BgFlushWorker {
  std::shared_ptr<FlushChannel<BgFlushJob>> jobs;
  std::shared_ptr<BgFlushShared> shared;
  std::thread worker_thread;
  std::thread publisher_thread;
  bool jobs_closed = false;
  uint64_t events_received = 0;
  // Stops and joins threads still running (a runtime discarded without
  // stop_bg_flush_worker).
  ~BgFlushWorker();
};

// The thread bodies. Each ends after its first failure, when its input
// channel closes, or when it finds stop_requested set.
void bg_flush_worker_loop(std::shared_ptr<FlushChannel<BgFlushJob>> jobs,
                          std::shared_ptr<FlushChannel<BgFlushOutput>> outputs,
                          std::shared_ptr<BgFlushShared> shared, BgFlushWorkerContext context);
void bg_flush_publisher_loop(std::shared_ptr<FlushChannel<BgFlushOutput>> outputs,
                             std::shared_ptr<BgFlushShared> shared,
                             BgFlushPublisherContext context);

// Sends an event, counts it and wakes the coordinator; an event whose
// receiver has gone is dropped uncounted.
void send_bg_flush_event(BgFlushShared& shared, BgFlushEvent&& event);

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

}  // namespace velstrand
