/*
 * Drives a CoreWriteQueue from several threads, with either the test thread or a small Coordinator
 * loop playing the thread that carries requests out. A submitter blocks until the taken entry's
 * reply sender is used or destroyed, so submitting and answering need separate threads. The taker
 * answers first and then calls take_done with the entry's health key, which ends the operation and
 * lets the same health report be queued again. A submitter can therefore be back before its
 * operation has left active_operations, and the tests settle the answering side before they check
 * that count.
 */
#include "engine/coordinator/write_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace velstrand {
namespace write_queue_test {

using namespace std::chrono_literals;

// Takes the oldest entry as the coordinator does.
QueuedEntry take_one(CoreWriteQueue& q) {
  // A turn can end without an entry, for example after a background signal, so turns are repeated
  // until one is held.
  std::optional<QueuedEntry> current;
  while (!current) (void)q.take_next_request(current, false);
  return std::move(*current);
}

// Takes the oldest entry and answers it with `reply`.
void answer_one(CoreWriteQueue& q, Result<CoreWriteReply> reply) {
  QueuedEntry entry = take_one(q);
  // Only submitted requests carry a sender; an index health report has nobody waiting for it.
  if (entry.reply) entry.reply->send(std::move(reply));
  q.take_done(entry.health_key);
}

TEST(WriteQueue, ReplyReachesSubmitterAndDroppedSenderMeansCoordinatorDied) {
  CoreWriteQueue q;
  std::thread coord([&] { answer_one(q, CoreWriteReply(reply::IdReply{42})); });
  // This call blocks until the other thread answers, so the answering thread has to be started
  // first.
  auto r = q.submit(req::Sync{});
  coord.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<reply::IdReply>(*r).id, 42u);

  // The sender dies with the entry, unanswered.
  std::thread dropper([&] { (void)take_one(q); });
  // Discarding the taken entry destroys its sender, which wakes this call with an error instead of
  // leaving it blocked.
  auto died = q.submit(req::Sync{});
  dropper.join();
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().to_string(), "invalid operation: coordinator thread died");
}

TEST(WriteQueue, FullQueueBlocksUntilOneFinishes) {
  CoreWriteQueue q(4);
  // The request the coordinator holds counts toward the capacity.
  std::thread held([&] { (void)q.submit(req::Sync{}); });
  // Taking the entry here makes sure the held request is running before the others are submitted.
  // One running plus three queued fills the capacity of 4, so a further submit has to wait.
  QueuedEntry running = take_one(q);
  std::vector<std::thread> submitters;
  for (int i = 0; i < 3; ++i) {
    submitters.emplace_back([&] { (void)q.submit(req::Sync{}); });
  }
  while (q.queued_entries() < 3) std::this_thread::sleep_for(1ms);
  std::atomic<bool> fourth_done{false};
  std::thread fourth([&] {
    (void)q.submit(req::Sync{});
    fourth_done = true;
  });
  // Gives the extra submitter time to get in; had it been admitted, the queue would hold 4 entries
  // rather than 3.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(q.queued_entries(), 3u);  // still waiting for room
  running.reply->send(CoreWriteReply(reply::Unit{}));
  q.take_done(running.health_key);
  held.join();
  // Four answers: three for the queued submitters and one for the request admitted once the held
  // one was finished. All the requests are alike, so their order does not matter.
  for (int i = 0; i < 4; ++i) answer_one(q, CoreWriteReply(reply::Unit{}));
  fourth.join();
  for (auto& t : submitters) t.join();
  EXPECT_TRUE(fourth_done);
  EXPECT_EQ(q.active_operations(), 0u);
}

TEST(WriteQueue, ClosingRefusesAndWakesBlockedSubmitters) {
  CoreWriteQueue q;
  ASSERT_TRUE(q.pause());
  // Starts out as a success, so the failure checked below can only come from the submit in the
  // thread. It is read only after the join, since that thread writes it.
  Result<CoreWriteReply> blocked = CoreWriteReply(reply::Unit{});
  std::thread t([&] { blocked = q.submit(req::Sync{}); });
  std::this_thread::sleep_for(20ms);
  bool also_ran = false;
  EXPECT_TRUE(q.begin_closing([&] { also_ran = true; }));
  EXPECT_TRUE(also_ran);
  t.join();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "database is closed");
  // The submitter woken by the close no longer counts, while the pause counts until resume, which
  // still works on a closing queue.
  EXPECT_EQ(q.active_operations(), 1u) << "only the pause itself";
  q.resume();
  EXPECT_EQ(q.active_operations(), 0u);
  // A second close is refused and runs nothing; so is a pause.
  EXPECT_FALSE(q.begin_closing([&] { ADD_FAILURE() << "ran twice"; }));
  EXPECT_EQ(q.pause().error().kind(), EngineErrorKind::DatabaseClosed);
}

TEST(WriteQueue, IndexHealthReportsAreDeduplicatedUntilHandled) {
  CoreWriteQueue q;
  IndexHealthReport report{1, 7, EngineError::corrupt_record("bad sidecar")};
  std::vector<std::thread> reporters;
  // Ten equal reports from racing threads leave one entry. The report after them has the same two
  // numbers but no error, which makes it a separate entry, hence 2 in the queue.
  for (int i = 0; i < 10; ++i) reporters.emplace_back([&] { q.enqueue_index_health(report); });
  for (auto& t : reporters) t.join();
  q.enqueue_index_health(IndexHealthReport{1, 7, std::nullopt});  // a different problem
  EXPECT_EQ(q.queued_entries(), 2u);
  EXPECT_EQ(q.active_operations(), 2u);
  EXPECT_FALSE(q.drained());
  QueuedEntry first = take_one(q);
  EXPECT_FALSE(first.reply.has_value());
  // One entry was taken and one is left. The taken report's key stays reserved until take_done, so
  // this repeat leaves the count at 1; after take_done the same call raises it to 2.
  q.enqueue_index_health(report);  // still running: refused
  EXPECT_EQ(q.queued_entries(), 1u);
  q.take_done(first.health_key);
  q.enqueue_index_health(report);  // handled: the same problem can be reported again
  EXPECT_EQ(q.queued_entries(), 2u);
}

TEST(WriteQueue, RuntimeChangeWaitAndFlushWaiters) {
  CoreWriteQueue q;
  // Read before the signalling thread starts, so a signal that arrives before the wait begins
  // still shows as a changed count and is not missed.
  uint64_t noted = q.runtime_change_count();
  std::thread bg([&] {
    std::this_thread::sleep_for(10ms);
    q.signal_runtime_change();
  });
  EXPECT_TRUE(q.wait_for_runtime_change(noted));
  bg.join();
  EXPECT_TRUE(q.progress_pending());
  q.finish_closing();
  // Passing the current count means that no change is outstanding, so it is the close that ends
  // this wait.
  auto closed = q.wait_for_runtime_change(q.runtime_change_count());
  EXPECT_EQ(closed.error().kind(), EngineErrorKind::DatabaseClosed);

  q.record_completed_flushes({{5, SegmentInfo{}}});
  // The first removal hands over the flush recorded under 5 and forgets it, so the second finds
  // nothing.
  EXPECT_TRUE(q.remove_flush_waiter(5).has_value());
  EXPECT_FALSE(q.remove_flush_waiter(5).has_value());
}

TEST(WriteQueue, ShutdownHandsTheCoordinatorWhatIsLeft) {
  CoreWriteQueue q;
  q.enqueue_index_health(IndexHealthReport{1, 7, std::nullopt});
  q.begin_shutdown();
  std::optional<QueuedEntry> current;
  // Even with a parked request the turn ends, taking the queued entry.
  CoreWriteQueue::Turn turn = q.take_next_request(current, true);
  // Shutdown is reported together with an entry, so a coordinator has to deal with the entry
  // before it acts on the flag.
  EXPECT_TRUE(turn.shutdown);
  EXPECT_TRUE(turn.progress_pending);
  ASSERT_TRUE(current.has_value());
  EXPECT_FALSE(q.progress_pending()) << "the turn took the flag";
}

// A coordinator that answers every request with a Unit reply and counts its
// turns, until the queue shuts down.
struct Coordinator {
  explicit Coordinator(CoreWriteQueue& q) : q(q) {
    // Announced before the thread exists. The constructor then returns only once the thread is
    // waiting, so a test's next request meets an idle coordinator.
    q.coordinator_starting();
    thread = std::thread([this] {
      for (;;) {
        std::optional<QueuedEntry> current;
        const CoreWriteQueue::Turn turn = this->q.take_next_request(current, false);
        ++turns;
        // Entries come before the shutdown flag: the loop ends only on a turn that brings none, so
        // requests still queued at shutdown are answered.
        if (current) {
          // Recorded before the reply is sent. The vector has no lock, so a test may read it only
          // after the submitter of the last expected entry has returned.
          taken.push_back(current->request.index());
          if (current->reply) current->reply->send(CoreWriteReply(reply::Unit{}));
          this->q.take_done(current->health_key);
        } else if (turn.shutdown) {
          break;
        }
      }
      this->q.coordinator_exited();
    });
    while (!q.coordinator_waiting()) std::this_thread::sleep_for(1ms);
  }
  ~Coordinator() {
    // Has to precede the join, because the loop leaves only on a shutdown turn. The queue must
    // outlive this object, which keeps a reference to it.
    q.begin_shutdown();
    thread.join();
  }
  CoreWriteQueue& q;
  std::atomic<int> turns{0};
  std::vector<size_t> taken;  // the request index of each entry taken, in order
  std::thread thread;
};

TEST(WriteQueue, AnIdleCoordinatorLetsTheSubmitterRunItsRequest) {
  CoreWriteQueue q;
  // Before the coordinator runs, every request is queued.
  std::thread early([&] { answer_one(q, CoreWriteReply(reply::Unit{})); });
  ASSERT_TRUE(q.submit_or_run_inline(req::Sync{}, [&](QueuedEntry&) -> std::optional<Result<CoreWriteReply>> {
    ADD_FAILURE() << "ran without a coordinator";
    return std::nullopt;
  }));
  early.join();

  Coordinator coord(q);
  const int turns_before = coord.turns;
  const std::thread::id caller = std::this_thread::get_id();
  // Declared outside the callback because its request is answered only after the callback returns;
  // joining it in there would deadlock.
  std::thread plain;
  auto r = q.submit_or_run_inline(req::Sync{}, [&](QueuedEntry& e) -> std::optional<Result<CoreWriteReply>> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    EXPECT_TRUE(std::holds_alternative<req::Sync>(e.request));
    // A request submitted meanwhile and a background signal wait for the
    // end of this turn: the coordinator takes neither.
    plain = std::thread([&] { EXPECT_TRUE(q.submit(req::IngestMode{})); });
    while (q.queued_entries() == 0) std::this_thread::sleep_for(1ms);
    q.signal_runtime_change();
    std::this_thread::sleep_for(20ms);
    // Either the queued request or the signal would normally end the coordinator's wait. The two
    // active operations are the inline request and the queued one.
    EXPECT_EQ(coord.turns, turns_before);
    EXPECT_EQ(q.active_operations(), 2u);
    return Result<CoreWriteReply>(CoreWriteReply(reply::IdReply{7}));
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(std::get<reply::IdReply>(*r).id, 7u);
  plain.join();
  // The inline request never reached the coordinator, so only the IngestMode request is listed.
  EXPECT_EQ(coord.taken, (std::vector<size_t>{CoreWriteRequest(req::IngestMode{}).index()}));
  while (!q.coordinator_waiting()) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(q.active_operations(), 0u);
}

TEST(WriteQueue, AHeldBackInlineRequestGoesAheadOfLaterOnes) {
  CoreWriteQueue q;
  Coordinator coord(q);
  std::thread later;
  int runs = 0;
  auto r = q.submit_or_run_inline(req::Sync{}, [&](QueuedEntry&) -> std::optional<Result<CoreWriteReply>> {
    ++runs;
    later = std::thread([&] { EXPECT_TRUE(q.submit(req::IngestMode{})); });
    while (q.queued_entries() == 0) std::this_thread::sleep_for(1ms);
    // An empty result hands the request back to the queue, where it goes in front of the
    // IngestMode request that is already waiting. The coordinator then answers it with Unit, and
    // the callback is not run again.
    return std::nullopt;
  });
  // Answered by the coordinator, which took it before the later request.
  ASSERT_TRUE(r);
  EXPECT_TRUE(std::holds_alternative<reply::Unit>(*r));
  later.join();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(coord.taken, (std::vector<size_t>{CoreWriteRequest(req::Sync{}).index(),
                                              CoreWriteRequest(req::IngestMode{}).index()}));
}

TEST(WriteQueue, ABusyCoordinatorGetsTheRequestQueued) {
  CoreWriteQueue q;
  // Marks a coordinator as present although the test thread plays its part. Without this the
  // request would be queued merely because no coordinator had started, and the busy case would go
  // untested.
  q.coordinator_starting();
  std::thread held([&] { EXPECT_TRUE(q.submit(req::Sync{})); });
  QueuedEntry running = take_one(q);
  std::thread second([&] {
    auto r = q.submit_or_run_inline(req::Sync{}, [&](QueuedEntry&) -> std::optional<Result<CoreWriteReply>> {
      ADD_FAILURE() << "ran beside the coordinator's request";
      return std::nullopt;
    });
    EXPECT_TRUE(r);
  });
  while (q.queued_entries() == 0) std::this_thread::sleep_for(1ms);
  running.reply->send(CoreWriteReply(reply::Unit{}));
  q.take_done(running.health_key);
  held.join();
  answer_one(q, CoreWriteReply(reply::Unit{}));
  second.join();
  EXPECT_EQ(q.active_operations(), 0u);
}

}  // namespace write_queue_test
}  // namespace velstrand
