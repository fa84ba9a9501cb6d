#include "engine/coordinator/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace velstrand {
namespace write_queue_test {

using namespace std::chrono_literals;

// Pops the oldest entry as the coordinator does, answering it with `reply`.
void answer_one(CoreWriteQueue& q, Result<CoreWriteReply> reply) {
  QueuedEntry entry;
  {
    std::unique_lock lock(q.mu);
    q.cv.wait(lock, [&] { return !q.entries.empty(); });
    entry = std::move(q.entries.front());
    q.entries.pop_front();
    --q.active_operations;
    --q.queued_writes;
    if (entry.health_key) q.health_keys.erase(*entry.health_key);
    if (entry.reply) entry.reply->send(std::move(reply));
    q.cv.notify_all();
  }
}

TEST(WriteQueue, ReplyReachesSubmitterAndDroppedSenderMeansCoordinatorDied) {
  CoreWriteQueue q;
  std::thread coord([&] { answer_one(q, CoreWriteReply(reply::IdReply{42})); });
  auto r = submit_core_write(q, req::Sync{});
  coord.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<reply::IdReply>(*r).id, 42u);

  std::thread dropper([&] {
    std::unique_lock lock(q.mu);
    q.cv.wait(lock, [&] { return !q.entries.empty(); });
    q.entries.clear();  // the sender dies with the entry, unanswered
  });
  auto died = submit_core_write(q, req::Sync{});
  dropper.join();
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().to_string(), "invalid operation: coordinator thread died");
}

TEST(WriteQueue, FullQueueBlocksUntilOneFinishes) {
  CoreWriteQueue q;
  q.capacity = 4;
  {
    std::lock_guard lock(q.mu);
    q.request_in_progress = true;  // counts toward the capacity
  }
  std::vector<std::thread> submitters;
  for (int i = 0; i < 3; ++i) {
    submitters.emplace_back([&] { (void)submit_core_write(q, req::Sync{}); });
  }
  auto queued = [&] {
    std::lock_guard lock(q.mu);
    return q.entries.size();
  };
  while (queued() < 3) std::this_thread::sleep_for(1ms);
  std::atomic<bool> fourth_done{false};
  std::thread fourth([&] {
    (void)submit_core_write(q, req::Sync{});
    fourth_done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(queued(), 3u);  // still waiting for room
  {
    std::lock_guard lock(q.mu);
    q.request_in_progress = false;
    q.cv.notify_all();
  }
  for (int i = 0; i < 4; ++i) answer_one(q, CoreWriteReply(reply::Unit{}));
  fourth.join();
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(fourth_done);
  std::lock_guard lock(q.mu);
  EXPECT_EQ(q.active_operations, 0u);
}

TEST(WriteQueue, ClosingRefusesAndWakesBlockedSubmitters) {
  CoreWriteQueue q;
  {
    std::lock_guard lock(q.mu);
    q.paused = true;
  }
  Result<CoreWriteReply> blocked = CoreWriteReply(reply::Unit{});
  std::thread t([&] { blocked = submit_core_write(q, req::Sync{}); });
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard lock(q.mu);
    q.closing = true;
    q.cv.notify_all();
  }
  t.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "database is closed");
  EXPECT_EQ(q.active_operations, 0u);
}

TEST(WriteQueue, IndexHealthReportsAreDeduplicatedUntilHandled) {
  CoreWriteQueue q;
  IndexHealthReport report{1, 7, EngineError::corrupt_record("bad sidecar")};
  std::vector<std::thread> reporters;
  for (int i = 0; i < 10; ++i) reporters.emplace_back([&] { enqueue_index_health(q, report); });
  for (auto& t : reporters) t.join();
  enqueue_index_health(q, IndexHealthReport{1, 7, std::nullopt});  // a different problem
  {
    std::lock_guard lock(q.mu);
    ASSERT_EQ(q.entries.size(), 2u);
    EXPECT_FALSE(q.entries.front().reply.has_value());
    EXPECT_EQ(q.active_operations, 2u);
  }
  answer_one(q, CoreWriteReply(reply::Unit{}));
  enqueue_index_health(q, report);  // handled: the same problem can be reported again
  std::lock_guard lock(q.mu);
  EXPECT_EQ(q.entries.size(), 2u);
}

TEST(WriteQueue, RuntimeChangeWaitAndFlushWaiters) {
  CoreWriteQueue q;
  uint64_t noted = runtime_change_count(q);
  std::thread bg([&] {
    std::this_thread::sleep_for(10ms);
    signal_runtime_change(q);
  });
  EXPECT_TRUE(wait_for_runtime_change(q, noted));
  bg.join();
  EXPECT_TRUE(q.progress_pending);
  {
    std::lock_guard lock(q.mu);
    q.closed = true;
  }
  auto closed = wait_for_runtime_change(q, runtime_change_count(q));
  EXPECT_EQ(closed.error().kind(), EngineErrorKind::DatabaseClosed);

  q.completed_flushes[5] = nullptr;
  EXPECT_TRUE(remove_flush_waiter(q, 5).has_value());
  EXPECT_FALSE(remove_flush_waiter(q, 5).has_value());
}

}  // namespace write_queue_test
}  // namespace velstrand
