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
#include <absl/functional/function_ref.h>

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

// Keeps at most this many completed flushes, the newest epochs.
inline constexpr size_t kMaxCompletedFlushes = 64;

// The queue's state changes only through the transitions below, each under
// the queue mutex for one step; every waiter is woken on every enqueue,
// every finished request, every transition and every runtime change
// signal, except that a request a submitter ran in the coordinator's place
// wakes the coordinator only when it has something to take.
class CoreWriteQueue {
 public:
  explicit CoreWriteQueue(uint64_t capacity = kCoreWriteQueueCapacity) : capacity_(capacity) {}
  CoreWriteQueue(const CoreWriteQueue&) = delete;
  CoreWriteQueue& operator=(const CoreWriteQueue&) = delete;

  // --- submitters ---

  // Queues the request and blocks until the coordinator answers. Waits
  // while the queue is paused or full; DatabaseClosed once close has begun;
  // "coordinator thread died" when the request is dropped unanswered.
  Result<CoreWriteReply> submit(CoreWriteRequest request);

  // Carries out the request in the coordinator's place on the calling
  // thread: runs `run` with its entry and returns what it answers. `run`
  // answers nothing when it held the request back, and leaves the entry as
  // it was. The turn is taken only while the coordinator waits for work
  // with nothing queued, taken, parked or signalled (it then takes no turn,
  // neither a request nor background events, until `run` returns), so the
  // request keeps its place in the arrival order; otherwise, and for a
  // request `run` held back, it is submitted (a held-back one goes ahead of
  // every request queued since). Waits and fails like submit.
  using InlineRun = absl::FunctionRef<std::optional<Result<CoreWriteReply>>(QueuedEntry&)>;
  Result<CoreWriteReply> submit_or_run_inline(CoreWriteRequest request, InlineRun run);

  // Queues an index-health request without a reply and without waiting for
  // an answer. Gives up silently when closing or when an equal report is
  // already queued or running; waits like a submitter while paused or full.
  void enqueue_index_health(IndexHealthReport report);

  // --- the coordinator ---

  // What the coordinator learned when it took its next turn: whether
  // background progress was signalled since the last turn (the flag is
  // cleared) and whether shutdown has begun.
  struct Turn {
    bool progress_pending = false;
    bool shutdown = false;
  };
  // Blocks until the coordinator has something to do: shutdown or
  // signalled progress (taking the oldest entry into an empty `current`),
  // a new entry while `current` is empty and nothing is parked, or a held
  // `current` that is not parked. A parked request (`waiting_for_progress`)
  // blocks the queue: a new submission alone does not end the wait. A
  // taken entry counts toward the capacity until take_done.
  Turn take_next_request(std::optional<QueuedEntry>& current, bool waiting_for_progress);
  // The taken request has been answered and its events applied: it no
  // longer counts as queued, running or toward the capacity, and an equal
  // index-health report may be queued again.
  void take_done(const std::optional<IndexHealthKey>& health_key);
  // Before the coordinator thread starts: shutdown is off.
  void coordinator_starting();
  // The coordinator thread has left its loop (or never started).
  void coordinator_exited();

  // --- manual compaction ---

  // Stops new submissions, counts the compaction as an operation and waits
  // for the queued writes to finish; DatabaseClosed (nothing left paused)
  // once close has begun.
  Result<void> pause();
  // Lets submissions in again and ends the compaction's operation.
  void resume();

  // --- close ---

  // Marks close begun and runs `also` under the queue mutex; false (and
  // nothing run) when a close has already begun.
  template <typename Fn>
  bool begin_closing(Fn&& also);
  // Waits until no operation is queued or running.
  void wait_until_idle();
  // Tells the coordinator to apply what is left and leave its loop.
  void begin_shutdown();
  // Close has ended: waiters of a runtime change get DatabaseClosed.
  void finish_closing();

  // --- background progress ---

  // Marks background progress and wakes every waiter (the coordinator among
  // them). Called by background threads after they have sent an event.
  void signal_runtime_change();
  uint64_t runtime_change_count();
  // Waits until the runtime change counter differs from `noted`;
  // DatabaseClosed when the database closes meanwhile.
  Result<void> wait_for_runtime_change(uint64_t noted);

  // Stores each (epoch id, segment), replacing an older entry of the
  // epoch, drops the oldest epochs past kMaxCompletedFlushes, raises the
  // runtime change counter and wakes every waiter.
  void record_completed_flushes(std::vector<std::pair<uint64_t, SegmentInfo>> results);
  // Removes and returns the completed flush stored under `epoch_id`.
  std::optional<std::shared_ptr<const SegmentInfo>> remove_flush_waiter(uint64_t epoch_id);

  // --- observers (tests and the test seam) ---

  size_t queued_entries();
  uint64_t active_operations();
  // The coordinator waits in take_next_request with nothing taken or parked.
  bool coordinator_waiting();
  bool progress_pending();
  // No index-health key pending and no operation active.
  bool drained();

 private:
  bool refusing() const { return closing_ || closed_; }
  bool has_room() const { return entries_.size() + (request_in_progress_ ? 1 : 0) < capacity_; }
  // Waits while paused or full; false when refusing.
  bool wait_for_room(std::unique_lock<std::mutex>& lock);
  // Queues an entry counted by the caller and waits for its answer.
  Result<CoreWriteReply> queue_and_wait(std::unique_lock<std::mutex>& lock, CoreWriteRequest request,
                                        bool first);

  // Lock order: ARCHITECTURE.md (never together with the runtime mutex).
  std::mutex mu_;
  // Submitters, pause and close wait on cv_, the coordinator on
  // coordinator_cv_; wake_all wakes both.
  std::condition_variable cv_;
  std::condition_variable coordinator_cv_;
  void wake_all() {
    cv_.notify_all();
    coordinator_cv_.notify_all();
  }

  std::deque<QueuedEntry> entries_;
  const uint64_t capacity_;
  // Queued or running core writes plus a running manual compaction; close
  // waits for zero.
  uint64_t active_operations_ = 0;
  // Queued or running core writes only.
  uint64_t queued_writes_ = 0;
  uint64_t runtime_change_counter_ = 0;
  bool closing_ = false;
  bool closed_ = false;
  bool close_in_progress_ = false;
  bool paused_ = false;
  bool progress_pending_ = false;
  bool shutdown_ = false;
  bool coordinator_exited_ = false;
  // The coordinator holds a request, or a submitter runs one in its place
  // (inline_turn_); it counts toward the capacity.
  bool request_in_progress_ = false;
  bool inline_turn_ = false;
  // The coordinator thread runs (between coordinator_starting and
  // coordinator_exited), and it is blocked in take_next_request.
  bool coordinator_running_ = false;
  bool coordinator_waiting_ = false;
  absl::flat_hash_set<IndexHealthKey> health_keys_;
  // Published flushes waiting for the flush that asked for them, by epoch.
  std::map<uint64_t, std::shared_ptr<const SegmentInfo>> completed_flushes_;
};

template <typename Fn>
bool CoreWriteQueue::begin_closing(Fn&& also) {
  std::lock_guard lock(mu_);
  if (closed_ || closing_ || close_in_progress_) return false;
  closing_ = true;
  close_in_progress_ = true;
  also();
  cv_.notify_all();
  return true;
}

}  // namespace velstrand
