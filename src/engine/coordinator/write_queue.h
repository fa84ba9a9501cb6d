// The core write queue: the bounded FIFO through which every
// CoreWriteRequest reaches the commit coordinator, with the flags by which
// close, manual compaction and background threads steer it, and the one-shot
// reply channel on which a submitter waits for its answer.
//
// Submitters hold the queue mutex only to enqueue; the coordinator only
// between requests (it sends a reply with no lock held).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/flat_hash_set.h>

#include "engine/coordinator/core_write_request.h"
#include "manifest/manifest_state.h"
#include "util/result.h"

namespace velstrand {

inline constexpr uint64_t kCoreWriteQueueCapacity = 1024;

// --- one-shot reply channel ---

namespace detail {
struct ReplySlot {
  std::mutex mu;  // a leaf: no other lock is taken while it is held
  std::condition_variable cv;
  std::optional<Result<CoreWriteReply>> value;
  bool sender_gone = false;
};
}  // namespace detail

// The sending end. Sends at most once; dropped unsent, it tells the
// receiver that no answer will come.
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();

  // A receiver that has gone away is ignored.
  void send(Result<CoreWriteReply> reply);

 private:
  void release();
  std::shared_ptr<detail::ReplySlot> slot_;
};

class ReplyReceiver {
 public:
  explicit ReplyReceiver(std::shared_ptr<detail::ReplySlot> slot) : slot_(std::move(slot)) {}
  // The reply; nothing when the sender was dropped without sending.
  std::optional<Result<CoreWriteReply>> wait();

 private:
  std::shared_ptr<detail::ReplySlot> slot_;
};

struct ReplyChannel {
  ReplySender sender;
  ReplyReceiver receiver;
};
ReplyChannel make_reply_channel();

// --- index-health deduplication key ---

struct IndexHealthKey {
  uint8_t report_kind = 0;
  uint64_t index_id = 0;
  std::optional<std::string> error_text;

  bool operator==(const IndexHealthKey&) const = default;
  template <typename H>
  friend H AbslHashValue(H h, const IndexHealthKey& k) {
    return H::combine(std::move(h), k.report_kind, k.index_id, k.error_text);
  }
};

IndexHealthKey index_health_key(const IndexHealthReport& report);

// --- the queue ---

struct QueuedEntry {
  std::optional<ReplySender> reply;  // absent for fire-and-forget requests
  std::optional<IndexHealthKey> health_key;
  CoreWriteRequest request;
};

// Every field is guarded by `mu`; `cv` is notified for all waiters on every
// enqueue, every completed request, every flag change and every runtime
// change signal.
struct CoreWriteQueue {
  // Lock order: ARCHITECTURE.md (never together with the runtime mutex).
  std::mutex mu;
  std::condition_variable cv;

  std::deque<QueuedEntry> entries;
  uint64_t capacity = kCoreWriteQueueCapacity;
  // Queued or running core writes plus a running manual compaction; close
  // waits for zero.
  uint64_t active_operations = 0;
  // Queued or running core writes only.
  uint64_t queued_writes = 0;
  uint64_t runtime_change_counter = 0;
  bool closing = false;
  bool closed = false;
  bool close_in_progress = false;
  bool paused = false;
  bool progress_pending = false;
  bool shutdown = false;
  bool coordinator_exited = false;
  // The coordinator holds a request; it counts toward the capacity.
  bool request_in_progress = false;
  absl::flat_hash_set<IndexHealthKey> health_keys;
  // Published flushes waiting for the flush that asked for them, by epoch.
  std::map<uint64_t, std::shared_ptr<const SegmentInfo>> completed_flushes;

  bool refusing() const { return closing || closed; }
  bool has_room() const {
    return entries.size() + (request_in_progress ? 1 : 0) < capacity;
  }
};

// Queues the request and blocks until the coordinator answers. Waits while
// the queue is paused or full; DatabaseClosed once close has begun;
// "coordinator thread died" when the request is dropped unanswered.
Result<CoreWriteReply> submit_core_write(CoreWriteQueue& queue, CoreWriteRequest request);

// Queues an index-health request without a reply and without waiting for an
// answer. Gives up silently when closing or when an equal report is already
// queued or running; waits like a submitter while paused or full.
void enqueue_index_health(CoreWriteQueue& queue, IndexHealthReport report);

// Marks background progress and wakes every waiter (the coordinator among
// them). Called by background threads after they have sent an event.
void signal_runtime_change(CoreWriteQueue& queue);

uint64_t runtime_change_count(CoreWriteQueue& queue);

// Waits until the runtime change counter differs from `noted`;
// DatabaseClosed when the database closes meanwhile.
Result<void> wait_for_runtime_change(CoreWriteQueue& queue, uint64_t noted);

// Keeps at most this many completed flushes, the newest epochs.
inline constexpr size_t kMaxCompletedFlushes = 64;

// Stores each (epoch id, segment), replacing an older entry of the epoch,
// drops the oldest epochs past kMaxCompletedFlushes, raises the runtime
// change counter and wakes every waiter.
void record_completed_flushes(CoreWriteQueue& queue,
                              std::vector<std::pair<uint64_t, SegmentInfo>> results);

// Removes and returns the completed flush stored under `epoch_id`.
std::optional<std::shared_ptr<const SegmentInfo>> remove_flush_waiter(CoreWriteQueue& queue,
                                                                      uint64_t epoch_id);

}  // namespace velstrand
