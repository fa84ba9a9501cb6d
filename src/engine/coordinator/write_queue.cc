// The core write queue.
#include "engine/coordinator/write_queue.h"

#include <new>

#include "util/invariant.h"

namespace velstrand {

// Releases the slot this sender held before taking the other's, so a receiver still waiting on the
// old one wakes with no value instead of waiting forever. The self-check keeps a self-move from
// dropping its own slot.
ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { release(); }

// Abandons the reply: the receiver sees sender_gone without a value and wait() returns nullopt.
// After send() the slot is already null, so the destructor's call does nothing.
void ReplySender::release() {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    slot_->sender_gone = true;
    slot_->cv.notify_all();
  }
  slot_.reset();
}

void ReplySender::send(Result<CoreWriteReply> reply) {
  if (!slot_) return;
  {
    std::lock_guard lock(slot_->mu);
    if (!slot_->value) slot_->value = std::move(reply);
    slot_->sender_gone = true;
  }
  // Woken after the mutex is let go, the receiver does not block on it
  // again (nor wait for a sender descheduled while holding it); the slot
  // stays alive through the notify as this end still holds it.
  slot_->cv.notify_all();
  slot_.reset();
}

// Blocks until a value arrives or the sender goes away. The value is moved out, so a receiver is
// good for one successful wait.
std::optional<Result<CoreWriteReply>> ReplyReceiver::wait() {
  std::unique_lock lock(slot_->mu);
  slot_->cv.wait(lock, [&] { return slot_->value.has_value() || slot_->sender_gone; });
  if (!slot_->value) return std::nullopt;
  return std::move(*slot_->value);
}

ReplyChannel make_reply_channel() {
  auto slot = std::make_shared<detail::ReplySlot>();
  return ReplyChannel{ReplySender(slot), ReplyReceiver(slot)};
}

// Two reports with the same kind, index and error text give equal keys; the text stays nullopt
// when there is no error.
IndexHealthKey index_health_key(const IndexHealthReport& report) {
  IndexHealthKey key{report.report_kind, report.index_id, std::nullopt};
  if (report.error) key.error_text = report.error->to_string();
  return key;
}

// Returns with the lock held either way. Refusal is tested first on each pass, so a caller waiting
// out a pause or a full queue gives up once the queue starts refusing.
bool CoreWriteQueue::wait_for_room(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (refusing()) return false;
    if (!paused_ && has_room()) return true;
    cv_.wait(lock);
  }
}

// Expects mu_ held and the request already counted in both counters by the caller. It lets go of
// mu_ before waiting, since the coordinator needs that mutex to take the entry.
Result<CoreWriteReply> CoreWriteQueue::queue_and_wait(std::unique_lock<std::mutex>& lock,
                                                     CoreWriteRequest request, bool first) {
  std::optional<ReplyReceiver> receiver;
  try {
    ReplyChannel channel = make_reply_channel();
    receiver.emplace(std::move(channel.receiver));
    QueuedEntry entry{std::move(channel.sender), std::nullopt, std::move(request)};
    if (first) {
      entries_.push_front(std::move(entry));
    } else {
      entries_.push_back(std::move(entry));
    }
  } catch (const std::bad_alloc&) {
    // Never queued, the request no longer counts: a close waits for none.
    --active_operations_;
    --queued_writes_;
    wake_all();
    return Err(EngineError::out_of_memory());
  }
  wake_all();
  lock.unlock();
  std::optional<Result<CoreWriteReply>> reply = receiver->wait();
  // No value means the entry was destroyed with its sender unsent.
  if (!reply) return Err(EngineError::invalid_operation("coordinator thread died"));
  return std::move(*reply);
}

Result<CoreWriteReply> CoreWriteQueue::submit(CoreWriteRequest request) {
  std::unique_lock lock(mu_);
  if (!wait_for_room(lock)) return Err(EngineError::database_closed());
  ++active_operations_;
  ++queued_writes_;
  return queue_and_wait(lock, std::move(request), false);
}

// Runs the request on the submitter's own thread when the coordinator is idle, which saves two
// thread switches; otherwise it queues like submit(). An entry already queued rules the shortcut
// out, so requests keep their order.
Result<CoreWriteReply> CoreWriteQueue::submit_or_run_inline(CoreWriteRequest request, InlineRun run) {
  std::unique_lock lock(mu_);
  if (!wait_for_room(lock)) return Err(EngineError::database_closed());
  ++active_operations_;
  ++queued_writes_;
  const bool coordinator_idle = coordinator_running_ && coordinator_waiting_ && !shutdown_ &&
                                !progress_pending_ && !request_in_progress_ && entries_.empty();
  if (!coordinator_idle) return queue_and_wait(lock, std::move(request), false);
  // Set before the mutex is released: later submitters see the turn taken and queue, and the
  // coordinator stays out until inline_turn_ clears.
  request_in_progress_ = true;
  inline_turn_ = true;
  lock.unlock();

  // The entry needs no sender, as the reply comes back as the return value of run.
  QueuedEntry entry{std::nullopt, std::nullopt, std::move(request)};
  std::optional<Result<CoreWriteReply>> reply = run(entry);

  lock.lock();
  inline_turn_ = false;
  request_in_progress_ = false;
  // A parked request goes to the front, ahead of whatever was queued during its turn. Its counts
  // stay raised, so they are not added again.
  if (!reply) return queue_and_wait(lock, std::move(entry.request), true);
  --active_operations_;
  --queued_writes_;
  // The coordinator waits through the turn and has nothing to take after it
  // unless something came meanwhile: waking it for nothing would cost each
  // write a hand-over of the core, which a loaded machine makes long.
  const bool coordinator_has_work = shutdown_ || progress_pending_ || !entries_.empty();
  lock.unlock();
  cv_.notify_all();
  if (coordinator_has_work) coordinator_cv_.notify_all();
  return std::move(*reply);
}

// Fire and forget: there is no reply, and the report is dropped if the queue refuses or an equal
// one is pending. The key is tested again after each wait because another thread may have queued
// the same report meanwhile.
void CoreWriteQueue::enqueue_index_health(IndexHealthReport report) {
  IndexHealthKey key = index_health_key(report);
  std::unique_lock lock(mu_);
  for (;;) {
    if (refusing() || health_keys_.contains(key)) return;
    if (!paused_ && has_room()) break;
    cv_.wait(lock);
  }
  ++active_operations_;
  ++queued_writes_;
  health_keys_.insert(key);
  entries_.push_back(QueuedEntry{std::nullopt, std::move(key), req::IndexHealth{std::move(report)}});
  wake_all();
}

// A request left in current is one that was parked; it is kept, and nothing newer is taken over
// it. With waiting_for_progress set, new entries do not end the wait, only progress or shutdown
// does. The turn may come back with current still empty.
CoreWriteQueue::Turn CoreWriteQueue::take_next_request(std::optional<QueuedEntry>& current,
                                                       bool waiting_for_progress) {
  auto take_oldest = [&] {
    current = std::move(entries_.front());
    entries_.pop_front();
    request_in_progress_ = true;
  };
  std::unique_lock lock(mu_);
  for (;;) {
    // A submitter running a request in the coordinator's place has the
    // turn: nothing else runs beside it, not even background events.
    if (inline_turn_) {
      // An inline turn starts only while the coordinator holds no request, so the flag stays true
      // and the next submitter may also run inline.
      coordinator_waiting_ = true;
      coordinator_cv_.wait(lock);
      continue;
    }
    if (shutdown_ || progress_pending_) {
      if (!current && !entries_.empty()) take_oldest();
      break;
    }
    if (!current) {
      if (!entries_.empty() && !waiting_for_progress) {
        take_oldest();
        break;
      }
    } else if (!waiting_for_progress) {
      break;
    }
    // Waiting with nothing taken and nothing parked, the coordinator lets
    // a submitter take its turn (submit_or_run_inline).
    coordinator_waiting_ = !current && !waiting_for_progress;
    coordinator_cv_.wait(lock);
  }
  coordinator_waiting_ = false;
  Turn turn{progress_pending_, shutdown_};
  // Consumed here, so several signals before one turn count as a single one; shutdown_ stays set.
  progress_pending_ = false;
  return turn;
}

// Until the key is erased here, equal health reports are dropped, even while the first is running.
void CoreWriteQueue::take_done(const std::optional<IndexHealthKey>& health_key) {
  {
    std::lock_guard lock(mu_);
    if (health_key) health_keys_.erase(*health_key);
    request_in_progress_ = false;
    if (active_operations_ > 0) --active_operations_;
    if (queued_writes_ > 0) --queued_writes_;
  }
  wake_all();
}

// Clears the shutdown_ left by an earlier begin_shutdown(), but leaves closed_ as it is.
void CoreWriteQueue::coordinator_starting() {
  std::lock_guard lock(mu_);
  shutdown_ = false;
  coordinator_exited_ = false;
  coordinator_running_ = true;
}

void CoreWriteQueue::coordinator_exited() {
  std::lock_guard lock(mu_);
  coordinator_exited_ = true;
  coordinator_running_ = false;
  coordinator_waiting_ = false;
  wake_all();
}

// First waits out another pause, then blocks new writes and drains those counted. With 3 writes
// outstanding, active_operations_ goes from 3 to 4 and is back to 1 when the drain ends; that 1 is
// the pause itself, held until resume().
Result<void> CoreWriteQueue::pause() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (refusing()) return Err(EngineError::database_closed());
    if (!paused_) break;
    cv_.wait(lock);
  }
  paused_ = true;
  ++active_operations_;
  while (queued_writes_ != 0) {
    cv_.wait(lock);
    if (refusing()) {
      // Undone here, so a caller whose pause failed must not call resume(), which would lower the
      // count a second time.
      paused_ = false;
      if (active_operations_ > 0) --active_operations_;
      wake_all();
      return Err(EngineError::database_closed());
    }
  }
  return {};
}

void CoreWriteQueue::resume() {
  std::lock_guard lock(mu_);
  paused_ = false;
  if (active_operations_ > 0) --active_operations_;
  wake_all();
}

void CoreWriteQueue::wait_until_idle() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return active_operations_ == 0; });
}

// Setting both flags makes take_next_request return at once, and shutdown_ also ends inline turns
// for later submitters.
void CoreWriteQueue::begin_shutdown() {
  std::lock_guard lock(mu_);
  progress_pending_ = true;
  shutdown_ = true;
  wake_all();
}

void CoreWriteQueue::finish_closing() {
  std::lock_guard lock(mu_);
  closed_ = true;
  close_in_progress_ = false;
  wake_all();
}

// The flag is for the coordinator, the counter for threads in wait_for_runtime_change.
void CoreWriteQueue::signal_runtime_change() {
  std::lock_guard lock(mu_);
  progress_pending_ = true;
  ++runtime_change_counter_;
  wake_all();
}

uint64_t CoreWriteQueue::runtime_change_count() {
  std::lock_guard lock(mu_);
  return runtime_change_counter_;
}

// Callers read the count before checking their condition: if 7 was noted and the counter is 8 by
// now, this returns at once and the change is not missed. A change wins over a close.
Result<void> CoreWriteQueue::wait_for_runtime_change(uint64_t noted) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (runtime_change_counter_ != noted) return {};
    if (closed_) return Err(EngineError::database_closed());
    cv_.wait(lock);
  }
}

// Raises the counter without setting progress_pending_, so waiters look again but the coordinator
// gets no progress turn from it. Beyond kMaxCompletedFlushes, results are dropped from the front
// of the map.
void CoreWriteQueue::record_completed_flushes(std::vector<std::pair<uint64_t, SegmentInfo>> results) {
  std::lock_guard lock(mu_);
  for (auto& [epoch, info] : results) {
    completed_flushes_[epoch] = std::make_shared<const SegmentInfo>(std::move(info));
  }
  while (completed_flushes_.size() > kMaxCompletedFlushes) {
    completed_flushes_.erase(completed_flushes_.begin());
  }
  ++runtime_change_counter_;
  wake_all();
}

// Hands a flush result over once: a second call for the same epoch gets nullopt, as does one whose
// result was not recorded or has been dropped.
std::optional<std::shared_ptr<const SegmentInfo>> CoreWriteQueue::remove_flush_waiter(uint64_t epoch_id) {
  std::lock_guard lock(mu_);
  auto it = completed_flushes_.find(epoch_id);
  if (it == completed_flushes_.end()) return std::nullopt;
  auto result = std::move(it->second);
  completed_flushes_.erase(it);
  return result;
}

bool CoreWriteQueue::coordinator_waiting() {
  std::lock_guard lock(mu_);
  return coordinator_running_ && coordinator_waiting_;
}

// Leaves out a request already taken or running inline; active_operations() still counts it.
size_t CoreWriteQueue::queued_entries() {
  std::lock_guard lock(mu_);
  return entries_.size();
}

uint64_t CoreWriteQueue::active_operations() {
  std::lock_guard lock(mu_);
  return active_operations_;
}

bool CoreWriteQueue::progress_pending() {
  std::lock_guard lock(mu_);
  return progress_pending_;
}

bool CoreWriteQueue::drained() {
  std::lock_guard lock(mu_);
  return health_keys_.empty() && active_operations_ == 0;
}

}  // namespace velstrand
