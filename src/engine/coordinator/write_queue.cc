// The core write queue.
#include "engine/coordinator/write_queue.h"

#include "util/invariant.h"

namespace velstrand {

ReplySender& ReplySender::operator=(ReplySender&& other) noexcept {
  if (this != &other) {
    release();
    slot_ = std::move(other.slot_);
  }
  return *this;
}

ReplySender::~ReplySender() { release(); }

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

IndexHealthKey index_health_key(const IndexHealthReport& report) {
  IndexHealthKey key{report.report_kind, report.index_id, std::nullopt};
  if (report.error) key.error_text = report.error->to_string();
  return key;
}

Result<CoreWriteReply> submit_core_write(CoreWriteQueue& queue, CoreWriteRequest request) {
  ReplyChannel channel = make_reply_channel();
  std::optional<CoreWriteRequest> slot(std::move(request));
  {
    std::unique_lock lock(queue.mu);
    for (;;) {
      if (queue.refusing()) return Err(EngineError::database_closed());
      if (!queue.paused && queue.has_room()) break;
      queue.cv.wait(lock);
    }
    ++queue.active_operations;
    ++queue.queued_writes;
    if (!slot) engine_invariant_failed("queued core write request should only enqueue once");
    queue.entries.push_back(
        QueuedEntry{std::move(channel.sender), std::nullopt, std::move(*slot)});
    slot.reset();
    queue.cv.notify_all();
  }
  std::optional<Result<CoreWriteReply>> reply = channel.receiver.wait();
  if (!reply) return Err(EngineError::invalid_operation("coordinator thread died"));
  return std::move(*reply);
}

void enqueue_index_health(CoreWriteQueue& queue, IndexHealthReport report) {
  IndexHealthKey key = index_health_key(report);
  std::unique_lock lock(queue.mu);
  for (;;) {
    if (queue.refusing() || queue.health_keys.contains(key)) return;
    if (!queue.paused && queue.has_room()) break;
    queue.cv.wait(lock);
  }
  ++queue.active_operations;
  ++queue.queued_writes;
  queue.health_keys.insert(key);
  queue.entries.push_back(
      QueuedEntry{std::nullopt, std::move(key), req::IndexHealth{std::move(report)}});
  queue.cv.notify_all();
}

void signal_runtime_change(CoreWriteQueue& queue) {
  std::lock_guard lock(queue.mu);
  queue.progress_pending = true;
  ++queue.runtime_change_counter;
  queue.cv.notify_all();
}

uint64_t runtime_change_count(CoreWriteQueue& queue) {
  std::lock_guard lock(queue.mu);
  return queue.runtime_change_counter;
}

Result<void> wait_for_runtime_change(CoreWriteQueue& queue, uint64_t noted) {
  std::unique_lock lock(queue.mu);
  for (;;) {
    if (queue.runtime_change_counter != noted) return {};
    if (queue.closed) return Err(EngineError::database_closed());
    queue.cv.wait(lock);
  }
}

void record_completed_flushes(CoreWriteQueue& queue,
                              std::vector<std::pair<uint64_t, SegmentInfo>> results) {
  std::lock_guard lock(queue.mu);
  for (auto& [epoch, info] : results) {
    queue.completed_flushes[epoch] = std::make_shared<const SegmentInfo>(std::move(info));
  }
  while (queue.completed_flushes.size() > kMaxCompletedFlushes) {
    queue.completed_flushes.erase(queue.completed_flushes.begin());
  }
  ++queue.runtime_change_counter;
  queue.cv.notify_all();
}

std::optional<std::shared_ptr<const SegmentInfo>> remove_flush_waiter(CoreWriteQueue& queue,
                                                                      uint64_t epoch_id) {
  std::lock_guard lock(queue.mu);
  auto it = queue.completed_flushes.find(epoch_id);
  if (it == queue.completed_flushes.end()) return std::nullopt;
  auto result = std::move(it->second);
  queue.completed_flushes.erase(it);
  return result;
}

}  // namespace velstrand
